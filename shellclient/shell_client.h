#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kiv_shell.grpc.pb.h"
#include "reader.h"

namespace shellclient {

// How long lensframe and tilewright let their placement request take before
// they show their window anyway. A compositor answers in milliseconds; two
// seconds covers one busy with its own start-up, and a window that late is
// still a window, where one that waits for a stuck server never appears.
constexpr std::chrono::milliseconds kPlacementTimeout{2000};

}  // namespace shellclient

// Blocking client of the compositor's window-management service.
//
// Each request operation returns true when the server answered OK. To learn
// why a call failed, pass a status to be filled in (it is filled on success
// too). Calls wait for the answer without limit unless the client is given a
// timeout, which then bounds every later unary call on its own.
//
//   #include <shellclient/shell_client.h>
//   #include <shellclient/text.h>
//
//   ShellClient client;                                   // 127.0.0.1:14005
//   client.set_timeout(std::chrono::seconds(2));
//   grpc::Status status;
//   if (!client.SetAppFloat("my-app", 30, 400, &status))
//     fprintf(stderr, "SetAppFloat failed: %s\n", shellclient::DescribeStatus(status).c_str());
//   // SetAppFloat failed: DEADLINE_EXCEEDED (4): Deadline Exceeded
class ShellClient {
 public:
  // The compositor's fixed endpoint; contacts nothing until the first call.
  ShellClient();
  // Another target, such as "127.0.0.1:50051" or "unix:/path".
  explicit ShellClient(const std::string &target);
  ~ShellClient();

  ShellClient(const ShellClient &) = delete;
  ShellClient &operator=(const ShellClient &) = delete;

  static const char *DefaultTarget();

  // Time limit of each later unary call; zero or less (the default) waits
  // for ever. A call that runs out ends with DEADLINE_EXCEEDED.
  void set_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout() const;

  bool ActivateApp(const std::string &app_id, const std::string &output_name, grpc::Status *status = nullptr);
  bool DeactivateApp(const std::string &app_id, grpc::Status *status = nullptr);
  bool SetAppFloat(const std::string &app_id, int x, int y, grpc::Status *status = nullptr);
  bool SetAppFullscreen(const std::string &app_id, grpc::Status *status = nullptr);
  bool SetAppNormal(const std::string &app_id, grpc::Status *status = nullptr);
  bool SetAppOnOutput(const std::string &app_id, const std::string &output, grpc::Status *status = nullptr);
  bool SetAppPosition(const std::string &app_id, int x, int y, grpc::Status *status = nullptr);
  bool SetAppScale(const std::string &app_id, int width, int height, grpc::Status *status = nullptr);
  // Empty both when the server lists no outputs and when the call failed;
  // the status tells the two apart.
  std::vector<std::string> GetOutputs(grpc::Status *status = nullptr);

  // Polls the channel up to count times, 500 ms apart, printing each state.
  void WaitForChannelReady(int count);
  // Waits quietly until the channel is ready or `timeout` has passed; true
  // when it is ready. `state` receives the last state seen.
  bool WaitUntilChannelReady(std::chrono::milliseconds timeout, grpc_connectivity_state *state = nullptr);

  // Starts the app-state stream. A client serves one stream: a second start
  // is refused with a line on standard error and leaves the first untouched.
  // The stream has no time limit.
  void AppStatusState(AppStateCallback callback, void *user_data);
  // Blocks until the stream started by AppStatusState has ended and returns
  // its final status; every waiter wakes. Without a started stream it
  // returns FAILED_PRECONDITION at once.
  grpc::Status AwaitAppStatusState();

 private:
  template <typename Request, typename Response, typename Method>
  bool Call(Method method, const Request &request, Response *response, grpc::Status *status);

  Reader *reader_;
  std::unique_ptr<kiv_shell_ipc::KivShellManagerService::Stub> stub_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<int64_t> timeout_ms_{0};
};
