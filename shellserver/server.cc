#include "shellserver/server.h"


#include <algorithm>
#include <cstdio>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/support/server_interceptor.h>

#include "kiv_shell.grpc.pb.h"
#include "shellserver/call_state.h"
#include "shellserver/workers.h"

namespace shellserver {

namespace {

using grpc::Status;
using grpc::experimental::InterceptionHookPoints;
namespace pb = kiv_shell_ipc;

// protobuf complains of every request with a text field that is not UTF-8;
// the server reports those itself, at most once a minute.
google::protobuf::LogHandler *protobuf_log = nullptr;

void quiet_about_utf8(google::protobuf::LogLevel level, const char *file, int line, const std::string &message) {
  if (message.find("invalid UTF-8 data when parsing") != std::string::npos) return;
  if (protobuf_log) protobuf_log(level, file, line, message);
}

// What the service's calls share.
struct Core {
  std::string address;
  Backend *backend;
  std::function<void(const std::string &)> log;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::Service> service;
  std::string error, bound_address;
  int port = 0;
  Workers workers;

  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  std::set<std::shared_ptr<CallState>> calls;  // until OnDone
  bool stopping = false;
  std::chrono::steady_clock::time_point last_refusal_line;
  unsigned long refusals_unsaid = 0;

  // The caller of a call that has just come.
  Caller Open(grpc::CallbackServerContext *context) {
    Caller caller;
    caller.peer = context->peer();
    ParsePeer(caller.peer, &caller.host, &caller.port);
    caller.deadline = context->deadline();
    for (const auto &[key, value] : context->client_metadata())
      caller.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    {
      std::lock_guard<std::mutex> lock(mutex);
      caller.state = std::make_shared<CallState>(stopping);
      calls.insert(caller.state);
    }
    return caller;
  }

  // Runs the backend's method for a call, on a worker: first Received, then the method.
  template <typename Method>
  auto Serve(const Caller &caller, const char *name, const google::protobuf::Message &message, Method method) {
    Request request;
    request.name = name;
    request.method = "/kiv_shell_ipc.KivShellManagerService/" + request.name;
    request.message = &message;
    request.deadline = caller.deadline;
    request.metadata = caller.metadata;
    backend->Received(caller, request);
    return method();
  }

  void Close(const Caller &caller) {
    caller.state->End(CallState::Why::kDone);
    std::lock_guard<std::mutex> lock(mutex);
    calls.erase(caller.state);
    changed.notify_all();
  }

  void Refused(const std::string &method) {
    std::lock_guard<std::mutex> lock(mutex);
    auto now = std::chrono::steady_clock::now();
    bool first = last_refusal_line == std::chrono::steady_clock::time_point();
    if (!first && now - last_refusal_line < std::chrono::minutes(1)) {
      refusals_unsaid++;
      return;
    }
    std::string line = "refused a " + method + " request that does not parse";
    if (refusals_unsaid > 0) line += ", and " + std::to_string(refusals_unsaid) + " more such requests since the last line";
    refusals_unsaid = 0;
    last_refusal_line = now;
    log(line);
  }
};

// A request that does not parse is answered INTERNAL by gRPC, which would
// read as the server's fault: it is the caller's, INVALID_ARGUMENT.
class RefuseUnparsed : public grpc::experimental::Interceptor {
 public:
  RefuseUnparsed(grpc::experimental::ServerRpcInfo *info, Core *server) : info_(info), server_(server) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods *batch) override {
    if (batch->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) && !batch->GetRecvMessage())
      unparsed_ = true;
    if (batch->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && unparsed_) {
      std::string method = info_->method();
      method = method.substr(method.rfind('/') + 1);
      batch->ModifySendStatus(Status(grpc::StatusCode::INVALID_ARGUMENT,
                                     "the " + method + " request does not parse: a text field that is not UTF-8, "
                                                       "or bytes that are not such a request"));
      server_->Refused(method);
    }
    batch->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo *info_;
  Core *server_;
  bool unparsed_ = false;
};

class RefuseUnparsedFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit RefuseUnparsedFactory(Core *server) : server_(server) {}
  grpc::experimental::Interceptor *CreateServerInterceptor(grpc::experimental::ServerRpcInfo *info) override {
    return new RefuseUnparsed(info, server_);
  }

 private:
  Core *server_;
};

