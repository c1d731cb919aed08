#include "shellserver/peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "shellclient/parse_integer.h"
#include "shellclient/text.h"
#include "shellserver/backend.h"

namespace peer {

namespace {

// An address as the kernel prints it: each 32-bit word of the address in
// host order, eight hex digits per word.
struct Endpoint {
  bool v6 = false;
  uint32_t words[4] = {};
  int port = 0;
};

// A host as ParsePeer gives it ("127.0.0.1", "::1") and a port.
bool parse_endpoint(const std::string &host, int port, Endpoint *end) {
  if (port <= 0 || port > 65535) return false;
  end->port = port;
  end->v6 = host.find(':') != std::string::npos;
  return inet_pton(end->v6 ? AF_INET6 : AF_INET, host.c_str(), end->words) == 1;
}

// All of [first, last) as a hex number that fits T.
template <typename T>
bool parse_hex(const char *first, const char *last, T *value) {
  return shellclient::ParseInteger(std::string_view(first, last - first), std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max(), shellclient::Signs::kNone, value,
                                   16) == shellclient::IntError::kNone;
}

// "0100007F:A0B2" or the 32-digit form of tcp6.
bool parse_kernel_endpoint(const std::string &text, bool v6, Endpoint *end) {
  size_t colon = text.find(':');
  size_t digits = v6 ? 32 : 8;
  if (colon != digits) return false;
  const char *p = text.data();
  for (size_t i = 0; i < digits / 8; ++i)
    if (!parse_hex(p + i * 8, p + i * 8 + 8, &end->words[i])) return false;
  uint16_t port = 0;
  if (!parse_hex(p + colon + 1, p + text.size(), &port)) return false;
  end->port = port;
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
    found->cookie = 0;  // the tables do not show it
    return true;
  }
  return false;
}

const uint32_t kMappedPrefix[3] = {0, 0, htonl(0xffff)};

// The same address in the other family: a v4 one as ::ffff:a.b.c.d and back.
// gRPC names an IPv4 caller ipv4: also when its socket is an IPv6 one
// (gRPC's own clients use dual-stack sockets), and the other way round.
bool other_family(const Endpoint &end, Endpoint *other) {
  *other = end;
  if (!end.v6) {
    other->v6 = true;
    memcpy(other->words, kMappedPrefix, sizeof(kMappedPrefix));
    other->words[3] = end.words[0];
    return true;
  }
  if (memcmp(end.words, kMappedPrefix, sizeof(kMappedPrefix)) != 0) return false;
  other->v6 = false;
  other->words[0] = end.words[3];
  return true;
}

bool unspecified(const Endpoint &end) {
  for (size_t i = 0; i < (end.v6 ? 4u : 1u); ++i)
    if (end.words[i] != 0) return false;
  return true;
}

enum class Diag { kFound, kAbsent, kUnavailable };

// The kernel's answer to one lookup.
Diag diag_answer(char *reply, int left, const Endpoint &local, const Endpoint &remote, Socket *found) {
  for (auto *h = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::kUnavailable;
      int error = -reinterpret_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
      return error == ENOENT ? Diag::kAbsent : Diag::kUnavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto *socket = reinterpret_cast<inet_diag_msg *>(NLMSG_DATA(h));
    if (ntohs(socket->id.idiag_sport) != local.port || ntohs(socket->id.idiag_dport) != remote.port)
      return Diag::kUnavailable;  // not an answer to this question
    // A connection that lingers closed (TIME_WAIT) has no owner.
    if (socket->idiag_inode == 0) return Diag::kAbsent;
    found->uid = uid_t(socket->idiag_uid);
    found->inode = socket->idiag_inode;
    found->cookie = uint64_t(socket->id.idiag_cookie[0]) | uint64_t(socket->id.idiag_cookie[1]) << 32;
    return Diag::kFound;
  }
  return Diag::kUnavailable;
}

// One netlink socket for every lookup, opened at the first.
std::mutex diag_mutex;
int diag_fd = -1;
uint32_t diag_seq = 0;

// Asks the kernel (sock_diag) for the one TCP socket whose local end is
// `local` and whose far end is `remote`: a lookup in its connection table,
// where reading /proc/net/tcp lists every socket of the machine.
Diag diag_lookup(const Endpoint &local, const Endpoint &remote, Socket *found) {
  std::lock_guard<std::mutex> lock(diag_mutex);
  if (diag_fd < 0) diag_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag_fd < 0) return Diag::kUnavailable;
  const int fd = diag_fd;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++diag_seq;
  message.request.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(uint16_t(local.port));
  message.request.id.idiag_dport = htons(uint16_t(remote.port));
  memcpy(message.request.id.idiag_src, local.words, local.v6 ? 16 : 4);
  memcpy(message.request.id.idiag_dst, remote.words, remote.v6 ? 16 : 4);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) !=
      ssize_t(sizeof(message)))
    return Diag::kUnavailable;
  // The kernel answers while it takes the request: the reply is there now.
  // One left over from an earlier question is read past.
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    ssize_t n;
    do n = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return Diag::kUnavailable;
    auto *first = reinterpret_cast<nlmsghdr *>(reply);
    if (NLMSG_OK(first, int(n)) && first->nlmsg_seq != message.header.nlmsg_seq) continue;
    return diag_answer(reply, int(n), local, remote, found);
  }
}

