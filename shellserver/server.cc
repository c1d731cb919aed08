#include "shellserver/server.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include <google/protobuf/descriptor.h>

#include "kiv_shell.grpc.pb.h"
#include "shellserver/call_state.h"
#include "shellserver/unparsed.h"

namespace shellserver {

namespace {

using grpc::Status;
namespace pb = kiv_shell_ipc;

// How often calls in flight are asked whether their caller has gone: the
// synchronous API tells a method only when asked.
constexpr std::chrono::milliseconds kLookForCancels{500};

// What the service's calls share.
struct Core {
  std::string address;
  Backend *backend;
  std::function<void(const std::string &)> log;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::Service> service;
  std::string error, bound_address;
  int port = 0;
  std::thread watcher;

  std::mutex mutex;  // guards what follows
  std::condition_variable calls_came;  // for the watcher: calls where there were none, or quit
  std::map<grpc::ServerContext *, std::shared_ptr<CallState>> calls;  // while their method runs
  bool stopping = false, quit = false;

  // Registers a call that has just come; Close unregisters it.
  Caller Open(grpc::ServerContext *context) {
    Caller caller;
    caller.peer = context->peer();
    ParsePeer(caller.peer, &caller.host, &caller.port);
    caller.deadline = context->deadline();
    for (const auto &[key, value] : context->client_metadata())
      caller.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    std::lock_guard<std::mutex> lock(mutex);
    caller.state = std::make_shared<CallState>(stopping);
    calls[context] = caller.state;
    if (calls.size() == 1) calls_came.notify_all();
    return caller;
  }

  void Close(grpc::ServerContext *context, const Caller &caller) {
    caller.state->End(CallState::Why::kDone);
    std::lock_guard<std::mutex> lock(mutex);
    calls.erase(context);
  }

  // The watcher: asleep while no call is in flight; else it ends, every
  // kLookForCancels, the calls whose caller has gone, so that a method that
  // waits (a stream between events) hears of it. The context of a call in
  // the map lives, since Close needs the mutex to take it out.
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
      if (calls.empty()) {
        calls_came.wait(lock, [this] { return quit || !calls.empty(); });
        continue;
      }
      calls_came.wait_for(lock, kLookForCancels, [this] { return quit; });
      std::vector<std::shared_ptr<CallState>> gone;
      for (const auto &[context, state] : calls)
        if (!state->Ended() && context->IsCancelled()) gone.push_back(state);
      lock.unlock();
      for (auto &state : gone) state->End(CallState::Why::kCancelled);
      lock.lock();
    }
  }

  // Runs the backend's method for a call: first Received, then the method.
  template <typename Method>
  Status Serve(grpc::ServerContext *context, const char *name, const google::protobuf::Message &message,
               Method method) {
    Caller caller = Open(context);
    Request request;
    request.name = name;
    request.method = "/kiv_shell_ipc.KivShellManagerService/" + request.name;
    request.message = &message;
    request.deadline = caller.deadline;
    request.metadata = caller.metadata;
    backend->Received(caller, request);
    Status status = method(caller);
    Close(context, caller);
    return status;
  }
};

// The stream's writes, one at a time, each waiting until gRPC has taken it.
class StreamWriter : public StateWriter {
 public:
  StreamWriter(grpc::ServerWriter<pb::AppStateResponse> *writer, CallState *state) : writer_(writer), state_(state) {}

  bool Write(int state, const std::string &app_id) override {
    pb::AppStateResponse message;
    message.set_state(state);
    message.set_app_id(app_id);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_ && !writer_->Write(message)) {
      failed_ = true;
      state_->End(CallState::Why::kCancelled);  // before the writer hears of it
    }
    return !failed_;
  }

 private:
  grpc::ServerWriter<pb::AppStateResponse> *writer_;
  CallState *state_;
  std::mutex mutex_;
  bool failed_ = false;
};