// A unary call: the backend's method runs on a worker, its status is the answer.
class UnaryCall : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(Core *server, grpc::CallbackServerContext *context, const char *name,
            const google::protobuf::Message &request, std::function<Status(const Caller &)> method)
      : server_(server), caller_(server->Open(context)), name_(name), request_(request), method_(std::move(method)) {
    // Nothing of this is touched after Finish, since OnDone deletes it.
    server_->workers.Run([this] { Finish(server_->Serve(caller_, name_, request_, [this] { return method_(caller_); })); });
  }

  void OnCancel() override { caller_.state->End(CallState::Why::kCancelled); }
  void OnDone() override {
    server_->Close(caller_);
    delete this;
  }

 private:
  Core *server_;
  Caller caller_;
  const char *name_;
  const google::protobuf::Message &request_;
  std::function<Status(const Caller &)> method_;
};

// The state stream: the backend's method runs on a worker and writes through
// this, each write waiting until gRPC has taken it.
class StreamCall : public grpc::ServerWriteReactor<pb::AppStateResponse>, public StateWriter {
 public:
  StreamCall(Core *server, grpc::CallbackServerContext *context, const pb::AppStateRequest &request)
      : server_(server), caller_(server->Open(context)) {
    server_->workers.Run([this, &request] {
      Finish(server_->Serve(caller_, "AppStatusState", request,
                            [&] { return server_->backend->AppStatusState(caller_, request, *this); }));
    });
  }

  bool Write(int state, const std::string &app_id) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // gRPC takes one write at a time; writers on other threads wait their turn.
    done_.wait(lock, [this] { return !writing_; });
    if (failed_) return false;
    out_.set_state(state);
    out_.set_app_id(app_id);
    writing_ = true;
    StartWrite(&out_);
    done_.wait(lock, [this] { return !writing_; });
    return !failed_;
  }

  void OnWriteDone(bool ok) override {
    // A write fails only on a call that is over; say so before the writer hears.
    if (!ok) caller_.state->End(CallState::Why::kCancelled);
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    failed_ = failed_ || !ok;
    done_.notify_all();
  }

  void OnCancel() override { caller_.state->End(CallState::Why::kCancelled); }
  void OnDone() override {
    server_->Close(caller_);
    delete this;
  }

 private:
  Core *server_;
  Caller caller_;
  std::mutex mutex_;
  std::condition_variable done_;
  pb::AppStateResponse out_;
  bool writing_ = false, failed_ = false;
};

// The generated service, one method per RPC, each handing its request to the backend.
class Service final : public pb::KivShellManagerService::CallbackService {
 public:
  explicit Service(Core *server) : server_(server) {}

#define UNARY(Rpc, RequestType, ResponseType)                                                                    \
  grpc::ServerUnaryReactor *Rpc(grpc::CallbackServerContext *context, const pb::RequestType *request,           \
                                pb::ResponseType *) override {                                                  \
    return new UnaryCall(server_, context, #Rpc, *request,                                                      \
                         [this, request](const Caller &caller) { return server_->backend->Rpc(caller, *request); }); \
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

  grpc::ServerUnaryReactor *GetOutputs(grpc::CallbackServerContext *context, const pb::OutputRequest *request,
                                       pb::ListOutputResponse *response) override {
    return new UnaryCall(server_, context, "GetOutputs", *request, [this, request, response](const Caller &caller) {
      std::vector<std::string> names;
      Status status = server_->backend->GetOutputs(caller, *request, &names);
      for (const std::string &name : names) response->add_outputs()->set_name(name);
      return status;
    });
  }

  grpc::ServerWriteReactor<pb::AppStateResponse> *AppStatusState(grpc::CallbackServerContext *context,
                                                                 const pb::AppStateRequest *request) override {
    return new StreamCall(server_, context, *request);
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
  static std::once_flag quiet;
  std::call_once(quiet, [] { protobuf_log = google::protobuf::SetLogHandler(quiet_about_utf8); });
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
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> watch;
  watch.push_back(std::make_unique<RefuseUnparsedFactory>(impl_.get()));
  builder.experimental().SetInterceptorCreators(std::move(watch));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  bool unix_socket = impl_->address.rfind("unix:", 0) == 0;
  if (!server || (!unix_socket && port == 0)) {
    if (server) server->Shutdown();
    impl_->error = "cannot listen on " + impl_->address + ": " + ListenFailure(impl_->address);
    return false;
  }
  impl_->server = std::move(server);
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
    ending.assign(impl_->calls.begin(), impl_->calls.end());
  }
  for (auto &state : ending) state->End(CallState::Why::kStopping);
  // Calls still open at the deadline are cancelled. It is short because
  // shutting down also waits for connected clients to hang up.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  impl_->server->Wait();
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [this] { return impl_->calls.empty(); });
  }
  impl_->workers.Drain();
  impl_->server.reset();
  impl_->service.reset();
}

const std::string &Server::error() const { return impl_->error; }

std::string Server::address() const { return impl_->server ? impl_->bound_address : impl_->address; }

int Server::port() const { return impl_->port; }

}  // namespace shellserver
