#pragma once
// Headless KWin for tests (target testkwin::kwin): kwin_wayland --virtual with two
// outputs (Virtual-0 at 0,0 and Virtual-1 at 1280,0, 1280x1024 each), its own session
// bus, runtime, config, data and cache directories, as an identity that no account has.
//
//   testkwin::Kwin kwin;
//   if (!kwin.available(&why)) GTEST_SKIP() << why;
//   ASSERT_TRUE(kwin.start()) << kwin.failure();
//   testchild::Child app = testchild::spawn_process({"lensframe"}, kwin.env());
//   std::vector<testkwin::Window> windows = kwin.windows();   // read from KWin by a script
//   ASSERT_TRUE(kwin.stop()); ASSERT_TRUE(kwin.start());      // a new KWin, same bus and files
//
// The binary carries a file capability that a sandbox refuses, so a copy without it runs
// (named kwin_wayland still, or it finds no Qt platform plugin). As root it runs in a user
// namespace of its own as testsway::spare_id(), mapped to root outside, so everything it
// makes stays root's; as anyone else, as that user. dbus-daemon wants an account for its
// uid, so the bus runs as the tests' own user and lets KWin in anonymously (in the user
// namespace its uid is not the one it claims): it is a bus of this test alone.
//
// Everything is made in TEST_TMPDIR (else TMPDIR, else /tmp) and removed by the destructor.

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace testkwin {

using std::chrono::milliseconds;

struct Window {
  std::string app_id;
  int pid = 0;
  int x = 0, y = 0, width = 0, height = 0;  // frame geometry
  bool fullscreen = false, minimized = false, active = false;
  int screen = -1;  // KWin's index of the output it is on
};

class Kwin {
 public:
  Kwin();
  ~Kwin();
  Kwin(const Kwin&) = delete;
  Kwin& operator=(const Kwin&) = delete;

  // Whether KWin can run here; if not, why, in one line.
  static bool available(std::string* why);

  // Starts the bus (the first time) and KWin, and waits until KWin owns org.kde.KWin
  // and its Wayland socket exists.
  bool start(milliseconds timeout = milliseconds(30000));
  bool stop(milliseconds timeout = milliseconds(10000));  // KWin only; the bus stays
  bool running() const { return kwin_.running(); }
  std::string failure() const;  // what went wrong, then KWin's own log

  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY (absolute), DBUS_SESSION_BUS_ADDRESS, XDG_CONFIG_HOME,
  // XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME for a client; DISPLAY and WAYLAND_SOCKET unset.
  testchild::Env env() const;
  const std::string& config_dir() const { return config_; }
  const std::string& dir() const { return dir_; }
  std::string bus_address() const;

  // Every normal window as KWin itself sees it, in KWin's stacking order; false if the
  // probe script did not answer.
  bool windows(std::vector<Window>* out, milliseconds timeout = milliseconds(5000));
  // Runs busctl against this bus.
  testchild::Result busctl(const std::vector<std::string>& args, milliseconds timeout = milliseconds(10000)) const;
  // Whether KWin has a script of that name loaded.
  bool script_loaded(const std::string& name) const;
  testchild::Child& process() { return kwin_; }

 private:
  std::string dir_, runtime_, config_, binary_, why_;
  testchild::Child bus_, kwin_;
  int probes_ = 0;
};

}  // namespace testkwin
