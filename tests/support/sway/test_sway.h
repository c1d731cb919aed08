#pragma once
// Headless sway for tests (target testsway::sway): a real tiling compositor in a
// private runtime directory, as an identity that no account has.
//
//   testsway::Options opts;
//   opts.config = "default_border none\n";          // appended to the fixed part
//   testsway::Sway sway(opts);
//   ASSERT_TRUE(sway.start()) << sway.failure();
//   testchild::Child app = testchild::spawn_process({"lensframe"}, sway.env());
//   testchild::Result tree = sway.swaymsg({"-t", "get_tree"});
//   std::vector<testsway::Window> all; ASSERT_TRUE(sway.windows(&all)) << describe(all);
//   ASSERT_TRUE(sway.stop()); ASSERT_TRUE(sway.start());  // back at the same SWAYSOCK
//
// sway refuses to run as root. As root it runs in a user namespace of its own as an
// unused uid mapped to root outside, so what it makes stays root's and a 0700 home
// such as /root stays reachable; where no user namespace can be made (qemu-user, a
// chroot) it runs as a spare uid that no account has, through setpriv, allowed to pass
// over file modes so that it still reaches the build tree and its runtime directory. As anyone else it runs as that
// user. Xwayland is off, so nothing is made in /tmp.
//
// The runtime directory is made in TEST_TMPDIR (else TMPDIR, else /tmp) and removed,
// with all in it, by the destructor; move out what should outlive the test.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

namespace testsway {

using std::chrono::milliseconds;

// A window as sway's tree shows it.
struct Window {
  int64_t id = 0;
  int pid = 0;
  std::string app_id, type, output, parent_layout;
  int x = 0, y = 0, width = 0, height = 0;  // outer rectangle
  int content_width = 0, content_height = 0;
  int fullscreen = 0;
  int title = 0;  // the height of the title bar sway draws above the rectangle
  int top() const { return y - title; }  // the top left corner, title bar included
  bool focused = false, visible = false;
  bool floating() const { return type == "floating_con"; }
};

// One line a window, for a failure's message.
std::string describe(const std::vector<Window>& windows);

struct Options {
  int width = 1280, height = 1024;  // of the one headless output, HEADLESS-1
  std::string config;               // more config lines, after the fixed ones
  testchild::Env env;               // sway's environment, on top of the fixed variables
  milliseconds start_timeout{15000};
};

class Sway {
 public:
  explicit Sway(Options opts = {});
  ~Sway();  // stops sway and removes the runtime directory
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // Starts sway and waits until both its sockets exist and it answers on SWAYSOCK. False,
  // with failure() saying why, if it did not come up in Options::start_timeout.
  bool start();
  // SIGTERM, then waits for the exit; sway removes its sockets as it ends.
  bool stop(milliseconds timeout = milliseconds(10000));
  bool running() const { return sway_.running(); }
  std::string failure() const;  // what went wrong, then sway's own log

  const std::string& runtime_dir() const { return dir_; }
  const std::string& wayland_display() const { return wayland_display_; }  // absolute path
  const std::string& swaysock() const { return swaysock_; }
  // SWAYSOCK's name in the runtime directory from the next start() on (at first
  // "sway-ipc.sock"): a sway that restarts under another pid names a new socket.
  void set_socket_name(const std::string& name) { socket_name_ = name; }
  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY and SWAYSOCK for a client, with WAYLAND_SOCKET and
  // DISPLAY unset.
  testchild::Env env() const;
  // Runs swaymsg with args against this sway; status, output and errors in the result.
  testchild::Result swaymsg(const std::vector<std::string>& args,
                            milliseconds timeout = milliseconds(10000)) const;
  testchild::Child& process() { return sway_; }
  // Every window in sway's tree (get_tree), tiled and floating, in tree order.
  // False, with *why, when sway did not answer with a tree.
  bool windows(std::vector<Window>* out, std::string* why = nullptr) const;

 private:
  std::vector<std::string> command() const;

  Options opts_;
  std::string dir_, config_, swaysock_, wayland_display_, why_;
  std::string socket_name_ = "sway-ipc.sock";
  testchild::Child sway_;
};

// The identity sway gets when the tests run as root: uid and gid that no account or
// group on this machine has.
unsigned spare_id();

}  // namespace testsway
