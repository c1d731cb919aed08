#pragma once

#include <condition_variable>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "kiv_shell.grpc.pb.h"

// Receives its own copy of each message; runs on one of gRPC's threads.
typedef void (*AppStateCallback)(kiv_shell_ipc::AppStateResponse response, void *user_data);

class ShellClient;

// Client side of the AppStatusState stream. One reader serves one call.
class Reader : public grpc::ClientReadReactor<kiv_shell_ipc::AppStateResponse> {
 public:
  explicit Reader(kiv_shell_ipc::KivShellManagerService::Stub *stub);
  ~Reader() override;

  void OnDone(const grpc::Status &s) override;
  void OnReadDone(bool ok) override;

 private:
  friend class ShellClient;

  grpc::ClientContext context_;
  kiv_shell_ipc::AppStateResponse response_;
  void *user_data_ = nullptr;
  kiv_shell_ipc::KivShellManagerService::Stub *stub_;
  AppStateCallback callback_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cond_;
  grpc::Status status_;
  bool done_ = false;
  bool started_ = false;  // guarded by mutex_; the context serves a single call
  int waiters_ = 0;       // guarded by mutex_; callers blocked in AwaitAppStatusState
};
