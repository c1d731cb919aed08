// Child processes for the clients under test: output collected by a thread, exit
// status reaped through a pidfd, so nothing waits on a fixed delay.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "child_process.h"

// Starts a child with fork or clone3 and learns over a close-on-exec pipe, before spawn_process
// returns, whether exec worked. A reader thread then fills a ChildState shared with the Child
// handle; mu guards what both sides touch and cv announces changes. The wait functions sleep on cv
// until a text, a line or the exit turns up. ChildState's destructor kills a child that still runs
// and joins the thread. tcp_socket_as stands apart: it has a forked process connect a socket and
// takes it back over a socket pair.
extern char** environ;

namespace testchild {

// The pid, the descriptors and the exec result are set before the reader starts and are read
// without mu; exited, status, the output and the close_out flags need it once the reader runs.
struct ChildState {
  int pid = -1;
  int pidfd = -1;
  int wake[2] = {-1, -1};  // tells the reader to close stdout
  std::thread reader;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Also set when nothing could be spawned, so that waiting for the exit returns at once.
  bool exited = false;
  bool exec_failed = false;
  int spawn_errno = 0;
  bool close_out_asked = false, out_closed = false;
  int status = 0;
  std::string out, err;

  // The order matters: the reader ends only after the child has, so joining before the kill could
  // block for as long as the child runs. The descriptors close last because the reader polls them.
  ~ChildState() {
    if (pid > 0 && !finished()) {
      if (pidfd >= 0)
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      else
        kill(pid, SIGKILL);  // not reaped yet, so the pid is still ours
    }
    if (reader.joinable()) reader.join();
    if (pidfd >= 0) close(pidfd);
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }
  bool finished() const {
    std::lock_guard<std::mutex> lock(mu);
    return exited;
  }

  // Reads both pipes until the child has ended and they hold nothing more. A grandchild
  // that keeps a pipe open does not keep us waiting after the child is gone. The exit is
  // published only after that, so whoever sees it also sees all the child wrote.
  void collect(int out_fd, int err_fd) {
    // poll ignores entries with a negative descriptor, so setting fd to -1 retires one.
    pollfd fds[4] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {pidfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    bool gone = false;
    int st = 0;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      // Once the child is gone the timeout is 0: poll returns 0 as soon as the pipes hold nothing,
      // and the loop ends.
      int n = poll(fds, 4, gone ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // gone and drained
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        (i == 0 ? out : err).append(buf, size_t(got));
        cv.notify_all();
      }
      if (!gone && (fds[2].revents & POLLIN)) {
        st = reap();
        gone = true;
        // A pidfd stays readable after the exit and would keep poll from ever returning 0.
        fds[2].fd = -1;
      }
      if (fds[3].revents & POLLIN) {
        char byte;
        (void)!read(fds[3].fd, &byte, 1);
        fds[3].fd = -1;
        std::lock_guard<std::mutex> lock(mu);
        // With the only read end closed, the child's next write to stdout fails or raises SIGPIPE.
        if (fds[0].fd >= 0) close(fds[0].fd);
        fds[0].fd = -1;
        out_closed = true;
        cv.notify_all();
      }
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0) close(fds[i].fd);
    // Both pipes can close while the child still runs; then this waits for its end.
    if (!gone) st = reap();
    std::lock_guard<std::mutex> lock(mu);
    exited = true;
    status = st;
    cv.notify_all();
  }

  int reap() {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
  }

