#pragma once
// Child processes for the tests (target testchild::child): the one way the suite
// starts a program it checks.
//
//   testchild::Child c = testchild::spawn_process({"shellctl", "outputs"}, {{"LANG", "C"}});
//   ASSERT_TRUE(c.wait_err_line("listening on", 10s));
//   c.signal(SIGTERM); ASSERT_TRUE(c.wait_exit(10s)); EXPECT_EQ(c.exit_status(), 0);
//   testchild::Result r = testchild::run({"shellctl", "--help"});  // to its end
//
// Output is collected in memory by a thread of each child, and the exit is reported
// only once all of it has been read, so a test that saw the exit also sees every line.
// Spawning builds everything before fork and calls only async-signal-safe functions
// after it, so it is safe from a process that runs threads (gRPC, a compositor).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testchild {

using std::chrono::milliseconds;

struct ChildState;
// Its stdout and stderr are collected in memory by a thread of its own. The
// destructor kills (SIGKILL) and reaps a child that still runs.
class Child {
 public:
  Child() = default;
  explicit Child(std::shared_ptr<ChildState> s) : s_(std::move(s)) {}
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;
  ~Child();

  bool started() const;          // false if the fork or exec failed (see err())
  int spawn_errno() const;       // the errno of a fork or exec that failed, else 0
  int pid() const;
  bool running() const;
  bool wait_exit(milliseconds timeout);  // true once the child has ended and its output is read
  int exit_status() const;       // exit status, or -1 if killed by a signal or still running
  int term_signal() const;       // the signal that ended it, or 0
  void signal(int sig);          // no-op once ended
  void interrupt();              // SIGINT
  std::string out() const;       // everything written to stdout so far
  std::string err() const;       // stderr (fork/exec failures also land here)
  bool wait_out(const std::string& text, milliseconds timeout);  // until stdout contains text
  bool wait_err(const std::string& text, milliseconds timeout);
  // Until a whole line (without its end) containing text has arrived; the first
  // such line goes to *line. False at the timeout or once the child has ended without it.
  bool wait_out_line(const std::string& text, milliseconds timeout, std::string* line = nullptr);
  bool wait_err_line(const std::string& text, milliseconds timeout, std::string* line = nullptr);
  // Stops reading stdout and closes it: the child's next write to it fails (EPIPE).
  void close_out();

 private:
  std::shared_ptr<ChildState> s_;
};

// Environment changes for a child: a value sets the variable, std::nullopt unsets it.
using Env = std::map<std::string, std::optional<std::string>>;

struct SpawnOptions {
  // Compositor::spawn only: hand the connection over as WAYLAND_SOCKET (one end of a
  // socketpair) instead of WAYLAND_DISPLAY, so the client needs no socket path at all.
  bool wayland_socket = false;
  bool inherit_env = true;   // start from this process's environment
  std::string cwd;           // empty = this process's working directory
  // The process id the child gets, which must be free; 0 for any. Choosing one
  // takes CAP_SYS_ADMIN and clone3 (which qemu-user lacks): where the kernel
  // refuses, the child is not started and spawn_errno() is EPERM or ENOSYS.
  int pid = 0;
};

// Starts argv[0] (searched in PATH) with this process's environment (unless
// !opts.inherit_env) and `env` applied on top; stdin is /dev/null. inherit_fd, if not
// -1, becomes the child's fd 3. A test's TEST_TMPDIR becomes the child's TMPDIR
// unless env says otherwise.
Child spawn_process(const std::vector<std::string>& argv, const Env& env = {},
                    const SpawnOptions& opts = {}, int inherit_fd = -1);

struct Result {
  int status;  // exit code, 128 + signal, -1 if it did not end in time (it is killed)
  std::string out;
  std::string err;
};
// Runs argv to its end and returns what it printed.
Result run(const std::vector<std::string>& argv, const Env& env = {},
           milliseconds timeout = milliseconds(20000));

// A TCP connection to 127.0.0.1:port whose socket is made, and so owned, by
// uid, in a child process of that identity; the test then speaks over it.
// -1 if it cannot be made (another uid than ours takes root).
int tcp_socket_as(unsigned uid, int port);

}  // namespace testchild
