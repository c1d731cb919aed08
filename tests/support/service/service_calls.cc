/*
 * Makes blocking calls to the shell service for a test and follows its state stream in the
 * background. Each call wrapper fills a request and hands it to Call with the matching stub
 * method; Call applies this thread's deadline and returns the status. Connect has to come first,
 * because the wrappers go through the stub it creates. StateStream collects states on its own
 * thread into a list guarded by a mutex, and its waiting methods test copies of that list through
 * eventually.
 */
#include "service_calls.h"

#include "../eventually.h"

namespace testservice {

using kiv_shell_ipc::KivShellManagerService;

namespace {
// Each thread has its own value, so SetDeadline on one thread leaves calls made on another at 10
// s.
thread_local milliseconds deadline = std::chrono::seconds(10);
}  // namespace

void ServiceCalls::Connect(const std::string &target) {
  // The channel connects lazily, so a target nobody listens on shows up in the status of a later
  // call, not here.
  stub_ = KivShellManagerService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

std::chrono::system_clock::time_point ServiceCalls::Deadline() { return std::chrono::system_clock::now() + deadline; }

void ServiceCalls::SetDeadline(milliseconds value) { deadline = value; }

grpc::Status ServiceCalls::Float(const std::string &app, int x, int y) {
  kiv_shell_ipc::FloatRequest r;
  r.set_app_id(app), r.set_x_pos(x), r.set_y_pos(y);
  return Call(&KivShellManagerService::Stub::SetAppFloat, r);
}

grpc::Status ServiceCalls::Fullscreen(const std::string &app) {
  kiv_shell_ipc::FullscreenRequest r;
  r.set_app_id(app);
  return Call(&KivShellManagerService::Stub::SetAppFullscreen, r);
}

grpc::Status ServiceCalls::Normal(const std::string &app) {
  kiv_shell_ipc::NormalRequest r;
  r.set_app_id(app);
  return Call(&KivShellManagerService::Stub::SetAppNormal, r);
}

grpc::Status ServiceCalls::OnOutput(const std::string &app, const std::string &output) {
  kiv_shell_ipc::AppOnOutputRequest r;
  r.set_app_id(app), r.set_output(output);
  return Call(&KivShellManagerService::Stub::SetAppOnOutput, r);
}

grpc::Status ServiceCalls::Position(const std::string &app, int x, int y) {
  kiv_shell_ipc::AppPositionRequest r;
  r.set_app_id(app), r.set_x(x), r.set_y(y);
  return Call(&KivShellManagerService::Stub::SetAppPosition, r);
}

grpc::Status ServiceCalls::Scale(const std::string &app, int width, int height) {
  kiv_shell_ipc::AppScaleRequest r;
  r.set_app_id(app), r.set_width(width), r.set_height(height);
  return Call(&KivShellManagerService::Stub::SetAppScale, r);
}

grpc::Status ServiceCalls::Activate(const std::string &app, const std::string &output) {
  kiv_shell_ipc::ActivateRequest r;
  r.set_app_id(app), r.set_output_name(output);
  return Call(&KivShellManagerService::Stub::ActivateApp, r);
}

grpc::Status ServiceCalls::Deactivate(const std::string &app) {
  kiv_shell_ipc::DeactivateRequest r;
  r.set_app_id(app);
  return Call(&KivShellManagerService::Stub::DeactivateApp, r);
}

grpc::Status ServiceCalls::Split(const std::string &app, int orientation) {
  kiv_shell_ipc::SplitRequest r;
  r.set_app_id(app), r.set_tile_orientation(orientation);
  return Call(&KivShellManagerService::Stub::SetAppSplit, r);
}

grpc::Status ServiceCalls::Outputs(std::vector<std::string> *names) {
  kiv_shell_ipc::ListOutputResponse response;
  grpc::Status status = Call(&KivShellManagerService::Stub::GetOutputs, kiv_shell_ipc::OutputRequest(), &response);
  // Cleared whatever the status, so names from an earlier call do not survive a failed one.
  names->clear();
  for (const auto &output : response.outputs()) names->push_back(output.name());
  return status;
}

// The thread starts in the body, when every member, including the mutex declared after it, is
// already constructed. The context gets no deadline, so the stream may stay open until the server
// ends it or the destructor cancels it.
StateStream::StateStream(KivShellManagerService::Stub *stub) {
  reader_ = stub->AppStatusState(&context_, kiv_shell_ipc::AppStateRequest());
  thread_ = std::thread([this] {
    kiv_shell_ipc::AppStateResponse response;
    while (reader_->Read(&response)) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back({response.state(), response.app_id()});
    }
    // Finish can block, so it runs before the lock is taken. Status and flag then change under one
    // lock: whoever sees done() true also gets the final status.
    grpc::Status status = reader_->Finish();
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    done_ = true;
  });
}

StateStream::~StateStream() {
  // Cancelling makes a pending Read return false, which lets the thread leave its loop; without it
  // the join could wait for as long as the server keeps the stream open.
  context_.TryCancel();
  thread_.join();
}

std::vector<std::pair<int, std::string>> StateStream::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

bool StateStream::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

// Reads as OK until the stream has ended, since that is the default status; check done() first or
// use end().
grpc::Status StateStream::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

grpc::Status StateStream::end(milliseconds timeout) const {
  if (!eventually([&] { return done(); }, timeout))
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "still open");
  return status();
}

bool StateStream::wait_for(const std::vector<std::pair<int, std::string>> &wanted, milliseconds timeout) const {
  return eventually(
      [&] {
        size_t i = 0;
        // One state advances the match by at most one. Wanting 1, 3 from states 1, 2, 3 of one app
        // moves i to 1, leaves it there, then moves it to 2. An entry wanted twice must therefore
        // arrive twice, and an empty list matches at once.
        for (const auto &state : states())
          if (i < wanted.size() && state == wanted[i]) i++;
        return i == wanted.size();
      },
      timeout);
}

std::string StateStream::text() const {
  std::string out;
  for (const auto &[state, app] : states()) out += std::to_string(state) + ":" + app + " ";
  return out;
}

}  // namespace testservice
