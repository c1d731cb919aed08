#pragma once

// The checks every server makes of an application id before it acts on one.

#include <cstddef>
#include <string>

namespace shellserver {

// Longer than any real app id (Wayland ones are reverse domain names) yet
// small enough that a request cannot make a server keep or write much.
constexpr size_t kMaxAppIdBytes = 512;

// False, with the reason in *problem, for an app id that names no window:
// empty, not UTF-8, longer than kMaxAppIdBytes or holding a control character.
bool CheckAppId(const std::string &app_id, std::string *problem);

}  // namespace shellserver
