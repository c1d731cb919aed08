#pragma once

// Threads for the backend's methods, which may block: one more whenever no
// idle one is left, and an idle one leaves after a short while, so threads
// made for a burst of callers are given back. The state is shared with the
// threads, so one still returning from its last job touches nothing that has
// gone.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace shellserver {

class Workers {
 public:
  // Runs job on an idle thread or a new one (on this one when no thread can be made).
  void Run(std::function<void()> job);
  // Waits until every job has run and every thread has left.
  void Drain();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable work;  // a job, or the drain, for the idle threads
    std::condition_variable left;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0, live = 0;
    bool draining = false;
  };
  static void Loop(std::shared_ptr<Shared> s);

  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace shellserver
