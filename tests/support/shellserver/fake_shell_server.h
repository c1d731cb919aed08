#pragma once

// A real gRPC server for KivShellManagerService on loopback, steered by a test.
// Every RPC of the service is served. Each request is recorded with its method
// path, its raw bytes as they came off the wire and its decoded message.
// Requests whose bytes do not parse are recorded and answered INTERNAL, as a
// generated service would; a method outside the service gets UNIMPLEMENTED.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

namespace fakeshell {

struct Request {
  std::string method;  // full path, "/kiv_shell_ipc.KivShellManagerService/SetAppFloat"
  std::string name;    // short RPC name, "SetAppFloat"
  std::string raw;     // the serialized request exactly as received
  std::shared_ptr<google::protobuf::Message> message;  // decoded; null if the bytes did not parse
  // The call's deadline; time_point::max() when the client set none.
  std::chrono::system_clock::time_point deadline;
  // The client's metadata as received, gRPC's own entries (user-agent) included.
  std::vector<std::pair<std::string, std::string>> metadata;

  // The line the standalone server prints: "SetAppFloat app_id: \"lensframe\" x_pos: 30 y_pos: 400"
  std::string Line() const;
  // Typed access to the decoded message, null on a type mismatch.
  template <typename T>
  const T *As() const { return dynamic_cast<const T *>(message.get()); }
};

struct AppState {
  int state;
  std::string app_id;
};

class FakeShellServer {
 public:
  // address: "127.0.0.1:14005" (the fixed endpoint), "127.0.0.1:0" (any free port) or "unix:PATH".
  explicit FakeShellServer(std::string address = "127.0.0.1:14005");
  ~FakeShellServer();  // releases held calls and ends open streams, then stops

  // The short names of the service's RPCs, in schema order.
  static const std::vector<std::string> &RpcNames();

  // Binds and starts serving. False (with a reason in error()) if the address cannot be bound.
  bool Start();
  void Stop();
  const std::string &error() const;
  // The address actually bound, with the chosen port filled in ("127.0.0.1:40123").
  std::string address() const;
  int port() const;

  // Status for every later call of one RPC, by short name ("SetAppFloat"). OK unless set.
  // For "AppStatusState" a non-OK status ends each stream at once, without messages.
  void SetStatus(const std::string &rpc, grpc::Status status);
  // The outputs that GetOutputs lists, in this order (empty names allowed).
  void SetOutputs(std::vector<std::string> names);

  // While held, calls of that RPC are recorded on arrival but not answered
  // (for "AppStatusState": the script does not start). A client that cancels
  // a held call gets CANCELLED.
  void Hold(const std::string &rpc);
  // Answers every held call of that RPC (with its status) and stops holding.
  void Release(const std::string &rpc);
  // Number of calls currently held unanswered.
  size_t HeldCount() const;

  // What AppStatusState plays to each stream: the messages in order, then
  // the final status; with hold_open, the stream stays open after the
  // messages until EndStreams() (or Stop()).
  void SetStateScript(std::vector<AppState> messages, grpc::Status final_status = grpc::Status::OK,
                      bool hold_open = false);
  // Ends the streams now open with the script's final status; streams still
  // playing end after their messages instead of staying open.
  void EndStreams();

  // The requests recorded, oldest first (the last n of them under a record limit).
  std::vector<Request> Requests() const;
  // How many requests have arrived, whether or not they were kept.
  size_t RequestCount() const;
  // Keeps only the last n requests (0: none), for a server that serves
  // without end; the listener still sees every request.
  void SetRecordLimit(size_t n);
  // Waits until at least n requests have arrived. False on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Called on a gRPC thread for each request as it is recorded.
  void OnRequest(std::function<void(const Request &)> listener);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakeshell
