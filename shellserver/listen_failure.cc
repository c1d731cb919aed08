/*
 * Checks a listen address before use, and finds out why one cannot be listened on by resolving and
 * binding it again with plain sockets. Both ways of failing end in a text for the user.
 */
#include "shellserver/server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shellclient/text.h"

namespace shellserver {

// Cuts at the last colon, since an IPv6 host holds colons itself: "[::1]:50051" gives "[::1]" and
// then "::1".
std::string ListenHost(const std::string &address) {
  return shellclient::UnbracketHost(address.substr(0, address.rfind(':')));
}

bool CheckListenOption(const std::string &value, std::string *problem) {
  if (value.empty()) {
    *problem = "--listen needs an address";
    return false;
  }
  if (!shellclient::CheckAddress(value, true, problem)) {
    *problem = "--listen: " + *problem;
    return false;
  }
  // CheckAddress accepts unix: addresses too, so they have to be turned away here.
  if (value.rfind("unix:", 0) == 0) {
    *problem = "--listen: only a TCP address can be served: callers are told apart by their TCP socket";
    return false;
  }
  return true;
}

std::string ListenFailure(const std::string &address) {
  if (address.rfind("unix:", 0) == 0) return "cannot bind the socket";
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "not a HOST:PORT address";
  std::string host = ListenHost(address), port = address.substr(colon + 1);
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo *found = nullptr;
  // An empty host, as in ":50051", is passed as null, which with AI_PASSIVE resolves to the
  // wildcard addresses.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return gai_strerror(rc);
  // Tried the way gRPC binds: SO_REUSEADDR, no SO_REUSEPORT.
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
    // Read before close, which may change errno. A later failure replaces an earlier one.
    if (!bound) reason = strerror(errno);
    close(fd);
    if (bound) break;
  }
  freeaddrinfo(found);
  return reason;
}

}  // namespace shellserver
