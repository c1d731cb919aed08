/*
 * Runs a gRPC server inside the test process that takes every RPC as raw bytes, so malformed and
 * unknown requests can be recorded too. Each incoming RPC gets a Call, which reads one message and
 * then, on a separate thread, records it, looks up its handler in the rpcs() table, runs the
 * backend and sends the answer. Impl tracks live calls and running threads under its mutex, and
 * Stop waits for both to drain before it drops the server. The request record has its own mutex,
 * so tests can read it while calls are in progress.
 */
#include "fake_shell_server.h"

#include <map>
#include <set>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "kiv_shell.pb.h"
#include "shellserver/call_state.h"

namespace fakeshell {

using shellserver::CallState;
using shellserver::Caller;
using Message = google::protobuf::Message;
namespace pb = kiv_shell_ipc;

std::string Request::Line() const {
  // A null message means the bytes did not parse, so only their number is shown; a decoded message
  // with no fields to print gives the bare name.
  if (!message) return name + " <" + std::to_string(raw.size()) + " bytes that do not decode>";
  std::string fields = message->ShortDebugString();
  return fields.empty() ? name : name + " " + fields;
}

namespace {

// The decoded request handed to the backend; what it answers, as bytes.
using Dispatch = std::function<grpc::Status(shellserver::Backend &, const Caller &, const Message &,
                                            shellserver::StateWriter &, std::string *response)>;

// make and dispatch must name the same request type, because dispatch casts the message to it
// without a check.
struct Rpc {
  std::shared_ptr<Message> (*make)();
  Dispatch dispatch;
};

template <typename T>
std::shared_ptr<Message> make() { return std::make_shared<T>(); }

// The backend method is a template argument, so the lambda captures nothing. It leaves the
// response string empty, which is the encoding of a message with no fields set.
template <typename T, grpc::Status (shellserver::Backend::*method)(const Caller &, const T &)>
Rpc unary() {
  return {make<T>, [](shellserver::Backend &backend, const Caller &caller, const Message &request,
                      shellserver::StateWriter &, std::string *) {
            return (backend.*method)(caller, static_cast<const T &>(request));
          }};
}

const std::map<std::string, Rpc> &rpcs() {
  using B = shellserver::Backend;
  // Built on first use and not changed afterwards, so a Call can keep a pointer to its entry.
  static const std::map<std::string, Rpc> table = {
      {"ActivateApp", unary<pb::ActivateRequest, &B::ActivateApp>()},
      {"DeactivateApp", unary<pb::DeactivateRequest, &B::DeactivateApp>()},
      {"SetAppSplit", unary<pb::SplitRequest, &B::SetAppSplit>()},
      {"SetAppFloat", unary<pb::FloatRequest, &B::SetAppFloat>()},
      {"SetAppFullscreen", unary<pb::FullscreenRequest, &B::SetAppFullscreen>()},
      {"SetAppNormal", unary<pb::NormalRequest, &B::SetAppNormal>()},
      {"SetAppOnOutput", unary<pb::AppOnOutputRequest, &B::SetAppOnOutput>()},
      {"SetAppPosition", unary<pb::AppPositionRequest, &B::SetAppPosition>()},
      {"SetAppScale", unary<pb::AppScaleRequest, &B::SetAppScale>()},
      {"GetOutputs",
       {make<pb::OutputRequest>,
        [](B &backend, const Caller &caller, const Message &request, shellserver::StateWriter &,
           std::string *response) {
          std::vector<std::string> names;
          grpc::Status status = backend.GetOutputs(caller, static_cast<const pb::OutputRequest &>(request), &names);
          pb::ListOutputResponse list;
          for (const std::string &name : names) list.add_outputs()->set_name(name);
          *response = list.SerializeAsString();
          // The list is encoded even when the status is an error; Serve then sends the status
          // alone.
          return status;
        }}},
      {"AppStatusState",
       {make<pb::AppStateRequest>, [](B &backend, const Caller &caller, const Message &request,
                                      shellserver::StateWriter &writer, std::string *) {
          // Answers go out through the writer while the method runs, so the response string is not
          // used.
          return backend.AppStatusState(caller, static_cast<const pb::AppStateRequest &>(request), writer);
        }}},
  };
  return table;
}

grpc::ByteBuffer to_buffer(const std::string &bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_string(const grpc::ByteBuffer &buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  // A message may arrive in several slices. Appending by size keeps zero bytes inside the data.
  for (const grpc::Slice &slice : slices) bytes.append(reinterpret_cast<const char *>(slice.begin()), slice.size());
  return bytes;
}

}  // namespace

class Call;

// Every RPC is served as a generic bidi call over raw bytes, so that a request
// that does not decode is still recorded as it came; the backend's method
// then runs on a thread of its own.
struct FakeShellServer::Impl : grpc::CallbackGenericService, std::enable_shared_from_this<FakeShellServer::Impl> {
  grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *context) override;

