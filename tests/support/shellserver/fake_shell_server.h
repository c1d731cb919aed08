#pragma once

// A real gRPC server for KivShellManagerService on loopback, steered by a test:
// the product's scripted backend behind a recorder that sees each request as it
// came off the wire. Every RPC of the service is served. Each request is
// recorded with its method path, its raw bytes and its decoded message, also
// one whose bytes do not parse (answered INVALID_ARGUMENT, as the product's
// server does) and one for a method outside the service (UNIMPLEMENTED).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "shellserver/scripted_backend.h"
#include "shellserver/server.h"

namespace fakeshell {

using AppState = shellserver::AppState;

// A call as it came off the wire.
struct Request {
  std::string method;  // full path, "/kiv_shell_ipc.KivShellManagerService/SetAppFloat"
  std::string name;    // short RPC name, "SetAppFloat"
  std::string raw;     // the serialized request exactly as received
  std::shared_ptr<google::protobuf::Message> message;  // decoded; null if the bytes did not parse
  std::chrono::system_clock::time_point deadline;      // time_point::max() when the client set none
  std::vector<std::pair<std::string, std::string>> metadata;  // gRPC's own entries (user-agent) included

  // "SetAppFloat app_id: \"lensframe\" x_pos: 30 y_pos: 400", or "SetAppNormal <4 bytes that do not decode>"
  std::string Line() const;
  // Typed access to the decoded message, null on a type mismatch.
  template <typename T>
  const T *As() const { return dynamic_cast<const T *>(message.get()); }
};

class FakeShellServer {
 public:
  // address: "127.0.0.1:14005" (the fixed endpoint), "127.0.0.1:0" (any free port) or "unix:PATH".
  explicit FakeShellServer(std::string address = "127.0.0.1:14005");
  ~FakeShellServer();  // answers held calls and ends open streams, then stops

  static const std::vector<std::string> &RpcNames() { return shellserver::Server::RpcNames(); }

  // Binds and starts serving. False (with a reason in error()) if the address cannot be bound.
  bool Start();
  void Stop();
  const std::string &error() const;
  // The address actually bound, with the chosen port filled in ("127.0.0.1:40123").
  std::string address() const;
  int port() const;

  // What each call gets: see shellserver::ScriptedBackend.
  void SetStatus(const std::string &rpc, grpc::Status status) { backend_.SetStatus(rpc, std::move(status)); }
  void SetOutputs(std::vector<std::string> names) { backend_.SetOutputs(std::move(names)); }
  void Hold(const std::string &rpc) { backend_.Hold(rpc); }
  void Release(const std::string &rpc) { backend_.Release(rpc); }
  size_t HeldCount() const { return backend_.HeldCount(); }
  void SetStateScript(std::vector<AppState> messages, grpc::Status final_status = grpc::Status::OK,
                      bool hold_open = false) {
    backend_.SetStateScript(std::move(messages), std::move(final_status), hold_open);
  }
  void EndStreams() { backend_.EndStreams(); }

  // The requests recorded, oldest first (the last n of them under a record limit).
  std::vector<Request> Requests() const;
  // How many requests have arrived, whether or not they were kept.
  size_t RequestCount() const;
  // Keeps only the last n requests (0: none); the listener still sees every request.
  void SetRecordLimit(size_t n);
  // Waits until at least n requests have arrived. False on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Called on a server thread for each request as it is recorded, one at a
  // time and in the order recorded.
  void OnRequest(std::function<void(const Request &)> listener);

  struct Impl;

 private:
  friend class Call;
  void Record(const Request &request);

  shellserver::ScriptedBackend backend_;  // outlives the server
  std::shared_ptr<Impl> impl_;  // also held by the threads that run a backend method

  mutable std::mutex mutex_;  // guards the record
  mutable std::condition_variable recorded_;
  std::deque<Request> requests_;
  size_t record_limit_ = SIZE_MAX;
  size_t request_count_ = 0;
  std::mutex listener_mutex_;  // one request at a time, in recorded order
  std::function<void(const Request &)> listener_;
};

}  // namespace fakeshell
