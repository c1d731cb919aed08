#include "sway_command.h"

#include <cstdio>


namespace swaycmd {

const char kFullscreen[] = "fullscreen enable";
const char kNormal[] = "fullscreen disable, floating disable";
const char kFocus[] = "focus";
const char kToScratchpad[] = "move container to scratchpad";
const char kSplitHorizontal[] = "split horizontal";
const char kSplitVertical[] = "split vertical";

namespace {

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string AppIdPattern(const std::string &app_id) {
  // Bytes from 0x80 up stay as they are: escaping one byte of a UTF-8
  // sequence would break the sequence, and none of them is special.
  std::string pattern = "^";
  for (unsigned char c : app_id) {
    if (is_alnum(c) || c >= 0x80) {
      pattern += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      pattern += hex;
    } else {
      // A backslash is doubled and a quote becomes \" : inside the criteria's
      // quotes, sway reads \" as a quote and passes \\ on to the regex, so
      // every quote it sees there is escaped and none ends the value.
      pattern += '\\';
      pattern += char(c);
    }
  }
  return pattern + "\\z";
}

bool IsPlainOutputName(const std::string &name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

std::string OnContainer(int64_t con_id, const std::string &commands) {
  return "[con_id=" + std::to_string(con_id) + "] " + commands;
}

std::string ForWindow(const std::string &app_id, pid_t pid, const std::string &commands) {
  // Quoted, or sway would run what follows the first comma at once, on
  // whatever window has the focus.
  return "for_window [app_id=\"" + AppIdPattern(app_id) + "\" pid=" + std::to_string(pid) + "] \"" + commands + "\"";
}

std::string Float(int32_t x, int32_t y) { return "floating enable, " + MoveTo(x, y); }

std::string MoveTo(int32_t x, int32_t y) {
  return "move absolute position " + std::to_string(x) + " " + std::to_string(y);
}

std::string Resize(int32_t width, int32_t height) {
  return "resize set width " + std::to_string(width) + " px height " + std::to_string(height) + " px";
}

std::string ToOutput(const std::string &plain_output_name) { return "move container to output " + plain_output_name; }

}  // namespace swaycmd
