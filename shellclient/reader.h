#pragma once

#include <condition_variable>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "kiv_shell.grpc.pb.h"

// Receives its own copy of each message; runs on one of gRPC's threads.
typedef void (*AppStateCallback)(kiv_shell_ipc::AppStateResponse response, void *user_data);

// Client side of the AppStatusState stream. One reader serves one call: it
// starts it, lets any thread wait for its end, and ends it early on request.
class Reader : public grpc::ClientReadReactor<kiv_shell_ipc::AppStateResponse> {
 public:
  // The stub is borrowed: it must outlive the stream.
  explicit Reader(kiv_shell_ipc::KivShellManagerService::Stub *stub);
  // A stream still running is cancelled, and its end waited for, first.
  ~Reader() override;

  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Starts the stream and returns without waiting for a message; false, and
  // nothing done, when this reader has already started one.
  bool Start(AppStateCallback callback, void *user_data);
  // Blocks until the stream has ended and returns its final status; every
  // waiter wakes. FAILED_PRECONDITION at once for a stream never started.
  grpc::Status Await();
  // Asks a running stream to end (it then ends CANCELLED); nothing otherwise.
  void Cancel();

  void OnDone(const grpc::Status &s) override;
  void OnReadDone(bool ok) override;

 private:
  bool started() const;

  grpc::ClientContext context_;
  kiv_shell_ipc::AppStateResponse response_;
  void *user_data_ = nullptr;
  kiv_shell_ipc::KivShellManagerService::Stub *stub_;
  AppStateCallback callback_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  grpc::Status status_;
  bool done_ = false;
  bool started_ = false;  // guarded by mutex_; the context serves a single call
  int waiters_ = 0;       // guarded by mutex_; callers blocked in Await
};
