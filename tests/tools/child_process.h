#pragma once

// Runs a program as a child with its standard output and error on pipes.
// posix_spawn, because the test process runs gRPC threads when it forks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace testing_tools {

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    fd_[0] = out[0];
    fd_[1] = err[0];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads stream 0 (stdout) or 1 (stderr) until a line containing `text`
  // arrives; false at the end of the stream or after the timeout. The line
  // is consumed, and so is everything before it.
  bool WaitForLine(int stream, const std::string &text, std::chrono::milliseconds timeout,
                   std::string *found = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end;
      while ((end = pending_[stream].find('\n')) != std::string::npos) {
        std::string line = pending_[stream].substr(0, end);
        pending_[stream].erase(0, end + 1);
        seen_[stream] += line + "\n";
        if (line.find(text) != std::string::npos) {
          if (found) *found = line;
          return true;
        }
      }
      if (!Fill(stream, deadline)) return false;
    }
  }

  // Waits for the child to end, reading both streams to their end; the exit
  // code, 128 + signal for a signal, or -1 on timeout (the child is killed).
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_[0] >= 0 || fd_[1] >= 0) {
      std::vector<struct pollfd> fds;
      for (int s = 0; s < 2; ++s)
        if (fd_[s] >= 0) fds.push_back({fd_[s], POLLIN, 0});
      int left = Left(deadline);
      if (left <= 0) break;
      if (poll(fds.data(), fds.size(), left) <= 0) continue;
      for (const struct pollfd &p : fds) {
        if (!p.revents) continue;
        int s = p.fd == fd_[0] ? 0 : 1;
        ReadSome(s);
      }
    }
    while (status_ < 0) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Left(deadline) <= 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -1;
        return -1;
      }
      // The streams are closed, so the child is on its way out.
      usleep(2000);
    }
    return status_;
  }

  int Stop(int signal_number, std::chrono::milliseconds timeout) {
    if (status_ < 0) kill(pid_, signal_number);
    return Wait(timeout);
  }

  // Everything read from a stream so far, consumed lines and the rest.
  std::string Output(int stream) const { return seen_[stream] + pending_[stream]; }

 private:
  static int Left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

  bool Fill(int stream, std::chrono::steady_clock::time_point deadline) {
    if (fd_[stream] < 0) return false;
    int left = Left(deadline);
    if (left <= 0) return false;
    struct pollfd p = {fd_[stream], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return Left(deadline) > 0;
    return ReadSome(stream);
  }

  bool ReadSome(int stream) {
    char chunk[4096];
    ssize_t n = read(fd_[stream], chunk, sizeof chunk);
    if (n <= 0) {
      close(fd_[stream]);
      fd_[stream] = -1;
      return false;
    }
    pending_[stream].append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_[2] = {-1, -1};
  int status_ = -1;
  std::string pending_[2];
  std::string seen_[2];
};

struct Result {
  int status;  // exit code, 128 + signal, -1 on timeout
  std::string out;
  std::string err;
};

inline Result Run(std::vector<std::string> args,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  Child child(std::move(args));
  if (!child.started()) return {-1, "", "could not start the program"};
  int status = child.Wait(timeout);
  return {status, child.Output(0), child.Output(1)};
}

}  // namespace testing_tools
