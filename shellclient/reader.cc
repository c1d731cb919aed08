#include "shellclient/reader.h"

#include <cstdio>

Reader::Reader(kiv_shell_ipc::KivShellManagerService::Stub *stub) : stub_(stub), status_(grpc::Status::OK) {}

Reader::~Reader() {
  // The library still holds a running stream's reactor: it must be done with us first.
  if (!started()) return;
  Cancel();
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return done_; });
}

bool Reader::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

bool Reader::Start(AppStateCallback callback, void *user_data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return false;
    started_ = true;
  }
  kiv_shell_ipc::AppStateRequest request;
  user_data_ = user_data;
  callback_ = callback;
  stub_->async()->AppStatusState(&context_, &request, this);
  StartRead(&response_);
  StartCall();
  return true;
}

grpc::Status Reader::Await() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A stream that was never started never ends.
  if (!started_) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "AppStatusState() has not been started");
  if (!done_) {
    ++waiters_;
    while (!done_) cond_.wait(lock);
    --waiters_;
  }
  // Everyone who waited for the end gets all of it; the last one to read it
  // leaves the code alone behind, as a later call finds it.
  if (waiters_ > 0) return status_;
  grpc::Status result = std::move(status_);
  status_ = grpc::Status(result.error_code(), std::string(), std::string());
  return result;
}

void Reader::Cancel() {
  // The context may be cancelled from any thread once its call has started.
  if (started()) context_.TryCancel();
}

void Reader::OnReadDone(bool ok) {
  if (!ok) return;  // the library ends the call with OnDone
  callback_(response_, user_data_);
  StartRead(&response_);
}

void Reader::OnDone(const grpc::Status &s) {
  fprintf(stderr, "%s()\n", "OnDone");
  mutex_.lock();
  status_ = s;
  done_ = true;
  fprintf(stderr, "%s() done\n", "OnDone");
  // Every waiter: callers of Await and the destructor.
  cond_.notify_all();
  mutex_.unlock();
}