  // Searches the whole output from its start, so text that came before the call counts. The exit
  // does not cut this wait short, unlike wait_line's.
  bool wait_text(const std::string ChildState::*which, const std::string& text, milliseconds t) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, t, [&] { return (this->*which).find(text) != std::string::npos; });
  }

  // The first whole line of `all` that contains text.
  static std::optional<std::string> line_with(const std::string& all, const std::string& text) {
    size_t start = 0;
    // Only text ended by a newline counts: in "ab\ncd" a search for "cd" finds nothing yet.
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = all.substr(start, end - start);
      if (line.find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  bool wait_line(const std::string ChildState::*which, const std::string& text, milliseconds t,
                 std::string* line) {
    std::unique_lock<std::mutex> lock(mu);
    std::optional<std::string> found;
    // The exit ends the wait because no further output can follow it.
    cv.wait_for(lock, t, [&] { return (found = line_with(this->*which, text)) || exited; });
    if (found && line) *line = *found;
    return found.has_value();
  }
};

// Returns a Child even on failure: started() is then false and err() holds the reason. A
// non-negative inherit_fd becomes the child's descriptor 3.
Child spawn_process(const std::vector<std::string>& argv, const Env& env,
                    const SpawnOptions& opts, int inherit_fd) {
  auto s = std::make_shared<ChildState>();
  Child child(s);
  if (argv.empty()) {
    s->err = "spawn: empty argv\n";
    s->exited = true;
    return child;
  }

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::map<std::string, std::string> vars;
  if (opts.inherit_env)
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq) vars[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
  // What a child puts in its temporary directory stays with the test's own files.
  const char* scratch = getenv("TEST_TMPDIR");
  if (scratch && *scratch && !vars.count("TMPDIR")) vars["TMPDIR"] = scratch;
  // Applied last, so it wins over the inherited variables and TMPDIR; an entry without a value
  // removes the variable.
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  // These point into env_strings and argv_copy, which must not change from here on.
  std::vector<char*> envp, args;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // status_pipe reports on exec: success closes its write end, so the parent reads 0 bytes, and
  // failure sends errno.
  int out[2], err[2], status_pipe[2];
  if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0 || pipe2(status_pipe, O_CLOEXEC) < 0) {
    s->err = std::string("spawn: pipe: ") + std::strerror(errno) + "\n";
    s->exited = true;
    return child;
  }
  // Kept above the descriptors the child sets up (0 to 3), so none overwrites it.
  int report = fcntl(status_pipe[1], F_DUPFD_CLOEXEC, 10);
  close(status_pipe[1]);
  status_pipe[1] = report;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t pid;
  if (opts.pid > 0) {
    pid_t tid[1] = {opts.pid};
    clone_args clone = {};
    clone.exit_signal = SIGCHLD;
    // Asks the kernel for this very pid; the call fails if the pid is taken or the caller lacks
    // the privilege.
    clone.set_tid = reinterpret_cast<uintptr_t>(tid);
    clone.set_tid_size = 1;
    pid = pid_t(syscall(SYS_clone3, &clone, sizeof clone));
  } else {
    pid = fork();
  }
  if (pid == 0) {
    // The child must not outlive a test that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // shows that.
    if (getppid() != parent) _exit(127);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // fd 3 without FD_CLOEXEC, as WAYLAND_SOCKET needs
    if (inherit_fd == 3)
      fcntl(3, F_SETFD, 0);
    else if (inherit_fd >= 0)
      dup2(inherit_fd, 3);
    // Marks the descriptors instead of closing them, so status_pipe can still report a failed
    // exec.
    syscall(SYS_close_range, inherit_fd >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) < 0) {
      int e = errno;
      (void)!write(status_pipe[1], &e, sizeof e);
      _exit(127);
    }
    // Ignored signals and the signal mask survive exec, so both are reset for the new program.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(args[0], args.data(), envp.data());
    int e = errno;
    (void)!write(status_pipe[1], &e, sizeof e);
    _exit(127);
  }
  // While the parent held a write end, the matching read end would never see end of file.
  close(out[1]);
  close(err[1]);
  close(status_pipe[1]);
  if (devnull >= 0) close(devnull);
  if (pid < 0) {
    s->spawn_errno = errno;
    s->err = std::string(opts.pid > 0 ? "spawn: clone3: " : "spawn: fork: ") + std::strerror(errno) + "\n";
    s->exited = true;
    close(out[0]);
    close(err[0]);
    close(status_pipe[0]);
    return child;
  }
  s->pid = pid;
  s->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(status_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close(status_pipe[0]);
  if (got > 0) {
    s->exec_failed = true;
    s->spawn_errno = exec_errno;
    s->err = "spawn: " + argv[0] + ": " + std::strerror(exec_errno) + "\n";
  }
  if (pipe2(s->wake, O_CLOEXEC) < 0) s->wake[0] = s->wake[1] = -1;
  // Captures the bare pointer: a shared one would keep the state alive from within the thread that
  // its destructor has to join.
  s->reader = std::thread([s = s.get(), o = out[0], e = err[0]] { s->collect(o, e); });
  if (got > 0) s->reader.join();
  return child;
}

Child::~Child() = default;  // ChildState's destructor kills and reaps

