/*
 * Builds what a test needs to launch the program (compositor setup, environment, argument list)
 * and turns what was recorded afterwards into values a test can compare. A test spawns the
 * command, takes a toplevel event, maps it to its surface and waits for that surface's buffers.
 * Requests received by the fake server become plain strings.
 */
#include "harness.h"

#include <cstdlib>

#include "kiv_shell.pb.h"

namespace tw {

testcomp::Config config() {
  testcomp::Config cfg;
  cfg.outputs = {testcomp::OutputConfig{}};
  return cfg;
}

testcomp::Env qt_env(const std::string &platform) {
  // Qt unloads its plugins before a sanitizer build's leak check runs, which
  // then blames what they kept on unknown code: the Qt program is checked for
  // memory errors only.
  const char *asan = getenv("ASAN_OPTIONS");
  // Appended last so that it overrides an earlier detect_leaks: "a=1" becomes
  // "a=1:detect_leaks=0".
  std::string asan_options = asan && *asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
  return {
      {"ASAN_OPTIONS", asan_options},
      {"QT_QPA_PLATFORM", platform},
      {"QT_QUICK_BACKEND", "software"},
      {"QT_WAYLAND_SHELL_INTEGRATION", std::nullopt},
      {"QT_WAYLAND_DISABLE_WINDOWDECORATION", std::nullopt},
      {"QT_SCALE_FACTOR", std::nullopt},
      {"QT_MESSAGE_PATTERN", std::nullopt},
      {"QT_LOGGING_RULES", std::nullopt},
      {"QML2_IMPORT_PATH", std::nullopt},
  };
}

// Each argument stays a separate element, so an empty string still reaches the program as an
// argument.
std::vector<std::string> command(const std::vector<std::string> &args) {
  std::vector<std::string> argv{TILEWRIGHT};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Object ids are unique only within one client, so the client must match as well as the id.
uint32_t surface_of(const testcomp::Record &record, const testcomp::Event &toplevel) {
  for (const testcomp::Event &e : record)
    if (e.kind == testcomp::Kind::XdgSurface && e.client == toplevel.client && e.object == toplevel.parent)
      return e.parent;
  return 0;
}

std::optional<testcomp::Event> wait_buffer_commit(const testcomp::Compositor &comp, uint32_t client,
                                                  uint32_t surface, size_t n) {
  return comp.wait_for_event(testcomp::Kind::Commit, kTimeout, n, [=](const testcomp::Event &e) {
    // A commit without a buffer, such as the initial one xdg-shell requires, is passed over.
    return e.client == client && e.object == surface && e.buffer != 0;
  });
}

std::string describe(const fakeshell::Request &request) {
  using namespace kiv_shell_ipc;
  if (const auto *m = request.As<FloatRequest>())
    return request.name + " app_id='" + m->app_id() + "' x=" + std::to_string(m->x_pos()) +
           " y=" + std::to_string(m->y_pos());
  if (const auto *m = request.As<FullscreenRequest>()) return request.name + " app_id='" + m->app_id() + "'";
  if (const auto *m = request.As<AppOnOutputRequest>())
    return request.name + " app_id='" + m->app_id() + "' output='" + m->output() + "'";
  // Any other type still yields a string, so it shows up in a comparison of request lists.
  return request.name + " (unexpected)";
}

std::vector<std::string> describe(const std::vector<fakeshell::Request> &requests) {
  std::vector<std::string> out;
  for (const fakeshell::Request &r : requests) out.push_back(describe(r));
  return out;
}

}  // namespace tw
