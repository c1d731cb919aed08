#pragma once

// A real gRPC server for KivShellManagerService on loopback, steered by a test:
// the product's server with its scripted backend. Every RPC of the service is
// served. Each request is recorded with its method path, its raw bytes as they
// came off the wire and its decoded message. Requests whose bytes do not
// parse are recorded and answered INTERNAL, as a generated service would; a
// method outside the service gets UNIMPLEMENTED.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shellserver/scripted_backend.h"
#include "shellserver/server.h"

namespace fakeshell {

using Request = shellserver::Request;
using AppState = shellserver::AppState;

class FakeShellServer {
 public:
  // address: "127.0.0.1:14005" (the fixed endpoint), "127.0.0.1:0" (any free port) or "unix:PATH".
  explicit FakeShellServer(std::string address = "127.0.0.1:14005") : server_(std::move(address), &backend_) {}
  ~FakeShellServer() { Stop(); }  // answers held calls and ends open streams, then stops

  static const std::vector<std::string> &RpcNames() { return shellserver::Server::RpcNames(); }

  // Binds and starts serving. False (with a reason in error()) if the address cannot be bound.
  bool Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  const std::string &error() const { return server_.error(); }
  // The address actually bound, with the chosen port filled in ("127.0.0.1:40123").
  std::string address() const { return server_.address(); }
  int port() const { return server_.port(); }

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

  std::vector<Request> Requests() const { return backend_.Requests(); }
  size_t RequestCount() const { return backend_.RequestCount(); }
  void SetRecordLimit(size_t n) { backend_.SetRecordLimit(n); }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    return backend_.WaitForRequests(n, timeout);
  }
  void OnRequest(std::function<void(const Request &)> listener) { backend_.OnRequest(std::move(listener)); }

 private:
  shellserver::ScriptedBackend backend_;  // outlives the server
  shellserver::Server server_;
};

}  // namespace fakeshell
