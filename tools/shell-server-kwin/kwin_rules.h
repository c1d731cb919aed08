#pragma once

// KWin's window rules file (kwinrulesrc), which is the user's own and which
// System Settings edits too. The server's rules are groups named
// kGroupPrefix + a number; writing the file keeps every other group and
// every other [General] entry as it was, line for line, lists the server's
// groups in [General] rules= beside the user's, and replaces the file in one
// rename. No text of a request is written but an app id, and that only as
// an escaped value.

#include <string>
#include <vector>

namespace kwinrules {

extern const char kGroupPrefix[];  // "shell-server-kwin-"

// What a rule does to the next window of an app id, as it maps.
struct Placement {
  bool position = false;
  int x = 0, y = 0;  // the frame's top left corner
  bool set_fullscreen = false;
  bool fullscreen = false;
  bool unmaximize = false;
};

struct Rule {
  std::string group;  // kGroupPrefix + number
  std::string app_id;
  Placement placement;
};

// $XDG_CONFIG_HOME/kwinrulesrc (an absolute XDG_CONFIG_HOME), else
// $HOME/.config/kwinrulesrc; "" when neither can be told.
std::string DefaultPath();

// Rewrites the file at `path` to hold exactly `rules` of the server's, and
// the user's rules as they are. With no rules and no file, makes none.
bool Write(const std::string &path, const std::vector<Rule> &rules, std::string *why);

// KWin's exact match of an app id ignores case: the rules match by a
// regular expression instead, anchored, every character but letters and
// digits escaped.
std::string AppIdPattern(const std::string &app_id);

// A value as KConfig reads it back unchanged: backslash, line ends, tabs,
// other control characters and spaces at either end escaped.
std::string EscapeValue(const std::string &text);

}  // namespace kwinrules
