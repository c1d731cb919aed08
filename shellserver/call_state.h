#pragma once

// The state of one call, shared by every copy of its Caller: whether it has
// ended and why, and who is told when it does. Made by whatever serves the
// call (the server, or a test's own).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace shellserver {

class CallState {
 public:
  explicit CallState(bool stopping = false) : stopping_(stopping) {}

  bool Cancelled() const;
  bool Stopping() const;
  bool Ended() const;
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  void OnEnded(std::function<void()> notify);

  enum class Why { kCancelled, kStopping, kDone };
  // Marks the call ended for `why` and runs what waits for that, on this thread.
  void End(Why why);

 private:
  bool ended() const { return cancelled_ || stopping_ || done_; }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  bool stopping_;
  bool done_ = false;  // answered: nothing more can reach the caller
  std::vector<std::function<void()>> notify_;
};

}  // namespace shellserver
