#pragma once

// A placement service on the fixed endpoint that keeps its caller waiting, in
// one of the ways a real one can: it holds the call, it answers it late, or
// it accepts the connection and never speaks gRPC at all.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_shell_server.h"

namespace fakeshell {

// A TCP listener on 127.0.0.1:port that speaks no gRPC: the client's
// connection succeeds and its handshake is never answered. -1 and errno on failure.
inline int listen_on_loopback(uint16_t port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

enum class Stall {
  kHeld,    // the call is never answered
  kSlow,    // answered OK five seconds after it arrived
  kSilent,  // a TCP listener that never says a word
};

inline const char *to_string(Stall stall) {
  switch (stall) {
    case Stall::kHeld: return "held";
    case Stall::kSlow: return "slow";
    case Stall::kSilent: return "silent";
  }
  return "?";
}
inline void PrintTo(Stall stall, std::ostream *os) { *os << to_string(stall); }

class StalledService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSlowAnswer{5};

  // on_arrival runs once, on another thread, when the call (or, for the
  // silent peer, the connection) arrives.
  StalledService(Stall stall, std::string rpc, std::function<void()> on_arrival = {})
      : stall_(stall), rpc_(std::move(rpc)), on_arrival_(std::move(on_arrival)) {}

  ~StalledService() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (stop_pipe_[1] >= 0) close(stop_pipe_[1]);
    if (worker_.joinable()) worker_.join();
    for (int fd : peers_) close(fd);
    if (listener_ >= 0) close(listener_);
    if (stop_pipe_[0] >= 0) close(stop_pipe_[0]);
  }

  bool Start(std::string *error) {
    if (stall_ == Stall::kSilent) return StartSilent(error);
    server_.Hold(rpc_);
    server_.OnRequest([this](const Request &) { Arrived(); });
    if (!server_.Start()) {
      *error = server_.error();
      return false;
    }
    if (stall_ == Stall::kSlow) worker_ = std::thread([this] { ReleaseLate(); });
    return true;
  }

  std::optional<Clock::time_point> WaitForArrival(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return arrival_.has_value(); });
    return arrival_;
  }

  // Requests recorded by the fake server (none for the silent peer).
  std::vector<Request> Requests() const { return server_.Requests(); }

 private:
  void Arrived() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (arrival_) return;
      arrival_ = Clock::now();
    }
    if (on_arrival_) on_arrival_();
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  void ReleaseLate() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || arrival_.has_value(); });
    if (stopping_) return;
    Clock::time_point when = *arrival_ + kSlowAnswer;
    if (changed_.wait_until(lock, when, [this] { return stopping_; })) return;
    lock.unlock();
    server_.Release(rpc_);
  }

  bool StartSilent(std::string *error) {
    listener_ = listen_on_loopback(14005, 16);
    if (listener_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      *error = std::string("silent peer on 127.0.0.1:14005: ") + strerror(errno);
      return false;
    }
    // Accepts and keeps every connection, reading nothing, until the end.
    worker_ = std::thread([this] {
      for (;;) {
        struct pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
        int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        peers_.push_back(peer);
        Arrived();
      }
    });
    return true;
  }

  Stall stall_;
  std::string rpc_;
  std::function<void()> on_arrival_;
  FakeShellServer server_;  // 127.0.0.1:14005, unused by the silent peer
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> arrival_;
  bool stopping_ = false;
  std::thread worker_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::vector<int> peers_;  // worker thread only, then the destructor
};

}  // namespace fakeshell
