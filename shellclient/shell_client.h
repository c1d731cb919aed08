#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kiv_shell.grpc.pb.h"
#include "reader.h"

// Blocking client of the compositor's window-management service.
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

  bool ActivateApp(const std::string &app_id, const std::string &output_name);
  bool DeactivateApp(const std::string &app_id);
  bool SetAppFloat(const std::string &app_id, int x, int y);
  bool SetAppFullscreen(const std::string &app_id);
  bool SetAppNormal(const std::string &app_id);
  bool SetAppOnOutput(const std::string &app_id, const std::string &output);
  bool SetAppPosition(const std::string &app_id, int x, int y);
  bool SetAppScale(const std::string &app_id, int width, int height);
  std::vector<std::string> GetOutputs();
  void WaitForChannelReady(int count);

  // Starts the app-state stream. A client serves one stream: a second start
  // is refused with a line on standard error and leaves the first untouched.
  void AppStatusState(AppStateCallback callback, void *user_data);
  // Blocks until the stream started by AppStatusState has ended.
  grpc::Status AwaitAppStatusState();

 private:
  Reader *reader_;
  std::unique_ptr<kiv_shell_ipc::KivShellManagerService::Stub> stub_;
  std::shared_ptr<grpc::Channel> channel_;
};