  // Plain pointer back to the owner. It stays valid for the serving threads because the owner's
  // destructor runs Stop, which waits for them.
  FakeShellServer *fake;
  std::string address, bound_address, error;
  int port = 0;
  // Set only while serving; Start, Stop and address() take it as the sign of a running server.
  std::unique_ptr<grpc::Server> server;

  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  std::set<Call *> calls;  // alive until OnDone
  size_t running = 0;      // threads running a backend method
  bool stopping = false;
};

// Owns itself: CreateReactor allocates it and OnDone deletes it. The constructor starts the read,
// OnReadDone starts the thread, and Serve ends the call with exactly one finishing operation.
class Call : public grpc::ServerGenericBidiReactor, public shellserver::StateWriter {
 public:
  Call(FakeShellServer::Impl *server, grpc::GenericCallbackServerContext *context) : server_(server) {
    request_.method = context->method();
    // Takes what follows the last slash, so "/kiv_shell_ipc.KivShellManagerService/SetAppFloat"
    // gives "SetAppFloat". With no slash, npos + 1 wraps to 0 and the whole string is kept.
    request_.name = request_.method.substr(request_.method.rfind('/') + 1);
    auto rpc = rpcs().find(request_.name);
    // Both the service prefix and the short name must match; a SetAppFloat of some other service
    // is treated as unknown.
    if (request_.method.rfind("/kiv_shell_ipc.KivShellManagerService/", 0) == 0 && rpc != rpcs().end())
      rpc_ = &rpc->second;
    request_.deadline = context->deadline();
    for (const auto &[key, value] : context->client_metadata())
      request_.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    caller_.peer = context->peer();
    shellserver::ParsePeer(caller_.peer, &caller_.host, &caller_.port);
    caller_.deadline = request_.deadline;
    caller_.metadata = request_.metadata;
    {
      // Reading the flag and joining the set happen under one lock. Either Stop finds this call in
      // the set, or the call's state is created with stopping already true.
      std::lock_guard<std::mutex> lock(server_->mutex);
      caller_.state = std::make_shared<CallState>(server_->stopping);
      server_->calls.insert(this);
    }
    // Comes last, since OnReadDone may run on another thread as soon as the read is started.
    StartRead(&in_);
  }

  const std::shared_ptr<CallState> &state() const { return caller_.state; }

  void OnReadDone(bool ok) override {
    // No message came, so nothing is recorded and no thread is started.
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request received"));
      return;
    }
    request_.raw = to_string(in_);
    if (rpc_) {
      std::shared_ptr<Message> message = rpc_->make();
      if (message->ParseFromString(request_.raw)) request_.message = message;
    }
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      // Counted before the thread exists, so Stop cannot see zero while one is about to start.
      server_->running++;
    }
    // The backend may block for a long time, which a gRPC callback must not do. The thread holds
    // the Impl by shared pointer because this object may be deleted once Serve has finished the
    // call.
    std::thread([this, server = server_->shared_from_this()] {
      Serve();
      std::lock_guard<std::mutex> lock(server->mutex);
      server->running--;
      server->changed.notify_all();
    }).detach();
  }

  // Blocks until gRPC has taken or refused the message, which also keeps out_ unchanged while it
  // is being sent.
  bool Write(int state, const std::string &app_id) override {
    pb::AppStateResponse message;
    message.set_state(state);
    message.set_app_id(app_id);
    std::unique_lock<std::mutex> lock(write_mutex_);
    // gRPC takes one write at a time; writers on other threads wait their turn.
    write_done_.wait(lock, [this] { return !writing_; });
    // A failure is permanent: later writes return false without starting anything.
    if (write_failed_) return false;
    out_ = to_buffer(message.SerializeAsString());
    writing_ = true;
    StartWrite(&out_);
    write_done_.wait(lock, [this] { return !writing_; });
    return !write_failed_;
  }

  void OnWriteDone(bool ok) override {
    // A write fails only on a call that is over; say so before the writer hears.
    if (!ok) caller_.state->End(CallState::Why::kCancelled);
    std::lock_guard<std::mutex> lock(write_mutex_);
    writing_ = false;
    if (!ok) write_failed_ = true;
    write_done_.notify_all();
  }

  // Only marks the state as over; Finish is still left to OnReadDone or Serve.
  void OnCancel() override { caller_.state->End(CallState::Why::kCancelled); }

  void OnDone() override {
    caller_.state->End(CallState::Why::kDone);
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      // Must come before the delete, because Stop follows the pointers in this set under the same
      // lock.
      server_->calls.erase(this);
      server_->changed.notify_all();
    }
    delete this;
  }

 private:
  // Nothing of this object may be touched after Finish, since OnDone deletes it.
  void Serve() {
    // Recording comes before the checks, so rejected requests are kept as well, and the listener
    // has returned before the backend sees the request.
    server_->fake->Record(request_);
    if (!rpc_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + request_.method));
      return;
    }
    if (!request_.message) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the " + request_.name + " request does not parse"));
      return;
    }
    std::string response;
    shellserver::Request seen;
    seen.method = request_.method;
    seen.name = request_.name;
    // A borrowed pointer; request_ keeps the message alive until the call is finished.
    seen.message = request_.message.get();
    seen.deadline = request_.deadline;
    seen.metadata = request_.metadata;
    shellserver::Backend &backend = server_->fake->backend_;
    backend.Received(caller_, seen);
    grpc::Status status = rpc_->dispatch(backend, caller_, *request_.message, *this, &response);
    // An error carries no message, and a stream has already sent its messages through Write, so
    // both need only the status.
    if (!status.ok() || request_.name == "AppStatusState") {
      Finish(status);
      return;
    }
    // Held in a member because the write goes on after Serve returns.
    last_ = to_buffer(response);
    StartWriteAndFinish(&last_, grpc::WriteOptions(), status);
  }

  FakeShellServer::Impl *server_;
  Request request_;
  Caller caller_;
  const Rpc *rpc_ = nullptr;  // null for a method outside the service
  grpc::ByteBuffer in_, last_;

  std::mutex write_mutex_;
  std::condition_variable write_done_;
  grpc::ByteBuffer out_;
  bool writing_ = false;
  bool write_failed_ = false;
};