// The generated service, one method per RPC, each handing its request to the
// backend on the thread gRPC runs it on.
class Service final : public pb::KivShellManagerService::Service {
 public:
  explicit Service(Core *server) : server_(server) {}

#define UNARY(Rpc, RequestType, ResponseType)                                                               \
  Status Rpc(grpc::ServerContext *context, const pb::RequestType *request, pb::ResponseType *) override {  \
    return server_->Serve(context, #Rpc, *request,                                                         \
                          [&](const Caller &caller) { return server_->backend->Rpc(caller, *request); }); \
  }
  UNARY(ActivateApp, ActivateRequest, ActivateResponse)
  UNARY(DeactivateApp, DeactivateRequest, DeactivateResponse)
  UNARY(SetAppSplit, SplitRequest, SplitResponse)
  UNARY(SetAppFloat, FloatRequest, FloatResponse)
  UNARY(SetAppFullscreen, FullscreenRequest, FullscreenResponse)
  UNARY(SetAppNormal, NormalRequest, NormalResponse)
  UNARY(SetAppOnOutput, AppOnOutputRequest, AppOnOutputResponse)
  UNARY(SetAppPosition, AppPositionRequest, AppPositionResponse)
  UNARY(SetAppScale, AppScaleRequest, AppScaleResponse)
#undef UNARY

  Status GetOutputs(grpc::ServerContext *context, const pb::OutputRequest *request,
                    pb::ListOutputResponse *response) override {
    return server_->Serve(context, "GetOutputs", *request, [&](const Caller &caller) {
      std::vector<std::string> names;
      Status status = server_->backend->GetOutputs(caller, *request, &names);
      for (const std::string &name : names) response->add_outputs()->set_name(name);
      return status;
    });
  }

  Status AppStatusState(grpc::ServerContext *context, const pb::AppStateRequest *request,
                        grpc::ServerWriter<pb::AppStateResponse> *writer) override {
    return server_->Serve(context, "AppStatusState", *request, [&](const Caller &caller) {
      StreamWriter states(writer, caller.state.get());
      return server_->backend->AppStatusState(caller, *request, states);
    });
  }

 private:
  Core *server_;
};

void log_to_stderr(const std::string &line) {
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
}

}  // namespace

struct Server::Impl : Core {};

Server::Server(std::string address, Backend *backend) : impl_(new Impl) {
  impl_->address = std::move(address);
  impl_->backend = backend;
  impl_->log = log_to_stderr;
}

Server::~Server() { Stop(); }

void Server::SetLog(std::function<void(const std::string &)> log) { impl_->log = std::move(log); }

const std::vector<std::string> &Server::RpcNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    const google::protobuf::ServiceDescriptor *service =
        pb::FloatRequest::descriptor()->file()->FindServiceByName("KivShellManagerService");
    for (int i = 0; i < service->method_count(); ++i) list.push_back(service->method(i)->name());
    return list;
  }();
  return names;
}

bool Server::IsRpcName(const std::string &name) {
  const std::vector<std::string> &names = RpcNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool Server::Start() {
  if (impl_->server) return true;
  impl_->error.clear();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = false;
  }
  impl_->service = std::make_unique<Service>(impl_.get());
  grpc::ServerBuilder builder;
  // Without this a second server on a taken port would quietly share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(impl_->address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(impl_->service.get());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(RefuseUnparsedRequests([core = impl_.get()](const std::string &line) { core->log(line); }));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  bool unix_socket = impl_->address.rfind("unix:", 0) == 0;
  if (!server || (!unix_socket && port == 0)) {
    if (server) server->Shutdown();
    impl_->error = "cannot listen on " + impl_->address + ": " + ListenFailure(impl_->address);
    return false;
  }
  impl_->server = std::move(server);
  impl_->quit = false;
  impl_->watcher = std::thread([core = impl_.get()] { core->Watch(); });
  impl_->port = unix_socket ? 0 : port;
  impl_->bound_address =
      unix_socket ? impl_->address : impl_->address.substr(0, impl_->address.rfind(':') + 1) + std::to_string(port);
  return true;
}

void Server::Stop() {
  if (!impl_->server) return;
  std::vector<std::shared_ptr<CallState>> ending;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    for (const auto &call : impl_->calls) ending.push_back(call.second);
  }
  for (auto &state : ending) state->End(CallState::Why::kStopping);
  // Calls still open at the deadline are cancelled. It is short because
  // shutting down also waits for connected clients to hang up.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  impl_->server->Wait();  // and every method has returned
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->quit = true;
    impl_->calls_came.notify_all();
  }
  impl_->watcher.join();
  impl_->server.reset();
  impl_->service.reset();
}

const std::string &Server::error() const { return impl_->error; }

std::string Server::address() const { return impl_->server ? impl_->bound_address : impl_->address; }

int Server::port() const { return impl_->port; }

}  // namespace shellserver
