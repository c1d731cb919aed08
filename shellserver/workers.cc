#include "shellserver/workers.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace shellserver {

namespace {

// How long an idle thread waits for another job before it leaves.
constexpr std::chrono::seconds kLinger{2};

}  // namespace

void Workers::Run(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(s_->mutex);
  s_->jobs.push_back(std::move(job));
  if (s_->jobs.size() <= s_->idle) {
    s_->work.notify_one();
    return;
  }
  ++s_->live;
  try {
    std::thread([s = s_] { Loop(s); }).detach();
    return;
  } catch (const std::system_error &) {
    --s_->live;
  }
  // Out of threads: a busy one takes the job later, or else it runs here.
  if (s_->live > 0) return;
  job = std::move(s_->jobs.back());
  s_->jobs.pop_back();
  lock.unlock();
  job();
}

void Workers::Drain() {
  std::unique_lock<std::mutex> lock(s_->mutex);
  s_->draining = true;
  s_->work.notify_all();
  s_->left.wait(lock, [this] { return s_->live == 0; });
  s_->draining = false;
}

void Workers::Loop(std::shared_ptr<Shared> s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->draining) break;
      ++s->idle;
      bool woken = s->work.wait_for(lock, kLinger, [&] { return !s->jobs.empty() || s->draining; });
      --s->idle;
      if (!woken) break;
      continue;
    }
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --s->live;
  s->left.notify_all();
}

}  // namespace shellserver