grpc::ServerGenericBidiReactor *FakeShellServer::Impl::CreateReactor(grpc::GenericCallbackServerContext *context) {
  return new Call(this, context);
}

FakeShellServer::FakeShellServer(std::string address) : impl_(std::make_shared<Impl>()) {
  impl_->fake = this;
  impl_->address = std::move(address);
}

FakeShellServer::~FakeShellServer() { Stop(); }

bool FakeShellServer::Start() {
  if (impl_->server) return true;
  impl_->error.clear();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = false;
  }
  grpc::ServerBuilder builder;
  // With port sharing on, a second server could bind a port already in use; turning it off makes
  // that bind fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(impl_->address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(impl_.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  bool unix_socket = impl_->address.rfind("unix:", 0) == 0;
  // For TCP, a port still at 0 means the bind failed. Unix sockets have no port to judge by.
  if (!server || (!unix_socket && port == 0)) {
    if (server) server->Shutdown();
    impl_->error = "cannot listen on " + impl_->address + ": " + shellserver::ListenFailure(impl_->address);
    return false;
  }
  impl_->server = std::move(server);
  impl_->port = unix_socket ? 0 : port;
  impl_->bound_address =
      unix_socket ? impl_->address : impl_->address.substr(0, impl_->address.rfind(':') + 1) + std::to_string(port);
  return true;
}

void FakeShellServer::Stop() {
  if (!impl_->server) return;
  std::vector<std::shared_ptr<CallState>> ending;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    // Copies the shared states, not the calls, since a Call may delete itself as soon as the lock
    // is released.
    for (Call *call : impl_->calls) ending.push_back(call->state());
  }
  // Runs before Shutdown, so backend methods that watch the state can return by themselves; calls
  // still open after 250 ms are cancelled by gRPC.
  for (auto &state : ending) state->End(CallState::Why::kStopping);
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  impl_->server->Wait();
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The detached threads are unknown to gRPC, so Wait does not cover them. They use the owner
    // and its backend, which must not go away before the count reaches zero.
    impl_->changed.wait(lock, [this] { return impl_->calls.empty() && impl_->running == 0; });
  }
  impl_->server.reset();
}

const std::string &FakeShellServer::error() const { return impl_->error; }

std::string FakeShellServer::address() const { return impl_->server ? impl_->bound_address : impl_->address; }

int FakeShellServer::port() const { return impl_->port; }

void FakeShellServer::Record(const Request &request) {
  // Held through both recording and the listener call, which gives the listener the recorded
  // order. The listener must not call OnRequest, which takes this same mutex.
  std::lock_guard<std::mutex> order(listener_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++request_count_;
    if (record_limit_ > 0) {
      // With a limit of 2, a third request drops the first and the count still becomes 3. A limit
      // of 0 stores nothing but counts everything.
      if (requests_.size() >= record_limit_) requests_.pop_front();
      requests_.push_back(request);
    }
    recorded_.notify_all();
  }
  // The record's mutex is released by now, so the listener may call Requests() or RequestCount().
  if (listener_) listener_(request);
}

std::vector<Request> FakeShellServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Request>(requests_.begin(), requests_.end());
}

size_t FakeShellServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_count_;
}

void FakeShellServer::SetRecordLimit(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_limit_ = n;
  while (requests_.size() > n) requests_.pop_front();
}

bool FakeShellServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Tests the running count and not the stored list, so a record limit below n does not keep it
  // waiting. The count is never reset.
  return recorded_.wait_for(lock, timeout, [&] { return request_count_ >= n; });
}

void FakeShellServer::OnRequest(std::function<void(const Request &)> listener) {
  // Waits for a listener call in progress, so the old listener is no longer running when this
  // returns. Earlier requests are not replayed to the new one.
  std::lock_guard<std::mutex> order(listener_mutex_);
  listener_ = std::move(listener);
}

}  // namespace fakeshell
