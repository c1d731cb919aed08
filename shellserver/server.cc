#include "shellserver/server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>

#include "kiv_shell.grpc.pb.h"
#include "shellclient/text.h"

namespace shellserver {

// ---- the state of one call, shared with every copy of its Caller ----

class CallState {
 public:
  explicit CallState(bool stopping) : stopping_(stopping) {}

  bool Cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }
  bool Stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  bool Ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended();
  }
  bool WaitEnded(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended(); });
  }
  void OnEnded(std::function<void()> notify) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ended()) {
        notify_.push_back(std::move(notify));
        return;
      }
    }
    notify();
  }

  enum class Why { kCancelled, kStopping, kDone };
  void End(Why why) {
    std::vector<std::function<void()>> notify;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (why == Why::kCancelled ? cancelled_ : why == Why::kStopping ? stopping_ : done_) = true;
      notify.swap(notify_);
      changed_.notify_all();
    }
    for (auto &n : notify) n();
  }

 private:
  bool ended() const { return cancelled_ || stopping_ || done_; }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  bool stopping_ = false;
  bool done_ = false;  // answered: nothing more can reach the caller
  std::vector<std::function<void()>> notify_;
};

bool Caller::Cancelled() const { return state && state->Cancelled(); }
bool Caller::Stopping() const { return state && state->Stopping(); }
bool Caller::Ended() const { return state && state->Ended(); }
bool Caller::WaitEnded(std::chrono::milliseconds timeout) const {
  if (state) return state->WaitEnded(timeout);
  std::this_thread::sleep_for(timeout);
  return false;
}
void Caller::OnEnded(std::function<void()> notify) const {
  if (state) state->OnEnded(std::move(notify));
}

bool ParsePeer(const std::string &peer, std::string *host, int *port) {
  std::string rest;
  for (const char *scheme : {"ipv4:", "ipv6:"}) {
    size_t n = strlen(scheme);
    if (peer.compare(0, n, scheme) == 0) rest = peer.substr(n);
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  long long number = 0;
  if (shellclient::ParseInteger(rest.substr(colon + 1), 0, 65535, shellclient::Signs::kNone, &number) !=
      shellclient::IntError::kNone)
    return false;
  // gRPC writes an IPv6 peer as a URI, its brackets percent-encoded: "ipv6:%5B::1%5D:52144".
  std::string h = rest.substr(0, colon);
  static const std::pair<const char *, const char *> kBrackets[] = {{"[", "]"}, {"%5B", "%5D"}, {"%5b", "%5d"}};
  for (const auto &[open, close] : kBrackets) {
    size_t n = strlen(open), m = strlen(close);
    if (h.size() >= n + m && h.compare(0, n, open) == 0 && h.compare(h.size() - m, m, close) == 0) {
      h = h.substr(n, h.size() - n - m);
      break;
    }
  }
  *host = h;
  *port = static_cast<int>(number);
  return true;
}

std::string Request::Line() const {
  if (!message) return name + " <" + std::to_string(raw.size()) + " bytes that do not decode>";
  std::string fields = message->ShortDebugString();
  return fields.empty() ? name : name + " " + fields;
}

namespace {

using MessagePtr = std::shared_ptr<google::protobuf::Message>;
using Message = google::protobuf::Message;

constexpr const char kServicePrefix[] = "/kiv_shell_ipc.KivShellManagerService/";

template <typename T>
MessagePtr make() { return std::make_shared<T>(); }

template <typename T, grpc::Status (Backend::*method)(const Caller &, const T &)>
grpc::Status unary(Backend &backend, const Caller &caller, const Message &request) {
  return (backend.*method)(caller, static_cast<const T &>(request));
}

struct Rpc {
  MessagePtr (*make)();
  // Null for GetOutputs and AppStatusState, which answer otherwise.
  grpc::Status (*call)(Backend &, const Caller &, const Message &);
};

const std::map<std::string, Rpc> &rpcs() {
  using namespace kiv_shell_ipc;
  static const std::map<std::string, Rpc> table = {
      {"ActivateApp", {make<ActivateRequest>, unary<ActivateRequest, &Backend::ActivateApp>}},
      {"DeactivateApp", {make<DeactivateRequest>, unary<DeactivateRequest, &Backend::DeactivateApp>}},
      {"SetAppSplit", {make<SplitRequest>, unary<SplitRequest, &Backend::SetAppSplit>}},
      {"SetAppFloat", {make<FloatRequest>, unary<FloatRequest, &Backend::SetAppFloat>}},
      {"SetAppFullscreen", {make<FullscreenRequest>, unary<FullscreenRequest, &Backend::SetAppFullscreen>}},
      {"AppStatusState", {make<AppStateRequest>, nullptr}},
      {"GetOutputs", {make<OutputRequest>, nullptr}},
      {"SetAppNormal", {make<NormalRequest>, unary<NormalRequest, &Backend::SetAppNormal>}},
      {"SetAppOnOutput", {make<AppOnOutputRequest>, unary<AppOnOutputRequest, &Backend::SetAppOnOutput>}},
      {"SetAppPosition", {make<AppPositionRequest>, unary<AppPositionRequest, &Backend::SetAppPosition>}},
      {"SetAppScale", {make<AppScaleRequest>, unary<AppScaleRequest, &Backend::SetAppScale>}},
  };
  return table;
}

std::string to_string(const grpc::ByteBuffer &buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice &slice : slices) bytes.append(reinterpret_cast<const char *>(slice.begin()), slice.size());
  return bytes;
}

grpc::ByteBuffer to_buffer(const Message &message) {
  std::string bytes = message.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Why an address cannot be bound, found by trying it with a plain socket the
// way gRPC binds it (SO_REUSEADDR, no SO_REUSEPORT).
std::string bind_failure(const std::string &address) {
  if (address.rfind("unix:", 0) == 0) return "cannot bind the socket";
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "not a HOST:PORT address";
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo *found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return gai_strerror(rc);
  std::string reason = "cannot bind";
  for (struct addrinfo *ai = found; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool bound = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!bound) reason = strerror(errno);
    close(fd);
    if (bound) break;
  }
  freeaddrinfo(found);
  return reason;
}

// Threads for the backend's methods, which may block: one more whenever no
// idle one is left, and an idle one leaves after a while. The state is shared
// with the threads, so one still returning from its last job touches nothing
// that has gone.
class Workers {
 public:
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->jobs.push_back(std::move(job));
    if (s_->jobs.size() <= s_->idle) {
      s_->work.notify_one();
      return;
    }
    ++s_->live;
    try {
      std::thread([s = s_] { Loop(s); }).detach();
      return;
    } catch (const std::system_error &) {
      --s_->live;
    }
    // Out of threads: a busy one takes the job later, or else it runs here.
    if (s_->live > 0) return;
    job = std::move(s_->jobs.back());
    s_->jobs.pop_back();
    lock.unlock();
    job();
  }

  // Before the server starts: also what orders this object's construction
  // before gRPC's threads, as far as ThreadSanitizer can tell.
  void Open() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->draining = false;
  }

  // Waits until every job has run and every thread has left.
  void Drain() {
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->draining = true;
    s_->work.notify_all();
    s_->left.wait(lock, [this] { return s_->live == 0; });
  }

 private:
  static constexpr std::chrono::seconds kIdle{10};

  struct Shared {
    std::mutex mutex;
    std::condition_variable work;  // a job or the drain for the idle threads
    std::condition_variable left;  // a thread has left
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    size_t live = 0;
    bool draining = false;
  };

  static void Loop(std::shared_ptr<Shared> s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
      if (s->jobs.empty()) {
        if (s->draining) break;
        ++s->idle;
        bool woken = s->work.wait_for(lock, kIdle, [&] { return !s->jobs.empty() || s->draining; });
        --s->idle;
        if (!woken) break;
        continue;
      }
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --s->live;
    s->left.notify_all();
  }

  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace

