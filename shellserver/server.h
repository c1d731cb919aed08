#pragma once

// Serves KivShellManagerService on one address, every RPC handed to a
// Backend (see backend.h).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shellserver/backend.h"

namespace shellserver {

class Server {
 public:
  // address: "127.0.0.1:14005", "127.0.0.1:0" (any free port) or "unix:PATH".
  // The backend must outlive the server.
  Server(std::string address, Backend *backend);
  ~Server();  // stops
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Where the server's own lines go (one line each, no line end); standard
  // error, after the program's name, unless set. Today only requests that do
  // not parse are told of, at most once a minute.
  void SetLog(std::function<void(const std::string &)> log);

  // The short names of the service's RPCs, in schema order.
  static const std::vector<std::string> &RpcNames();
  static bool IsRpcName(const std::string &name);

  // Binds and starts serving. False, with "cannot listen on ADDRESS: REASON"
  // in error(), if the address cannot be bound; a port that another server
  // holds is refused, never shared.
  bool Start();
  // Ends every call in order: each Caller turns Ended(), the backend's
  // methods answer, then the server shuts down. Returns once no backend
  // method runs any more. A server may be started again.
  void Stop();
  const std::string &error() const;
  // The address actually bound, with the chosen port filled in ("127.0.0.1:40123").
  std::string address() const;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why `address` cannot be bound, found by trying it with a plain socket the
// way gRPC binds it ("Address already in use").
std::string ListenFailure(const std::string &address);

// The host of a HOST:PORT address, without the brackets of an IPv6 one:
// "[::1]:14005" -> "::1", "127.0.0.1:0" -> "127.0.0.1".
std::string ListenHost(const std::string &address);

// Whether a server that tells its callers apart by their TCP socket can
// serve the value of --listen; if not, `problem` is the usage line
// ("--listen: ...").
bool CheckListenOption(const std::string &value, std::string *problem);

}  // namespace shellserver
