/*
 * Runs an in-process gRPC server whose answers a test sets and changes while it runs. gRPC asks
 * Core for a reactor per call; the resulting Call reads one raw request, hands it to Core::Record,
 * then is parked or answered from the statuses, outputs and state script held in Core.
 * FakeShellServer's setters change those fields under Core's mutex, which also guards the state of
 * the calls. Calls are parked in one thread and resumed from another, so a call is first claimed
 * by a state change under the mutex and acted on after it is unlocked. Stop frees parked calls
 * before it shuts the server down.
 */
#include "fake_shell_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>

#include "kiv_shell.grpc.pb.h"

namespace fakeshell {

namespace {

using MessagePtr = std::shared_ptr<google::protobuf::Message>;

constexpr const char kServicePrefix[] = "/kiv_shell_ipc.KivShellManagerService/";
constexpr const char kStreamRpc[] = "AppStatusState";

// Gives the table below one plain function pointer per message type; each call returns a new,
// empty message to parse into.
template <typename T>
MessagePtr make() { return std::make_shared<T>(); }

// Request type of each RPC, by short name.
const std::map<std::string, MessagePtr (*)()> &request_types() {
  static const std::map<std::string, MessagePtr (*)()> types = {
      {"ActivateApp", make<kiv_shell_ipc::ActivateRequest>},
      {"DeactivateApp", make<kiv_shell_ipc::DeactivateRequest>},
      {"SetAppSplit", make<kiv_shell_ipc::SplitRequest>},
      {"SetAppFloat", make<kiv_shell_ipc::FloatRequest>},
      {"SetAppFullscreen", make<kiv_shell_ipc::FullscreenRequest>},
      {"AppStatusState", make<kiv_shell_ipc::AppStateRequest>},
      {"GetOutputs", make<kiv_shell_ipc::OutputRequest>},
      {"SetAppNormal", make<kiv_shell_ipc::NormalRequest>},
      {"SetAppOnOutput", make<kiv_shell_ipc::AppOnOutputRequest>},
      {"SetAppPosition", make<kiv_shell_ipc::AppPositionRequest>},
      {"SetAppScale", make<kiv_shell_ipc::AppScaleRequest>},
  };
  return types;
}

// A received buffer may be split over several slices, so they are joined in order. A buffer that
// cannot be dumped gives an empty string, the same as an empty request.
std::string to_string(const grpc::ByteBuffer &buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice &slice : slices) bytes.append(reinterpret_cast<const char *>(slice.begin()), slice.size());
  return bytes;
}

// The slice copies the string, so the buffer stays valid after the local bytes are gone.
grpc::ByteBuffer to_buffer(const google::protobuf::Message &message) {
  std::string bytes = message.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Why an address cannot be bound, found by trying it with a plain socket the
// way gRPC binds it (SO_REUSEADDR, no SO_REUSEPORT).
std::string bind_failure(const std::string &address) {
  if (address.rfind("unix:", 0) == 0) return "cannot bind the socket";
  // Searches from the right because an IPv6 host has colons of its own: "[::1]:14005" splits into
  // "[::1]" and "14005", and the brackets are then dropped, as getaddrinfo does not take them.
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
  // A host can resolve to several addresses. Each failure overwrites the reason, so the last one
  // is reported, and the first successful bind ends the search.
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

}  // namespace

std::string Request::Line() const {
  // The message is null for bytes that do not parse and also for a method outside the table, which
  // is never decoded. Twelve such bytes print as the name followed by "<12 bytes that do not
  // decode>".
  if (!message) return name + " <" + std::to_string(raw.size()) + " bytes that do not decode>";
  std::string fields = message->ShortDebugString();
  return fields.empty() ? name : name + " " + fields;
}

// ---- one call ----

class Call;

// Everything the calls share; Impl is just this.
struct Core : grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *context) override;

  void Record(const Request &request);
  // Stops holding the RPC (all of them when rpc is empty) and answers its held calls.
  void ReleaseHeld(const std::string *rpc);
  void EndStreams();

  std::string address;
  std::string bound_address;
  int port = 0;
  std::string error;
  std::unique_ptr<grpc::Server> server;

