#pragma once
// The service's calls as the tests of a real server make them (target
// testservice::service): one line each in a case, over the fixture's stub.
//
//   class SwayServer : public ::testing::Test, public testservice::ServiceCalls { ... };
//   Connect("127.0.0.1:14005");
//   EXPECT_TRUE(Float("lensframe", 30, 400).ok());
//   testservice::StateStream stream(stub_.get());
//   EXPECT_TRUE(stream.wait_for({{1, "lensframe"}}, 10s)) << stream.text();

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kiv_shell.grpc.pb.h"

namespace testservice {

using std::chrono::milliseconds;

class ServiceCalls {
 public:
  // A plaintext channel to target, for the calls below.
  void Connect(const std::string &target);

  grpc::Status Float(const std::string &app, int x, int y);
  grpc::Status Fullscreen(const std::string &app);
  grpc::Status Normal(const std::string &app);
  grpc::Status OnOutput(const std::string &app, const std::string &output);
  grpc::Status Position(const std::string &app, int x, int y);
  grpc::Status Scale(const std::string &app, int width, int height);
  grpc::Status Activate(const std::string &app, const std::string &output);
  grpc::Status Deactivate(const std::string &app);
  grpc::Status Split(const std::string &app, int orientation);
  grpc::Status Outputs(std::vector<std::string> *names);

  // When a call made now on this thread gives up: after the thread's
  // deadline, 10 s unless set.
  static std::chrono::system_clock::time_point Deadline();
  static void SetDeadline(milliseconds deadline);

 protected:
  template <typename Request, typename Response>
  grpc::Status Call(grpc::Status (kiv_shell_ipc::KivShellManagerService::Stub::*rpc)(grpc::ClientContext *,
                                                                                     const Request &, Response *),
                    const Request &request, Response *response = nullptr) {
    grpc::ClientContext context;
    context.set_deadline(Deadline());
    Response ignored;
    return (stub_.get()->*rpc)(&context, request, response ? response : &ignored);
  }

  std::unique_ptr<kiv_shell_ipc::KivShellManagerService::Stub> stub_;
};

// One AppStatusState stream, read on a thread of its own; cancelled when
// destroyed.
class StateStream {
 public:
  explicit StateStream(kiv_shell_ipc::KivShellManagerService::Stub *stub);
  ~StateStream();
  StateStream(const StateStream &) = delete;
  StateStream &operator=(const StateStream &) = delete;

  std::vector<std::pair<int, std::string>> states() const;
  bool done() const;
  grpc::Status status() const;
  // The final status once the stream has ended within the timeout;
  // DEADLINE_EXCEEDED otherwise.
  grpc::Status end(milliseconds timeout) const;
  // Until the states hold `wanted` in this order (others may come between).
  bool wait_for(const std::vector<std::pair<int, std::string>> &wanted, milliseconds timeout) const;
  // "STATE:APP " for each state so far, for a failure's message.
  std::string text() const;

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<kiv_shell_ipc::AppStateResponse>> reader_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> states_;
  grpc::Status status_;
  bool done_ = false;
};

}  // namespace testservice