// ---- one call ----

class Call;

// Everything the calls share; Server::Impl is just this.
struct Core : grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *context) override;

  std::string address;
  std::string bound_address;
  int port = 0;
  std::string error;
  Backend *backend = nullptr;
  std::unique_ptr<grpc::Server> server;
  Workers workers;

  std::mutex mutex;  // guards the two below
  std::condition_variable changed;
  std::set<Call *> calls;  // alive until OnDone
  bool stopping = false;
};

// Every RPC is served as a generic bidi call over raw bytes, so that a
// request that does not decode still reaches Received as it came: read the
// one request, then run the backend's method on a worker and answer with
// what it returns.
class Call : public grpc::ServerGenericBidiReactor, public StateWriter {
 public:
  Call(Core *server, grpc::GenericCallbackServerContext *context) : server_(server) {
    request_.method = context->method();
    size_t slash = request_.method.rfind('/');
    request_.name = slash == std::string::npos ? request_.method : request_.method.substr(slash + 1);
    auto rpc = rpcs().find(request_.name);
    if (request_.method.rfind(kServicePrefix, 0) == 0 && rpc != rpcs().end()) rpc_ = &rpc->second;
    request_.deadline = context->deadline();
    for (const auto &entry : context->client_metadata())
      request_.metadata.emplace_back(std::string(entry.first.data(), entry.first.size()),
                                     std::string(entry.second.data(), entry.second.size()));
    caller_.peer = context->peer();
    ParsePeer(caller_.peer, &caller_.host, &caller_.port);
    caller_.deadline = request_.deadline;
    caller_.metadata = request_.metadata;
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      caller_.state = std::make_shared<CallState>(server_->stopping);
      server_->calls.insert(this);
    }
    StartRead(&in_);
  }

  const std::shared_ptr<CallState> &state() const { return caller_.state; }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request received"));
      return;
    }
    request_.raw = to_string(in_);
    if (rpc_) {
      MessagePtr message = rpc_->make();
      if (message->ParseFromString(request_.raw)) request_.message = message;
    }
    server_->workers.Run([this] { Serve(); });
  }

  bool Write(int state, const std::string &app_id) override {
    kiv_shell_ipc::AppStateResponse message;
    message.set_state(state);
    message.set_app_id(app_id);
    std::unique_lock<std::mutex> lock(write_mutex_);
    // gRPC takes one write at a time; writers on other threads wait their turn.
    write_done_.wait(lock, [this] { return !writing_; });
    if (write_failed_) return false;
    out_ = to_buffer(message);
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

  void OnCancel() override { caller_.state->End(CallState::Why::kCancelled); }

  void OnDone() override {
    caller_.state->End(CallState::Why::kDone);
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      server_->calls.erase(this);
      server_->changed.notify_all();
    }
    delete this;
  }

 private:
  // On a worker; nothing of this object may be touched after Finish, since OnDone deletes it.
  void Serve() {
    Backend &backend = *server_->backend;
    backend.Received(caller_, request_);
    if (!rpc_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + request_.method));
      return;
    }
    if (!request_.message) {
      // What a generated service answers to a request it cannot parse.
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "request does not parse"));
      return;
    }
    const Message &message = *request_.message;
    if (rpc_->call) {
      // Every answer of these is an empty message: no bytes.
      FinishWith(rpc_->call(backend, caller_, message), grpc::ByteBuffer(nullptr, 0));
    } else if (request_.name == "GetOutputs") {
      std::vector<std::string> names;
      grpc::Status status =
          backend.GetOutputs(caller_, static_cast<const kiv_shell_ipc::OutputRequest &>(message), &names);
      kiv_shell_ipc::ListOutputResponse response;
      for (const std::string &name : names) response.add_outputs()->set_name(name);
      FinishWith(status, to_buffer(response));
    } else {
      Finish(backend.AppStatusState(caller_, static_cast<const kiv_shell_ipc::AppStateRequest &>(message), *this));
    }
  }

  void FinishWith(const grpc::Status &status, grpc::ByteBuffer response) {
    if (!status.ok()) {
      Finish(status);
      return;
    }
    last_ = std::move(response);
    StartWriteAndFinish(&last_, grpc::WriteOptions(), status);
  }

  Core *server_;
  Request request_;
  Caller caller_;
  const Rpc *rpc_ = nullptr;  // null for a method outside the service
  grpc::ByteBuffer in_;
  grpc::ByteBuffer last_;

  std::mutex write_mutex_;
  std::condition_variable write_done_;
  grpc::ByteBuffer out_;
  bool writing_ = false;
  bool write_failed_ = false;
};

