/*
 * Carries the news that a call has ended from whoever calls CallState::End to those who poll,
 * sleep in WaitEnded or left a callback with OnEnded. Caller passes each question on to the state
 * its copies share.
 */
#include <thread>

#include "shellserver/backend.h"
#include "shellserver/call_state.h"

namespace shellserver {

bool CallState::Cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool CallState::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool CallState::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended();
}

bool CallState::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return ended(); });
}

// Testing and queueing under one lock leaves End no gap in which a callback could be missed.
void CallState::OnEnded(std::function<void()> notify) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended()) {
      notify_.push_back(std::move(notify));
      return;
    }
  }
  notify();
}

void CallState::End(Why why) {
  std::vector<std::function<void()>> notify;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (why == Why::kCancelled ? cancelled_ : why == Why::kStopping ? stopping_ : done_) = true;
    // Taking the list makes each callback run once even if End is called again. They run after the
    // lock is released, so they may call Ended(), which takes this same non-recursive mutex.
    notify.swap(notify_);
    changed_.notify_all();
  }
  for (auto &n : notify) n();
}

bool Caller::Cancelled() const { return state && state->Cancelled(); }
bool Caller::Stopping() const { return state && state->Stopping(); }
bool Caller::Ended() const { return state && state->Ended(); }
bool Caller::WaitEnded(std::chrono::milliseconds timeout) const {
  if (state) return state->WaitEnded(timeout);
  std::this_thread::sleep_for(timeout);
  return false;
}
void Caller::OnEnded(std::function<void()> notify) const {
  if (state) state->OnEnded(std::move(notify));
}

std::string Request::Line() const {
  std::string fields = message ? message->ShortDebugString() : "";
  return fields.empty() ? name : name + " " + fields;
}

}  // namespace shellserver
