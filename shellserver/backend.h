#pragma once

// What a server of KivShellManagerService does with each call.
//
// Writing a backend:
//  - Derive from shellserver::Backend and implement one method per RPC; hand
//    the backend to a shellserver::Server, which decodes the requests and
//    answers with what the methods return. A grpc::Status that is not OK goes
//    to the caller with its code and message as they are.
//  - Every method runs on a thread of gRPC's synchronous server, one for
//    each call in flight (gRPC makes them as calls come and lets them go
//    after), so it may block (on the compositor, say). Calls run at once on
//    different threads: a backend guards its own state.
//  - `caller` says who is asking: the gRPC peer and, for TCP, the caller's
//    host and port (peer.h finds the socket's owner and the processes behind
//    it), its deadline and metadata. A method that waits watches
//    caller.Ended() (or WaitEnded, or OnEnded for a condition variable of its
//    own): it turns true when the server stops, at once, and when the caller
//    cancels or gives up, within half a second (gRPC's synchronous API tells
//    of a cancel only when asked, so the server asks for the calls in
//    flight). Server::Stop waits for every method to return, so none may wait
//    past Ended().
//  - GetOutputs appends the names to `names`, in order.
//  - AppStatusState writes states with writer.Write until the stream is over
//    for the backend, Write returns false (the caller has gone), or
//    caller.Ended(); what it returns then ends the stream. The writer is
//    gone once the method returns.
//  - Received sees every call before its method runs; most backends leave it
//    alone. A request that does not parse (a text field that is not UTF-8)
//    never reaches the backend: the server answers it INVALID_ARGUMENT, and
//    gRPC answers a method outside the service UNIMPLEMENTED.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "kiv_shell.pb.h"

namespace shellserver {

class CallState;

// Who made a call, and whether it is still wanted.
struct Caller {
  std::string peer;  // as gRPC gives it: "ipv4:127.0.0.1:52144", "ipv6:[::1]:52144", "unix:..."
  std::string host;  // "127.0.0.1", "::1"; empty when the peer is not on TCP
  int port = 0;      // the caller's TCP port; 0 when the peer is not on TCP
  // time_point::max() when the caller set none.
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  // As received, gRPC's own entries (user-agent) included.
  std::vector<std::pair<std::string, std::string>> metadata;

  // The caller cancelled, its deadline passed or it went away.
  bool Cancelled() const;
  // The server is stopping: answer now.
  bool Stopping() const;
  // Either of them: nobody waits for more than a prompt answer.
  bool Ended() const;
  // Waits until Ended() or the timeout; gives Ended().
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // Runs `notify` once when the call ends, on whichever thread ends it; at
  // once if it has ended already. It must not block.
  void OnEnded(std::function<void()> notify) const;

  std::shared_ptr<CallState> state;  // made by the server; a Caller without one never ends
};

// "ipv4:127.0.0.1:52144" -> host "127.0.0.1", port 52144; false for a peer not on TCP.
bool ParsePeer(const std::string &peer, std::string *host, int *port);

// A call as it reached the server.
struct Request {
  std::string method;  // full path, "/kiv_shell_ipc.KivShellManagerService/SetAppFloat"
  std::string name;    // short RPC name, "SetAppFloat"
  const google::protobuf::Message *message = nullptr;  // the decoded request, during Received only
  // The call's deadline; time_point::max() when the client set none.
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  // The client's metadata as received, gRPC's own entries (user-agent) included.
  std::vector<std::pair<std::string, std::string>> metadata;

  // One line for a log: "SetAppFloat app_id: \"lensframe\" x_pos: 30 y_pos: 400"
  std::string Line() const;
};

// One message of an AppStatusState stream.
struct AppState {
  int32_t state = 0;
  std::string app_id;
};

// The messages of one AppStatusState stream.
class StateWriter {
 public:
  virtual ~StateWriter() = default;
  // Sends one message and waits until gRPC has taken it; from any thread,
  // one message after another. False once the caller has gone (Cancelled()
  // is true then): write no more, and return.
  virtual bool Write(int state, const std::string &app_id) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual grpc::Status ActivateApp(const Caller &caller, const kiv_shell_ipc::ActivateRequest &request) = 0;
  virtual grpc::Status DeactivateApp(const Caller &caller, const kiv_shell_ipc::DeactivateRequest &request) = 0;
  virtual grpc::Status SetAppSplit(const Caller &caller, const kiv_shell_ipc::SplitRequest &request) = 0;
  virtual grpc::Status SetAppFloat(const Caller &caller, const kiv_shell_ipc::FloatRequest &request) = 0;
  virtual grpc::Status SetAppFullscreen(const Caller &caller, const kiv_shell_ipc::FullscreenRequest &request) = 0;
  virtual grpc::Status SetAppNormal(const Caller &caller, const kiv_shell_ipc::NormalRequest &request) = 0;
  virtual grpc::Status SetAppOnOutput(const Caller &caller, const kiv_shell_ipc::AppOnOutputRequest &request) = 0;
  virtual grpc::Status SetAppPosition(const Caller &caller, const kiv_shell_ipc::AppPositionRequest &request) = 0;
  virtual grpc::Status SetAppScale(const Caller &caller, const kiv_shell_ipc::AppScaleRequest &request) = 0;
  virtual grpc::Status GetOutputs(const Caller &caller, const kiv_shell_ipc::OutputRequest &request,
                                  std::vector<std::string> *names) = 0;
  virtual grpc::Status AppStatusState(const Caller &caller, const kiv_shell_ipc::AppStateRequest &request,
                                      StateWriter &writer) = 0;

  virtual void Received(const Caller &caller, const Request &request) {
    (void)caller;
    (void)request;
  }
};

}  // namespace shellserver
