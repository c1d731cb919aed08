#include "shellclient/shell_client.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr const char kAddress[] = "127.0.0.1";
constexpr int kPort = 14005;

std::string default_target() { return std::string(kAddress) + ":" + std::to_string(kPort); }

}  // namespace

using kiv_shell_ipc::KivShellManagerService;

// The static string is built on the first call and lives until the program exits, so the pointer
// stays valid for the caller.
const char *ShellClient::DefaultTarget() {
  static const std::string target = default_target();
  return target.c_str();
}

ShellClient::ShellClient() : ShellClient(default_target()) {}

// Creating a channel does not connect it, so a client can be built while the server is down.
// Connecting begins with the first call or with GetState(true).
ShellClient::ShellClient(const std::string &target) {
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  channel_ = grpc::CreateChannel(target, credentials);
  stub_ = KivShellManagerService::NewStub(channel_);
  // The reader borrows the stub. The destructor's body deletes the reader before the members,
  // stub_ among them, are destroyed.
  reader_ = new Reader(stub_.get());
}

// Zero or a negative value means no deadline. A call already under way keeps the deadline it
// started with.
void ShellClient::set_timeout(std::chrono::milliseconds timeout) { timeout_ms_ = timeout.count(); }

std::chrono::milliseconds ShellClient::timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }

// One unary call: no metadata, not wait-for-ready, the client's timeout if any.
template <typename Request, typename Response, typename Method>
bool ShellClient::Call(Method method, const Request &request, Response *response, grpc::Status *status) {
  // gRPC allows a context to serve one call only, so it is made anew here.
  grpc::ClientContext context;
  // Read once, so that the range test and the sum use the same value even if set_timeout runs
  // meanwhile. A value of 5000 gives a deadline five seconds ahead; 2^40 ms, almost 35 years, and
  // anything above it sets none.
  int64_t timeout_ms = timeout_ms_.load();
  // Beyond some thirty years is for ever, and the sum below cannot overflow.
  if (timeout_ms > 0 && timeout_ms < (int64_t{1} << 40)) context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));
  grpc::Status result = (stub_.get()->*method)(&context, request, response);
  // Taken before the move below, after which result no longer holds the outcome.
  bool ok = result.ok();
  if (status) *status = std::move(result);
  return ok;
}

// The reader ends a stream it still runs before it goes.
ShellClient::~ShellClient() { delete reader_; }

void ShellClient::AppStatusState(AppStateCallback callback, void *user_data) {
  if (!reader_->Start(callback, user_data))
    fprintf(stderr, "AppStatusState() already started; a client serves one stream\n");
}

grpc::Status ShellClient::AwaitAppStatusState() { return reader_->Await(); }

// True means that the call itself succeeded; the content of the response is not looked at, and the
// other commands that return a bool do the same. On false the reason is in status, if the caller
// passed one.
bool ShellClient::ActivateApp(const std::string &app_id, const std::string &output_name, grpc::Status *status) {
  kiv_shell_ipc::ActivateRequest request;
  request.set_app_id(app_id);
  request.set_output_name(output_name);
  kiv_shell_ipc::ActivateResponse response;
  return Call(&KivShellManagerService::Stub::ActivateApp, request, &response, status);
}

bool ShellClient::DeactivateApp(const std::string &app_id, grpc::Status *status) {
  kiv_shell_ipc::DeactivateRequest request;
  request.set_app_id(app_id);
  kiv_shell_ipc::DeactivateResponse response;
  return Call(&KivShellManagerService::Stub::DeactivateApp, request, &response, status);
}

// The coordinates go into the request as given, with no range check on this side.
bool ShellClient::SetAppFloat(const std::string &app_id, int x, int y, grpc::Status *status) {
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id(app_id);
  request.set_x_pos(x);
  request.set_y_pos(y);
  kiv_shell_ipc::FloatResponse response;
  return Call(&KivShellManagerService::Stub::SetAppFloat, request, &response, status);
}

bool ShellClient::SetAppFullscreen(const std::string &app_id, grpc::Status *status) {
  kiv_shell_ipc::FullscreenRequest request;
  request.set_app_id(app_id);
  kiv_shell_ipc::FullscreenResponse response;
  return Call(&KivShellManagerService::Stub::SetAppFullscreen, request, &response, status);
}

bool ShellClient::SetAppNormal(const std::string &app_id, grpc::Status *status) {
  kiv_shell_ipc::NormalRequest request;
  request.set_app_id(app_id);
  kiv_shell_ipc::NormalResponse response;
  return Call(&KivShellManagerService::Stub::SetAppNormal, request, &response, status);
}

bool ShellClient::SetAppOnOutput(const std::string &app_id, const std::string &output, grpc::Status *status) {
  kiv_shell_ipc::AppOnOutputRequest request;
  request.set_app_id(app_id);
  request.set_output(output);
  kiv_shell_ipc::AppOnOutputResponse response;
  return Call(&KivShellManagerService::Stub::SetAppOnOutput, request, &response, status);
}

bool ShellClient::SetAppPosition(const std::string &app_id, int x, int y, grpc::Status *status) {
  kiv_shell_ipc::AppPositionRequest request;
  request.set_app_id(app_id);
  request.set_x(x);
  request.set_y(y);
  kiv_shell_ipc::AppPositionResponse response;
  return Call(&KivShellManagerService::Stub::SetAppPosition, request, &response, status);
}

// Zero or negative sizes are not rejected here but sent like any other.
bool ShellClient::SetAppScale(const std::string &app_id, int width, int height, grpc::Status *status) {
  kiv_shell_ipc::AppScaleRequest request;
  request.set_app_id(app_id);
  request.set_width(width);
  request.set_height(height);
  kiv_shell_ipc::AppScaleResponse response;
  return Call(&KivShellManagerService::Stub::SetAppScale, request, &response, status);
}

// An empty list can mean no outputs or a failed call; only status tells the two apart.
std::vector<std::string> ShellClient::GetOutputs(grpc::Status *status) {
  std::vector<std::string> names;
  kiv_shell_ipc::OutputRequest request;
  kiv_shell_ipc::ListOutputResponse response;
  if (!Call(&KivShellManagerService::Stub::GetOutputs, request, &response, status)) return names;
  for (const kiv_shell_ipc::OutputResponse &output : response.outputs()) names.push_back(output.name());
  return names;
}

// Looks once more than it sleeps: a count of 3 gives up to four looks with three half-second
// pauses, about 1.5 seconds. A count of zero or less looks once. The caller is not told whether
// the channel became ready.
void ShellClient::WaitForChannelReady(int count) {
  for (int i = 0;;) {
    // The true argument asks an idle channel to start connecting; otherwise it could stay idle
    // through all the looks.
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

bool ShellClient::WaitUntilChannelReady(std::chrono::milliseconds timeout, grpc_connectivity_state *state) {
  // Fixed once before the loop, so a channel that keeps changing state cannot stretch the wait
  // beyond the timeout.
  auto deadline = std::chrono::system_clock::now() + timeout;
  grpc_connectivity_state now = channel_->GetState(true);
  // A failed attempt leaves the channel in TRANSIENT_FAILURE, from which it
  // retries by itself; each change wakes us to look again.
  while (now != GRPC_CHANNEL_READY && channel_->WaitForStateChange(now, deadline)) now = channel_->GetState(true);
  // After a timeout this is the state last read, for example TRANSIENT_FAILURE when the server
  // could not be reached.
  if (state) *state = now;
  return now == GRPC_CHANNEL_READY;
}