// Cleared for good once the kernel (or an emulator such as qemu-user) has
// shown it has no sock_diag for TCP.
std::atomic<bool> diag_works{true};

}  // namespace

bool FindSocket(const std::string &host, int port, const std::string &server_host, int server_port, Socket *socket,
                std::string *why) {
  Endpoint end;
  if (!parse_endpoint(host, port, &end)) {
    *why = "the caller is not on a TCP connection";
    return false;
  }
  Endpoint other;
  bool has_other = other_family(end, &other);
  if (diag_works) {
    // The caller's socket: the peer's address and port at its end, ours at
    // the other. Our address is the one we listen on; listening on every
    // address, a caller on this machine comes, as a rule, from the address
    // it called.
    std::vector<Endpoint> servers;
    Endpoint listening;
    if (parse_endpoint(server_host, server_port, &listening) && !unspecified(listening)) servers.push_back(listening);
    Endpoint same = end;
    same.port = server_port;
    servers.push_back(same);
    bool unavailable = false;
    for (const Endpoint &server : servers) {
      Endpoint server_other;
      for (int family = 0; family < 2; ++family) {
        const Endpoint &local = family == 0 ? end : other;
        if (family == 1 && !has_other) continue;
        // Both ends in the caller's family.
        Endpoint remote = server;
        if (remote.v6 != local.v6) {
          if (!other_family(server, &server_other)) continue;
          remote = server_other;
        }
        Diag result = diag_lookup(local, remote, socket);
        if (result == Diag::kFound) return true;
        if (result == Diag::kUnavailable) unavailable = true;
      }
      if (unavailable) break;
    }
    if (unavailable) diag_works = false;
  }
  // Where sock_diag cannot answer, and for a caller that came from another
  // address than the one it called: the kernel's full tables.
  if (search(end.v6 ? "/proc/net/tcp6" : "/proc/net/tcp", end.v6, end, server_port, socket)) return true;
  if (has_other && search(other.v6 ? "/proc/net/tcp6" : "/proc/net/tcp", other.v6, other, server_port, socket))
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

unsigned long long StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command name, in parentheses, may hold anything: count from its end.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // State is field 3, the start time field 22.
  for (int i = 3; i < 22; ++i)
    if (!(fields >> field)) return 0;
  unsigned long long start = 0;
  return fields >> start ? start : 0;
}

std::vector<pid_t> ProcessesHolding(const Socket &socket) {
  std::vector<pid_t> pids;
  DIR *proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent *entry = readdir(proc)) {
    pid_t pid = 0;
    if (shellclient::ParseInteger(entry->d_name, 1, std::numeric_limits<pid_t>::max(), shellclient::Signs::kNone,
                                  &pid) != shellclient::IntError::kNone)
      continue;
    // Only a process of the socket's owner made it or was handed it by one.
    struct stat st;
    if (stat((std::string("/proc/") + entry->d_name).c_str(), &st) != 0 || st.st_uid != socket.uid) continue;
    if (Holds(pid, socket.inode)) pids.push_back(pid);
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<pid_t> Holders(const Socket &socket) {
  // A caller keeps its connection for many calls; its socket, and so the
  // processes that made it, stay the same while it is open. A new
  // connection, also one from a port used before, is a new socket.
  static std::mutex mutex;
  static std::map<std::pair<unsigned long, uint64_t>, std::vector<pid_t>> known;
  constexpr size_t kMaxKnown = 1024;
  const auto key = std::make_pair(socket.inode, socket.cookie);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known.find(key);
    if (found != known.end()) return found->second;
  }
  std::vector<pid_t> pids = ProcessesHolding(socket);
  if (pids.empty()) return pids;
  std::lock_guard<std::mutex> lock(mutex);
  // Connections that have closed are not told apart from open ones: past
  // the bound, all are forgotten and found again when they call.
  if (known.size() >= kMaxKnown) known.clear();
  known[key] = pids;
  return pids;
}

}  // namespace peer

namespace shellserver {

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
  *host = shellclient::UnbracketHost(rest.substr(0, colon));
  *port = static_cast<int>(number);
  return true;
}

}  // namespace shellserver
