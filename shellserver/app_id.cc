/*
 * Turns away unusable names before a server acts on them, writing the reason to *problem and
 * leaving it untouched on success. Both checks share one size test; an app id must then pass two
 * tests of its content as well.
 */
#include "shellserver/app_id.h"

#include "shellclient/text.h"

namespace shellserver {

namespace {

// Empty or too long, in the one wording of both kinds of name.
bool check_size(const char *what, const std::string &text, std::string *problem) {
  if (text.empty()) {
    *problem = std::string("the ") + what + " is empty";
    return false;
  }
  if (text.size() > kMaxNameBytes) {
    *problem = std::string("the ") + what + " is " + std::to_string(text.size()) + " bytes long; at most " +
               std::to_string(kMaxNameBytes) + " are accepted";
    return false;
  }
  return true;
}

}  // namespace

bool CheckAppId(const std::string &app_id, std::string *problem) {
  if (!check_size("app id", app_id, problem)) return false;
  if (!shellclient::IsUtf8(app_id)) {
    *problem = "the app id is not UTF-8";
    return false;
  }
  // Unsigned, so that UTF-8 bytes from 0x80 up compare as large values; where char is signed they
  // would be negative and count as below 0x20.
  for (unsigned char c : app_id) {
    if (c < 0x20 || c == 0x7f) {
      *problem = "the app id holds a control character";
      return false;
    }
  }
  return true;
}

bool CheckOutputName(const std::string &name, std::string *problem) { return check_size("output name", name, problem); }

}  // namespace shellserver