  mutable std::mutex mutex;  // guards everything below and the state of each call
  mutable std::condition_variable changed;
  std::map<std::string, grpc::Status> statuses;
  std::vector<std::string> outputs;
  std::set<std::string> held;
  // Copied into each stream when it is answered, so a change reaches later streams and not one
  // already playing.
  std::vector<AppState> script;
  grpc::Status final_status;
  bool hold_open = false;
  std::deque<Request> requests;  // the last record_limit of them
  size_t record_limit = SIZE_MAX;
  size_t request_count = 0;  // all recorded, kept or not
  std::set<Call *> calls;  // alive until OnDone

  // Serialises recording with listening, so the listener sees requests in recorded order.
  std::mutex listener_mutex;
  std::function<void(const Request &)> listener;
};

// Every RPC is served as a generic bidi call over raw bytes: read the one
// request, record it, then answer it, hold it, or play the state script.
class Call : public grpc::ServerGenericBidiReactor {
 public:
  Call(Core *server, grpc::GenericCallbackServerContext *context) : server_(server) {
    request_.method = context->method();
    // "/kiv_shell_ipc.KivShellManagerService/GetOutputs" gives the name "GetOutputs". The same
    // name under another service is still unknown, because the prefix is checked as well; holds,
    // however, match on the short name alone.
    size_t slash = request_.method.rfind('/');
    request_.name = slash == std::string::npos ? request_.method : request_.method.substr(slash + 1);
    if (request_.method.rfind(kServicePrefix, 0) != 0 || !request_types().count(request_.name)) unknown_ = true;
    stream_ = request_.name == kStreamRpc && !unknown_;
    request_.deadline = context->deadline();
    for (const auto &entry : context->client_metadata())
      request_.metadata.emplace_back(std::string(entry.first.data(), entry.first.size()),
                                     std::string(entry.second.data(), entry.second.size()));
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      // Registered before the read starts, so the call is in the set before any reaction can try
      // to erase it.
      server_->calls.insert(this);
    }
    StartRead(&in_);
  }

  // In kHeld and kOpen no gRPC operation is pending, so nothing moves the call on by itself.
  // Whoever changes it to kAnswering under the mutex has claimed it: the others then leave it
  // alone, and the claimer must go on to answer or finish it.
  enum class State { kReading, kHeld, kAnswering, kWriting, kOpen, kFinished };

  const std::string &name() const { return request_.name; }
  bool stream() const { return stream_; }
  // Read and written under server_->mutex.
  State state = State::kReading;
  // Set when streams are ended before this one has reached kOpen. It still sends the rest of its
  // script, but then finishes instead of staying open.
  bool end_requested = false;

  void OnReadDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "no request received"));
      return;
    }
    request_.raw = to_string(in_);
    if (!unknown_) {
      MessagePtr message = request_types().at(request_.name)();
      if (message->ParseFromString(request_.raw)) request_.message = message;
    }
    // Recorded before the hold is looked up, so a test sees a request that is then held, and a
    // listener that calls Hold or Release still affects this very call.
    server_->Record(request_);
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      // The lookup and the change to kHeld share one lock with ReleaseHeld. A release therefore
      // either removes the hold before this test or finds the call already held; it cannot fall
      // between the two.
      if (server_->held.count(request_.name)) {
        state = State::kHeld;
        server_->changed.notify_all();
        return;
      }
      state = State::kAnswering;
    }
    Answer();
  }

  // Called once the call is in kAnswering, by the reading thread or by Release.
  void Answer() {
    if (unknown_) {
      FinishOnce(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + request_.method));
      return;
    }
    if (!request_.message) {
      // What a generated service answers to a request it cannot parse.
      FinishOnce(grpc::Status(grpc::StatusCode::INTERNAL, "request does not parse"));
      return;
    }
    grpc::Status status;
    std::vector<std::string> outputs;
    {
      // Settings are read when the call is answered, not when it arrives, so a status set while a
      // call is held applies once it is released.
      std::lock_guard<std::mutex> lock(server_->mutex);
      auto it = server_->statuses.find(request_.name);
      if (it != server_->statuses.end()) status = it->second;
      outputs = server_->outputs;
      // A status other than OK replaces the whole script: the stream ends with it and sends no
      // message.
      if (stream_ && status.ok()) {
        for (const AppState &s : server_->script) {
          kiv_shell_ipc::AppStateResponse message;
          message.set_state(s.state);
          message.set_app_id(s.app_id);
          out_.push_back(to_buffer(message));
        }
        final_status_ = server_->final_status;
        hold_open_ = server_->hold_open;
      }
    }
    if (!status.ok()) {
      FinishOnce(status);
    } else if (stream_) {
      WriteNext();
    } else if (request_.name == "GetOutputs") {
      kiv_shell_ipc::ListOutputResponse response;
      for (const std::string &name : outputs) response.add_outputs()->set_name(name);
      FinishOnce(status, to_buffer(response));
    } else {
      // A buffer of zero slices is valid, unlike a default-constructed one, so FinishOnce sends it
      // as an empty message. A unary client expects a message along with an OK status.
      FinishOnce(status, grpc::ByteBuffer(nullptr, 0));
    }
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
      return;
    }
    WriteNext();
  }

  void OnCancel() override {
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      // A pending read or write completes on its own and finishes the call.
      if (state != State::kHeld && state != State::kOpen) return;
      // Claims the call, so that a release or an end of streams running at the same time skips it.
      state = State::kAnswering;
    }
    FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnDone() override {
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      server_->calls.erase(this);
      // Stop waits for the set to become empty. Core is not touched after this block, since Stop
      // may then go on to its end.
      server_->changed.notify_all();
    }
    delete this;
  }

  // Ends an open stream with its final status (the call is in kAnswering).
  void EndOpenStream() { FinishOnce(final_status_); }

 private:
  // Sends one message at a time, with OnWriteDone calling back here for the next. A script of two
  // messages with hold_open writes entries 0 and 1, then parks in kOpen; without hold_open it
  // finishes with the final status. An empty script goes straight to that last step.
  void WriteNext() {
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      if (state == State::kFinished) return;
      if (next_ < out_.size()) {
        state = State::kWriting;
      } else if (hold_open_ && !end_requested) {
        state = State::kOpen;
        server_->changed.notify_all();
        return;
      } else {
        state = State::kAnswering;
      }
    }
    if (next_ < out_.size()) {
      // The index is advanced before StartWrite is entered, so OnWriteDone finds it correct even
      // on another thread. The buffers stay in out_ because gRPC uses them until the write
      // completes.
      StartWrite(&out_[next_++]);
    } else {
      FinishOnce(final_status_);
    }
  }

  // Finishes the call unless it has been finished already; nothing of this
  // object may be touched afterwards, since OnDone deletes it.
  void FinishOnce(const grpc::Status &status, grpc::ByteBuffer response = grpc::ByteBuffer()) {
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      if (state == State::kFinished) return;
      state = State::kFinished;
    }
    if (status.ok() && response.Valid()) {
      // Kept in a member because the write goes on after this function returns.
      last_ = std::move(response);
      StartWriteAndFinish(&last_, grpc::WriteOptions(), status);
    } else {
      Finish(status);
    }
  }

  Core *server_;
  Request request_;
  bool unknown_ = false;
  bool stream_ = false;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer last_;
  std::vector<grpc::ByteBuffer> out_;
  size_t next_ = 0;
  grpc::Status final_status_;
  bool hold_open_ = false;
};