grpc::ServerGenericBidiReactor *Core::CreateReactor(grpc::GenericCallbackServerContext *context) {
  return new Call(this, context);
}

// ---- the server ----

struct Server::Impl : Core {};

Server::Server(std::string address, Backend *backend) : impl_(new Impl) {
  impl_->address = std::move(address);
  impl_->backend = backend;
}

Server::~Server() { Stop(); }

const std::vector<std::string> &Server::RpcNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    const google::protobuf::ServiceDescriptor *service =
        kiv_shell_ipc::FloatRequest::descriptor()->file()->FindServiceByName("KivShellManagerService");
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
  impl_->workers.Open();
  grpc::ServerBuilder builder;
  // Without this a second server on a taken port would quietly share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(impl_->address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(impl_.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  bool unix_socket = impl_->address.rfind("unix:", 0) == 0;
  if (!server || (!unix_socket && port == 0)) {
    if (server) server->Shutdown();
    impl_->error = "cannot listen on " + impl_->address + ": " + bind_failure(impl_->address);
    return false;
  }
  impl_->server = std::move(server);
  impl_->port = unix_socket ? 0 : port;
  if (unix_socket) {
    impl_->bound_address = impl_->address;
  } else {
    impl_->bound_address = impl_->address.substr(0, impl_->address.rfind(':') + 1) + std::to_string(port);
  }
  return true;
}

void Server::Stop() {
  if (!impl_->server) return;
  std::vector<std::shared_ptr<CallState>> ending;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    for (Call *call : impl_->calls) ending.push_back(call->state());
  }
  for (auto &state : ending) state->End(CallState::Why::kStopping);
  // Calls that arrive from now on are cancelled at the deadline. It is short
  // because shutting down also waits for connected clients to hang up.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  impl_->server->Wait();
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [this] { return impl_->calls.empty(); });
  }
  impl_->workers.Drain();
  impl_->server.reset();
}

const std::string &Server::error() const { return impl_->error; }

std::string Server::address() const { return impl_->server ? impl_->bound_address : impl_->address; }

int Server::port() const { return impl_->port; }

}  // namespace shellserver
