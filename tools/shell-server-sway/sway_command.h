#pragma once

// The sway commands this server sends, built only from fixed words, numbers
// and text that was checked or escaped. Anything that can write sway's socket
// can run `exec`, so no request's raw text ever becomes command text.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace swaycmd {

// The regular expression that matches exactly this app id and nothing else,
// written so that it also survives sway's criteria quoting: every ASCII
// character but letters and digits is escaped, controls as \xNN, and the end
// is \z, since $ would also match before a final newline.
std::string AppIdPattern(const std::string &app_id);

// An output name as sway lists it, safe to stand bare in a command: letters,
// digits and . _ - only (sway's own names: HEADLESS-1, DP-2, eDP-1).
bool IsPlainOutputName(const std::string &name);

// "[con_id=N] COMMANDS"
std::string OnContainer(int64_t con_id, const std::string &commands);
// for_window [app_id="^...\z" pid=PID] "COMMANDS": runs while sway maps a
// later window of that process with that app id, before its first frame.
std::string ForWindow(const std::string &app_id, pid_t pid, const std::string &commands);

std::string Float(int32_t x, int32_t y);        // floating enable, move absolute position X Y
std::string MoveTo(int32_t x, int32_t y);       // move absolute position X Y
std::string Resize(int32_t width, int32_t height);  // resize set width W px height H px
std::string ToOutput(const std::string &plain_output_name);
extern const char kFullscreen[];
extern const char kNormal[];
extern const char kFocus[];
extern const char kToScratchpad[];
extern const char kSplitHorizontal[];
extern const char kSplitVertical[];

}  // namespace swaycmd