grpc::ServerGenericBidiReactor *Core::CreateReactor(grpc::GenericCallbackServerContext *context) {
  // The call owns itself and is deleted in OnDone; the set in Core only points to it.
  return new Call(this, context);
}

void Core::Record(const Request &request) {
  // Taken before the main mutex and kept while the listener runs. The main mutex is free by then,
  // so a listener may use the setters and getters, but calling OnRequest from it would deadlock.
  std::lock_guard<std::mutex> order(listener_mutex);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++request_count;
    if (record_limit > 0) {
      // With a limit of 2 and requests 1 and 2 kept, request 3 pushes out 1. A limit of 0 keeps
      // none, yet the count still rises.
      if (requests.size() >= record_limit) requests.pop_front();
      requests.push_back(request);
    }
    changed.notify_all();
  }
  if (listener) listener(request);
}

void Core::ReleaseHeld(const std::string *rpc) {
  std::vector<Call *> release;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (rpc) {
      held.erase(*rpc);
    } else {
      held.clear();
    }
    for (Call *call : calls) {
      if (call->state == Call::State::kHeld && (!rpc || call->name() == *rpc)) {
        call->state = Call::State::kAnswering;
        release.push_back(call);
      }
    }
  }
  // Answered after unlocking, because Answer takes the same mutex. The pointers stay valid
  // meanwhile: a claimed call is not finished by OnCancel, so it cannot be deleted before its
  // Answer.
  for (Call *call : release) call->Answer();
}

