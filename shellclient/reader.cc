#include <cstdio>

#include "shell_client.h"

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
  cond_.notify_one();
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
  while (!reader->done_) reader->cond_.wait(lock);
  // The code stays behind; the texts go to the caller.
  grpc::Status result = std::move(reader->status_);
  reader->status_ = grpc::Status(result.error_code(), std::string(), std::string());
  return result;
}
