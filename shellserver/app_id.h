#pragma once

// The checks every server makes of the names in a request before it acts on
// one: one bound and one wording for all of them.

#include <cstddef>
#include <string>

namespace shellserver {

// Longer than any real app id (Wayland ones are reverse domain names) or
// output name, yet small enough that a request cannot make a server keep,
// write or repeat much.
constexpr size_t kMaxNameBytes = 512;

// False, with the reason in *problem, for an app id that names no window:
// empty, not UTF-8, longer than kMaxNameBytes or holding a control character.
bool CheckAppId(const std::string &app_id, std::string *problem);

// False, with the reason in *problem, for an output name that is empty or
// longer than kMaxNameBytes. Whether an output has it is the backend's to say.
bool CheckOutputName(const std::string &name, std::string *problem);

}  // namespace shellserver