bool Child::started() const {
  return s_ && s_->pid > 0 && !s_->exec_failed;
}
int Child::spawn_errno() const { return s_ ? s_->spawn_errno : 0; }
int Child::pid() const { return s_ ? s_->pid : -1; }
bool Child::running() const { return s_ && s_->pid > 0 && !s_->finished(); }

bool Child::wait_exit(milliseconds timeout) {
  if (!s_) return true;
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->exited; });
}

int Child::exit_status() const {
  if (!s_) return -1;
  std::lock_guard<std::mutex> lock(s_->mu);
  // -1 covers a child that still runs as well as one ended by a signal.
  return s_->exited && WIFEXITED(s_->status) ? WEXITSTATUS(s_->status) : -1;
}

int Child::term_signal() const {
  if (!s_) return 0;
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->exited && WIFSIGNALED(s_->status) ? WTERMSIG(s_->status) : 0;
}

void Child::signal(int sig) {
  // A reaped pid may belong to another process, so nothing is sent once the exit is published.
  if (!running()) return;
  if (s_->pidfd >= 0)
    syscall(SYS_pidfd_send_signal, s_->pidfd, sig, nullptr, 0);
  else
    kill(s_->pid, sig);
}
void Child::interrupt() { signal(SIGINT); }

std::string Child::out() const {
  if (!s_) return {};
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->out;
}
std::string Child::err() const {
  if (!s_) return {};
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}
bool Child::wait_out(const std::string& text, milliseconds t) {
  return s_ && s_->wait_text(&ChildState::out, text, t);
}
bool Child::wait_err(const std::string& text, milliseconds t) {
  return s_ && s_->wait_text(&ChildState::err, text, t);
}
void Child::close_out() {
  if (!s_ || s_->wake[1] < 0) return;
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->close_out_asked) return;
  s_->close_out_asked = true;
  (void)!write(s_->wake[1], "x", 1);
  // Returns only when the reader has closed the pipe or the child has ended; the wait releases mu,
  // which the reader needs for either.
  s_->cv.wait(lock, [&] { return s_->out_closed || s_->exited; });
}

bool Child::wait_out_line(const std::string& text, milliseconds t, std::string* line) {
  return s_ && s_->wait_line(&ChildState::out, text, t, line);
}
bool Child::wait_err_line(const std::string& text, milliseconds t, std::string* line) {
  return s_ && s_->wait_line(&ChildState::err, text, t, line);
}

Result run(const std::vector<std::string>& argv, const Env& env, milliseconds timeout) {
  Child child = spawn_process(argv, env);
  if (!child.started()) return {-1, child.out(), child.err()};
  if (!child.wait_exit(timeout)) {
    child.signal(SIGKILL);
    child.wait_exit(timeout);
    return {-1, child.out(), child.err()};
  }
  // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137. A timeout
  // gives -1 with the output so far.
  int status = child.term_signal() ? 128 + child.term_signal() : child.exit_status();
  return {status, child.out(), child.err()};
}

// Returns a connected loopback socket that the caller must close, or -1. The child changes
// identity before it creates the socket, so the socket belongs to uid; the groups go first, since
// they could not be changed after root is given up.
int tcp_socket_as(unsigned uid, int port) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls: the test runs threads. Raw system calls
    // change this thread's identity alone, with nothing else to keep in step.
    if (uid != getuid() && (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
                            syscall(SYS_setresuid, uid, uid, uid) != 0))
      _exit(1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(2);
    // On a stream socket the descriptor has to travel with at least one byte of data.
    char byte = 0;
    iovec iov = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov, msg.msg_iovlen = 1, msg.msg_control = control, msg.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET, cmsg->cmsg_type = SCM_RIGHTS, cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    _exit(sendmsg(pair[1], &msg, 0) == 1 ? 0 : 3);
  }
  // With this copy closed, recvmsg returns 0 instead of blocking when the child exits without
  // sending, and fd stays -1.
  close(pair[1]);
  if (child < 0) {
    close(pair[0]);
    return -1;
  }
  int fd = -1;
  char byte;
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov, msg.msg_iovlen = 1, msg.msg_control = control, msg.msg_controllen = sizeof(control);
  if (recvmsg(pair[0], &msg, 0) == 1 && CMSG_FIRSTHDR(&msg)) memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(int));
  close(pair[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace testchild
