#include "peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace peer {

namespace {

// An address as the kernel prints it: each 32-bit word of the address in
// host order, eight hex digits per word.
struct Endpoint {
  bool v6 = false;
  uint32_t words[4] = {};
  int port = 0;
};

bool parse_peer(std::string text, Endpoint *end) {
  std::string v4_prefix = "ipv4:", v6_prefix = "ipv6:";
  bool v6;
  if (text.rfind(v4_prefix, 0) == 0) {
    v6 = false;
    text.erase(0, v4_prefix.size());
  } else if (text.rfind(v6_prefix, 0) == 0) {
    v6 = true;
    text.erase(0, v6_prefix.size());
  } else {
    return false;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  char *rest = nullptr;
  long number = strtol(port.c_str(), &rest, 10);
  if (port.empty() || *rest || number <= 0 || number > 65535) return false;
  end->port = int(number);
  end->v6 = v6;
  if (!v6) {
    in_addr addr;
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
    memcpy(end->words, &addr, 4);
    return true;
  }
  for (const char *open : {"[", "%5B", "%5b"})
    if (host.rfind(open, 0) == 0) host.erase(0, strlen(open));
  for (const char *close : {"]", "%5D", "%5d"}) {
    size_t n = strlen(close);
    if (host.size() >= n && host.compare(host.size() - n, n, close) == 0) host.erase(host.size() - n);
  }
  in6_addr addr;
  if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
  memcpy(end->words, &addr, 16);
  return true;
}

// "0100007F:A0B2" or the 32-digit form of tcp6.
bool parse_kernel_endpoint(const std::string &text, bool v6, Endpoint *end) {
  size_t colon = text.find(':');
  size_t digits = v6 ? 32 : 8;
  if (colon != digits) return false;
  for (size_t i = 0; i < digits / 8; ++i)
    end->words[i] = uint32_t(strtoul(text.substr(i * 8, 8).c_str(), nullptr, 16));
  end->port = int(strtol(text.c_str() + colon + 1, nullptr, 16));
  end->v6 = v6;
  return true;
}

bool same_address(const Endpoint &a, const Endpoint &b) {
  return a.v6 == b.v6 && memcmp(a.words, b.words, a.v6 ? 16 : 4) == 0;
}

// The kernel's line for a socket whose local end is `local` and whose far
// end has port `remote_port` (any port when 0). Sockets that linger closed
// (TIME_WAIT) have inode 0 and uid 0 and are skipped.
bool search(const char *table, bool v6, const Endpoint &local, int remote_port, Socket *found) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    Endpoint here, there;
    if (!parse_kernel_endpoint(local_text, v6, &here) || !parse_kernel_endpoint(remote_text, v6, &there)) continue;
    if (here.port != local.port || !same_address(here, local) || inode == 0) continue;
    if (remote_port != 0 && there.port != remote_port) continue;
    found->uid = uid_t(uid);
    found->inode = inode;
    return true;
  }
  return false;
}

}  // namespace

bool FindSocket(const std::string &text, int server_port, Socket *socket, std::string *why) {
  Endpoint end;
  if (!parse_peer(text, &end)) {
    *why = "the caller is not on a TCP connection";
    return false;
  }
  if (search(end.v6 ? "/proc/net/tcp6" : "/proc/net/tcp", end.v6, end, server_port, socket)) return true;
  // gRPC names an IPv4 caller ipv4: also when its socket is an IPv6 one
  // (gRPC's own clients use dual-stack sockets), and the other way round.
  static const uint32_t mapped_prefix[3] = {0, 0, htonl(0xffff)};
  Endpoint other = end;
  if (!end.v6) {
    other.v6 = true;
    memcpy(other.words, mapped_prefix, sizeof(mapped_prefix));
    other.words[3] = end.words[0];
  } else if (memcmp(end.words, mapped_prefix, sizeof(mapped_prefix)) == 0) {
    other.v6 = false;
    other.words[0] = end.words[3];
  } else {
    other.port = 0;
  }
  if (other.port != 0 && search(other.v6 ? "/proc/net/tcp6" : "/proc/net/tcp", other.v6, other, server_port, socket))
    return true;
  *why = "the caller's socket is not one of this machine's";
  return false;
}

bool Holds(pid_t pid, unsigned long inode) {
  std::string target = "socket:[" + std::to_string(inode) + "]";
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *fds = opendir(fd_dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent *fd = readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char link[64];
    ssize_t n = readlink((fd_dir + "/" + fd->d_name).c_str(), link, sizeof(link) - 1);
    if (n > 0 && size_t(n) == target.size() && memcmp(link, target.data(), n) == 0) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

std::vector<pid_t> ProcessesHolding(const Socket &socket) {
  std::vector<pid_t> pids;
  DIR *proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent *entry = readdir(proc)) {
    char *rest = nullptr;
    long pid = strtol(entry->d_name, &rest, 10);
    if (*rest || pid <= 0) continue;
    // Only a process of the socket's owner made it or was handed it by one.
    struct stat st;
    if (stat((std::string("/proc/") + entry->d_name).c_str(), &st) != 0 || st.st_uid != socket.uid) continue;
    if (Holds(pid_t(pid), socket.inode)) pids.push_back(pid_t(pid));
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace peer
