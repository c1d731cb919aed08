#include <cstdio>

#include "shellclient/shell_client.h"

Reader::Reader(kiv_shell_ipc::KivShellManagerService::Stub *stub) : stub_(stub), status_(grpc::Status::OK) {}

Reader::~Reader() = default;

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
  // Every waiter: callers of AwaitAppStatusState and the client's destructor.
  cond_.notify_all();
  mutex_.unlock();
}

void ShellClient::AppStatusState(AppStateCallback callback, void *user_data) {
  Reader *reader = reader_;
  {
    std::lock_guard<std::mutex> lock(reader->mutex_);
    if (reader->started_) {
      fprintf(stderr, "AppStatusState() already started; a client serves one stream\n");
      return;
    }
    reader->started_ = true;
  }
  kiv_shell_ipc::AppStateRequest request;
  reader->user_data_ = user_data;
  reader->callback_ = callback;
  reader->stub_->async()->AppStatusState(&reader->context_, &request, reader);
  reader->StartRead(&reader->response_);
  reader->StartCall();
}

grpc::Status ShellClient::AwaitAppStatusState() {
  Reader *reader = reader_;
  std::unique_lock<std::mutex> lock(reader->mutex_);
  // A stream that was never started never ends.
  if (!reader->started_)
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "AppStatusState() has not been started");
  if (!reader->done_) {
    ++reader->waiters_;
    while (!reader->done_) reader->cond_.wait(lock);
    --reader->waiters_;
  }
  // Everyone who waited for the end gets all of it; the last one to read it
  // leaves the code alone behind, as a later call finds it.
  if (reader->waiters_ > 0) return reader->status_;
  grpc::Status result = std::move(reader->status_);
  reader->status_ = grpc::Status(result.error_code(), std::string(), std::string());
  return result;
}
