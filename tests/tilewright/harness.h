#pragma once
// Running tilewright as a child of the test compositor, and reading back what
// it did there and at the fake shell server.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_shell_server.h"
#include "test_compositor.h"

namespace tw {

using namespace std::chrono_literals;

// Start-up of a Qt Quick program is well under a second; leave room for a
// loaded two-core machine.
constexpr std::chrono::milliseconds kTimeout = 20s;

// A desktop-like compositor with one output (Qt wants a screen).
testcomp::Config config();

// Qt on our compositor, software rendering into shm buffers, and none of the
// caller's Qt settings leaking in.
testcomp::Env qt_env(const std::string &platform = "wayland");

// TILEWRIGHT followed by args.
std::vector<std::string> command(const std::vector<std::string> &args);

// The toplevel's wl_surface, found through its xdg_surface; 0 if unknown.
uint32_t surface_of(const testcomp::Record &record, const testcomp::Event &toplevel);

// The n-th (1-based) commit of the surface that carried a buffer.
std::optional<testcomp::Event> wait_buffer_commit(const testcomp::Compositor &comp, uint32_t client,
                                                  uint32_t surface, size_t n = 1);

// A placement request as the server decoded it, e.g.
// "SetAppFloat app_id='tilewright-client' x=40 y=300".
std::string describe(const fakeshell::Request &request);
std::vector<std::string> describe(const std::vector<fakeshell::Request> &requests);

}  // namespace tw
