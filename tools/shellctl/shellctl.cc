// shellctl: one command-line call of the compositor's window-management service.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "command_line.h"
#include "kiv_shell.grpc.pb.h"
#include "shell_client.h"

using kiv_shell_ipc::KivShellManagerService;
using shellctl::escape_line;
using shellctl::Invocation;

namespace {

const char *code_name(grpc::StatusCode code) {
  static const char *const names[] = {"OK",
                                      "CANCELLED",
                                      "UNKNOWN",
                                      "INVALID_ARGUMENT",
                                      "DEADLINE_EXCEEDED",
                                      "NOT_FOUND",
                                      "ALREADY_EXISTS",
                                      "PERMISSION_DENIED",
                                      "RESOURCE_EXHAUSTED",
                                      "FAILED_PRECONDITION",
                                      "ABORTED",
                                      "OUT_OF_RANGE",
                                      "UNIMPLEMENTED",
                                      "INTERNAL",
                                      "UNAVAILABLE",
                                      "DATA_LOSS",
                                      "UNAUTHENTICATED"};
  int n = static_cast<int>(code);
  return n >= 0 && n < static_cast<int>(sizeof names / sizeof names[0]) ? names[n] : "UNKNOWN_CODE";
}

const char *state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// The server's message is outside text: it is escaped before it reaches a terminal.
int report(const char *rpc, const grpc::Status &status) {
  if (status.ok()) return 0;
  fprintf(stderr, "shellctl: %s failed: %s (%d): %s\n", rpc, code_name(status.error_code()),
          static_cast<int>(status.error_code()), escape_line(status.error_message()).c_str());
  return 1;
}

// The unary calls go through the generated stub because ShellClient's
// operations return only a bool, and shellctl has to say why a call failed.
class Session {
 public:
  Session(const std::string &target, int timeout_seconds)
      : target_(target),
        timeout_seconds_(timeout_seconds),
        channel_(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())),
        stub_(KivShellManagerService::NewStub(channel_)) {}

  template <typename Request, typename Response, typename Method>
  int call(const char *rpc, Method method, const Request &request, Response *response) {
    grpc::ClientContext context;
    if (timeout_seconds_ > 0)
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_seconds_));
    return report(rpc, (stub_.get()->*method)(&context, request, response));
  }

  template <typename Request, typename Response, typename Method>
  int call(const char *rpc, Method method, const Request &request) {
    Response response;
    return call(rpc, method, request, &response);
  }

  int wait_ready(int32_t count) {
    auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(500LL * count);
    grpc_connectivity_state state = channel_->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (!channel_->WaitForStateChange(state, deadline)) break;
      state = channel_->GetState(true);
    }
    if (state == GRPC_CHANNEL_READY) return 0;
    fprintf(stderr, "shellctl: %s is not ready after %.1f s (channel state %s)\n", escape_line(target_).c_str(),
            count * 0.5, state_name(state));
    return 1;
  }

 private:
  std::string target_;
  int timeout_seconds_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<KivShellManagerService::Stub> stub_;
};

void print_state(kiv_shell_ipc::AppStateResponse response, void *) {
  std::string line = escape_line(response.app_id()) + " " + std::to_string(response.state()) + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

int watch(const std::string &target) {
  // The stream reader lives in ShellClient; the default constructor is the fixed endpoint.
  std::unique_ptr<ShellClient> client = target.empty() ? std::make_unique<ShellClient>()
                                                       : std::make_unique<ShellClient>(target);
  client->AppStatusState(print_state, nullptr);
  grpc::Status status = client->AwaitAppStatusState();
  if (!status.ok()) return report("AppStatusState", status);
  fprintf(stderr, "shellctl: stream ended: OK\n");
  return 0;
}

int run(const Invocation &inv, const std::vector<int32_t> &n) {
  const std::string target = inv.target.empty() ? ShellClient::DefaultTarget() : inv.target;
  const std::string name = inv.command->name;
  const std::vector<std::string> &op = inv.operands;
  if (name == "watch") return watch(inv.target);

  Session session(target, inv.timeout_seconds);
  using Stub = KivShellManagerService::Stub;
  namespace pb = kiv_shell_ipc;
  if (name == "activate") {
    pb::ActivateRequest request;
    request.set_app_id(op[0]);
    request.set_output_name(op[1]);
    return session.call<pb::ActivateRequest, pb::ActivateResponse>("ActivateApp", &Stub::ActivateApp, request);
  }
  if (name == "deactivate") {
    pb::DeactivateRequest request;
    request.set_app_id(op[0]);
    return session.call<pb::DeactivateRequest, pb::DeactivateResponse>("DeactivateApp", &Stub::DeactivateApp,
                                                                        request);
  }
  if (name == "float") {
    pb::FloatRequest request;
    request.set_app_id(op[0]);
    request.set_x_pos(n[0]);
    request.set_y_pos(n[1]);
    return session.call<pb::FloatRequest, pb::FloatResponse>("SetAppFloat", &Stub::SetAppFloat, request);
  }
  if (name == "fullscreen") {
    pb::FullscreenRequest request;
    request.set_app_id(op[0]);
    return session.call<pb::FullscreenRequest, pb::FullscreenResponse>("SetAppFullscreen",
                                                                        &Stub::SetAppFullscreen, request);
  }
  if (name == "normal") {
    pb::NormalRequest request;
    request.set_app_id(op[0]);
    return session.call<pb::NormalRequest, pb::NormalResponse>("SetAppNormal", &Stub::SetAppNormal, request);
  }
  if (name == "on-output") {
    pb::AppOnOutputRequest request;
    request.set_app_id(op[0]);
    request.set_output(op[1]);
    return session.call<pb::AppOnOutputRequest, pb::AppOnOutputResponse>("SetAppOnOutput", &Stub::SetAppOnOutput,
                                                                          request);
  }
  if (name == "position") {
    pb::AppPositionRequest request;
    request.set_app_id(op[0]);
    request.set_x(n[0]);
    request.set_y(n[1]);
    return session.call<pb::AppPositionRequest, pb::AppPositionResponse>("SetAppPosition", &Stub::SetAppPosition,
                                                                          request);
  }
  if (name == "scale") {
    pb::AppScaleRequest request;
    request.set_app_id(op[0]);
    request.set_width(n[0]);
    request.set_height(n[1]);
    return session.call<pb::AppScaleRequest, pb::AppScaleResponse>("SetAppScale", &Stub::SetAppScale, request);
  }
  if (name == "outputs") {
    pb::OutputRequest request;
    pb::ListOutputResponse response;
    int rc = session.call("GetOutputs", &Stub::GetOutputs, request, &response);
    if (rc != 0) return rc;
    for (const pb::OutputResponse &output : response.outputs()) printf("%s\n", escape_line(output.name()).c_str());
    return 0;
  }
  if (name == "wait-ready") return session.wait_ready(n.empty() ? 10 : n[0]);
  fprintf(stderr, "shellctl: command '%s' has no implementation\n", name.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Invocation inv = shellctl::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (inv.kind == Invocation::Kind::kHelp) {
    fputs(inv.help.c_str(), stdout);
    return 0;
  }
  std::vector<int32_t> numbers;
  std::string error = inv.error;
  if (inv.kind == Invocation::Kind::kError || !shellctl::check_operands(inv, &numbers, &error)) {
    std::string more = inv.command ? std::string("shellctl help ") + inv.command->name : "shellctl --help";
    fprintf(stderr, "shellctl: %s\n%sTry '%s' for more information.\n", error.c_str(),
            shellctl::usage_line(inv.command).c_str(), more.c_str());
    return 2;
  }
  return run(inv, numbers);
}
