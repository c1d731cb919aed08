#include "shellserver/app_id.h"

#include "shellclient/text.h"

namespace shellserver {

bool CheckAppId(const std::string &app_id, std::string *problem) {
  if (app_id.empty()) {
    *problem = "the app id is empty";
    return false;
  }
  if (app_id.size() > kMaxAppIdBytes) {
    *problem = "the app id is " + std::to_string(app_id.size()) + " bytes long; at most " +
               std::to_string(kMaxAppIdBytes) + " are accepted";
    return false;
  }
  if (!shellclient::IsUtf8(app_id)) {
    *problem = "the app id is not UTF-8";
    return false;
  }
  for (unsigned char c : app_id) {
    if (c < 0x20 || c == 0x7f) {
      *problem = "the app id holds a control character";
      return false;
    }
  }
  return true;
}

}  // namespace shellserver
