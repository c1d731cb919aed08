#pragma once
// The programs under a real server's tests, as a user starts them on the
// desktop, and what their Wayland log tells (target testservice::service).

#include <string>
#include <vector>

#include "child_process.h"

namespace testservice {

// `desktop` (the compositor's variables) with each program's Wayland log on
// (WAYLAND_DEBUG=client), Qt on Wayland drawing in software, no camera (the
// viewer shows black, which is all these tests look at), and their caches in
// the desktop's runtime directory unless it names a cache directory.
testchild::Env program_env(testchild::Env desktop);

// Every xdg_toplevel.configure a client logged (WAYLAND_DEBUG=client), as WxH.
std::vector<std::string> configures(const std::string &log);

}  // namespace testservice