void Core::EndStreams() {
  std::vector<Call *> end;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (Call *call : calls) {
      if (!call->stream()) continue;
      if (call->state == Call::State::kOpen) {
        call->state = Call::State::kAnswering;
        end.push_back(call);
      } else {
        call->end_requested = true;
      }
    }
  }
  for (Call *call : end) call->EndOpenStream();
}

// ---- the server ----

struct FakeShellServer::Impl : Core {};


FakeShellServer::FakeShellServer(std::string address) : impl_(new Impl) { impl_->address = std::move(address); }

FakeShellServer::~FakeShellServer() { Stop(); }

const std::vector<std::string> &FakeShellServer::RpcNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    // Any message of the same .proto would do to reach its file descriptor. A method added there
    // is listed here by itself, but needs an entry in request_types too, or its calls get
    // UNIMPLEMENTED.
    const google::protobuf::ServiceDescriptor *service =
        kiv_shell_ipc::FloatRequest::descriptor()->file()->FindServiceByName("KivShellManagerService");
    for (int i = 0; i < service->method_count(); ++i) list.push_back(service->method(i)->name());
    return list;
  }();
  return names;
}

bool FakeShellServer::Start() {
  if (impl_->server) return true;
  impl_->error.clear();
  grpc::ServerBuilder builder;
  // Without this a second server on a taken port would quietly share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(impl_->address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(impl_.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // A unix socket has no port, so a port of 0 signals a failed bind only for the other addresses.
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
    // Keeps everything up to the last colon and puts in the real port: "[::1]:0" bound to 40123
    // becomes "[::1]:40123".
    impl_->bound_address = impl_->address.substr(0, impl_->address.rfind(':') + 1) + std::to_string(port);
  }
  return true;
}

void FakeShellServer::Stop() {
  if (!impl_->server) return;
  // Held calls and open streams have nothing pending that would end them, so they are finished
  // first; otherwise the shutdown would wait for its deadline to cancel them. This also clears all
  // holds, so a later Start begins without them.
  impl_->ReleaseHeld(nullptr);
  impl_->EndStreams();
  // Calls that arrive from now on are cancelled at the deadline. It is short
  // because shutting down also waits for connected clients to hang up.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  impl_->server->Wait();
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Calls point into Core, so their OnDone is awaited here, for five seconds at most.
    impl_->changed.wait_for(lock, std::chrono::seconds(5), [this] { return impl_->calls.empty(); });
  }
  impl_->server.reset();
}

const std::string &FakeShellServer::error() const { return impl_->error; }

std::string FakeShellServer::address() const { return impl_->server ? impl_->bound_address : impl_->address; }

int FakeShellServer::port() const { return impl_->port; }

void FakeShellServer::SetStatus(const std::string &rpc, grpc::Status status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->statuses[rpc] = std::move(status);
}

void FakeShellServer::SetOutputs(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->outputs = std::move(names);
}

// Takes the short name and affects requests not yet past the hold check; calls already being
// answered go on.
void FakeShellServer::Hold(const std::string &rpc) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->held.insert(rpc);
}

void FakeShellServer::Release(const std::string &rpc) { impl_->ReleaseHeld(&rpc); }

size_t FakeShellServer::HeldCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  size_t n = 0;
  for (Call *call : impl_->calls) n += call->state == Call::State::kHeld;
  return n;
}

void FakeShellServer::SetStateScript(std::vector<AppState> messages, grpc::Status final_status, bool hold_open) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->script = std::move(messages);
  impl_->final_status = std::move(final_status);
  impl_->hold_open = hold_open;
}

void FakeShellServer::EndStreams() { impl_->EndStreams(); }

std::vector<Request> FakeShellServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return std::vector<Request>(impl_->requests.begin(), impl_->requests.end());
}

bool FakeShellServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Compares with the total ever recorded, so requests dropped by the record limit count too. The
  // wake-up comes before the listener runs, so the listener may not have finished when this
  // returns.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->request_count >= n; });
}

size_t FakeShellServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->request_count;
}

void FakeShellServer::SetRecordLimit(size_t n) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->record_limit = n;
  while (impl_->requests.size() > n) impl_->requests.pop_front();
}

void FakeShellServer::OnRequest(std::function<void(const Request &)> listener) {
  // Waits for a listener that is running, so the old one is no longer in use once this returns.
  std::lock_guard<std::mutex> order(impl_->listener_mutex);
  impl_->listener = std::move(listener);
}

}  // namespace fakeshell
