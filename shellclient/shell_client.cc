#include "shell_client.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr const char kAddress[] = "127.0.0.1";
constexpr int kPort = 14005;

std::string default_target() { return std::string(kAddress) + ":" + std::to_string(kPort); }

// One unary call with default settings: no deadline, no metadata, not wait-for-ready.
template <typename Request, typename Response, typename Method>
bool call(kiv_shell_ipc::KivShellManagerService::Stub *stub, Method method, const Request &request) {
  grpc::ClientContext context;
  Response response;
  grpc::Status status = (stub->*method)(&context, request, &response);
  return status.ok();
}

}  // namespace

using kiv_shell_ipc::KivShellManagerService;

const char *ShellClient::DefaultTarget() {
  static const std::string target = default_target();
  return target.c_str();
}

ShellClient::ShellClient() : ShellClient(default_target()) {}

ShellClient::ShellClient(const std::string &target) {
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  channel_ = grpc::CreateChannel(target, credentials);
  stub_ = KivShellManagerService::NewStub(channel_);
  reader_ = new Reader(stub_.get());
}

ShellClient::~ShellClient() {
  // A running stream still uses the reader: cancel it and wait for its end.
  bool started;
  {
    std::lock_guard<std::mutex> lock(reader_->mutex_);
    started = reader_->started_;
  }
  if (started) {
    reader_->context_.TryCancel();
    std::unique_lock<std::mutex> lock(reader_->mutex_);
    reader_->cond_.wait(lock, [this] { return reader_->done_; });
  }
  delete reader_;
}

bool ShellClient::ActivateApp(const std::string &app_id, const std::string &output_name) {
  kiv_shell_ipc::ActivateRequest request;
  request.set_app_id(app_id);
  request.set_output_name(output_name);
  return call<kiv_shell_ipc::ActivateRequest, kiv_shell_ipc::ActivateResponse>(
      stub_.get(), &KivShellManagerService::Stub::ActivateApp, request);
}

bool ShellClient::DeactivateApp(const std::string &app_id) {
  kiv_shell_ipc::DeactivateRequest request;
  request.set_app_id(app_id);
  return call<kiv_shell_ipc::DeactivateRequest, kiv_shell_ipc::DeactivateResponse>(
      stub_.get(), &KivShellManagerService::Stub::DeactivateApp, request);
}

bool ShellClient::SetAppFloat(const std::string &app_id, int x, int y) {
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id(app_id);
  request.set_x_pos(x);
  request.set_y_pos(y);
  return call<kiv_shell_ipc::FloatRequest, kiv_shell_ipc::FloatResponse>(
      stub_.get(), &KivShellManagerService::Stub::SetAppFloat, request);
}

bool ShellClient::SetAppFullscreen(const std::string &app_id) {
  kiv_shell_ipc::FullscreenRequest request;
  request.set_app_id(app_id);
  return call<kiv_shell_ipc::FullscreenRequest, kiv_shell_ipc::FullscreenResponse>(
      stub_.get(), &KivShellManagerService::Stub::SetAppFullscreen, request);
}

bool ShellClient::SetAppNormal(const std::string &app_id) {
  kiv_shell_ipc::NormalRequest request;
  request.set_app_id(app_id);
  return call<kiv_shell_ipc::NormalRequest, kiv_shell_ipc::NormalResponse>(
      stub_.get(), &KivShellManagerService::Stub::SetAppNormal, request);
}

bool ShellClient::SetAppOnOutput(const std::string &app_id, const std::string &output) {
  kiv_shell_ipc::AppOnOutputRequest request;
  request.set_app_id(app_id);
  request.set_output(output);
  return call<kiv_shell_ipc::AppOnOutputRequest, kiv_shell_ipc::AppOnOutputResponse>(
      stub_.get(), &KivShellManagerService::Stub::SetAppOnOutput, request);
}

bool ShellClient::SetAppPosition(const std::string &app_id, int x, int y) {
  kiv_shell_ipc::AppPositionRequest request;
  request.set_app_id(app_id);
  request.set_x(x);
  request.set_y(y);
  return call<kiv_shell_ipc::AppPositionRequest, kiv_shell_ipc::AppPositionResponse>(
      stub_.get(), &KivShellManagerService::Stub::SetAppPosition, request);
}

bool ShellClient::SetAppScale(const std::string &app_id, int width, int height) {
  kiv_shell_ipc::AppScaleRequest request;
  request.set_app_id(app_id);
  request.set_width(width);
  request.set_height(height);
  return call<kiv_shell_ipc::AppScaleRequest, kiv_shell_ipc::AppScaleResponse>(
      stub_.get(), &KivShellManagerService::Stub::SetAppScale, request);
}

std::vector<std::string> ShellClient::GetOutputs() {
  grpc::ClientContext context;
  std::vector<std::string> names;
  kiv_shell_ipc::OutputRequest request;
  kiv_shell_ipc::ListOutputResponse response;
  grpc::Status status = stub_->GetOutputs(&context, request, &response);
  if (!status.ok()) return names;
  for (const kiv_shell_ipc::OutputResponse &output : response.outputs()) names.push_back(output.name());
  return names;
}

void ShellClient::WaitForChannelReady(int count) {
  for (int i = 0;;) {
    grpc_connectivity_state state = channel_->GetState(true);
    if (state == GRPC_CHANNEL_READY) return;
    if (i >= count) return;
    ++i;
    fprintf(stderr, "waiting for channel state to be ready, current state %d", static_cast<int>(state));
    // One sleep; a signal that cuts it short is not resumed.
    struct timespec delay = {0, 500 * 1000 * 1000};
    nanosleep(&delay, nullptr);
  }
}
