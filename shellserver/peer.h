#pragma once

// Who is calling: the gRPC peer's TCP socket as the kernel knows it in our
// network namespace (asked through sock_diag, else read from /proc/net/tcp
// and tcp6), its owner, and the processes that hold it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peer {

struct Socket {
  uid_t uid = 0;
  unsigned long inode = 0;
  uint64_t cookie = 0;  // the kernel's number for it, never reused; 0 when not known
};

// host and port: the caller's, as shellserver::ParsePeer gives them
// ("127.0.0.1" or "::1", 41234). server_host and server_port: the address
// served ("127.0.0.1", "::", "0.0.0.0"...) and its port, to tell the
// caller's connection from others that share its local port. False with a
// reason when the peer is not a TCP socket on this machine.
bool FindSocket(const std::string &host, int port, const std::string &server_host, int server_port, Socket *socket,
                std::string *why);

// The processes of the socket's owner with the socket open, lowest pid
// first. Only processes whose descriptors we may read are seen: our own
// user's, or all as root.
std::vector<pid_t> ProcessesHolding(const Socket &socket);
// The same, looked up once per socket and then answered from memory: what
// to ask for every request of a connection.
std::vector<pid_t> Holders(const Socket &socket);
// Whether process pid has the socket with this inode open.
bool Holds(pid_t pid, unsigned long inode);
// When process pid started (clock ticks after boot, /proc/PID/stat), which
// tells it from a later process given the same pid; 0 when it is not there.
unsigned long long StartTime(pid_t pid);

}  // namespace peer
