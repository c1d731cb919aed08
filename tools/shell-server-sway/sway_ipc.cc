#include "sway_ipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace swayipc {

const char kNoAnswer[] = "sway did not answer in time";

namespace {

using Clock = std::chrono::steady_clock;

const char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t kHeaderSize = sizeof(kMagic) + 8;
// Far above any tree sway sends; a larger length means the stream is not sway's.
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr std::chrono::milliseconds kRestOfMessage{5000};
// sway listens with a short queue; a busy sway empties it soon, a stopped
// one never: tried again after 5 ms, then less and less often.
constexpr std::chrono::milliseconds kQueueFullPause{5}, kQueueFullLongestPause{100};

enum class Waited { kReady, kTimedOut, kCancelled, kFailed };

// Waits for events on fd, or for limit.cancel to be readable, until the deadline.
Waited wait_for(int fd, short events, const Limit &limit) {
  for (;;) {
    int timeout = -1;
    if (limit.deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - Clock::now()).count();
      timeout = int(std::clamp<long long>(left, 0, 1 << 30));
    }
    pollfd pfds[2] = {{fd, events, 0}, {limit.cancel, POLLIN, 0}};
    int ready = poll(pfds, limit.cancel >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Waited::kFailed;
    if (limit.cancel >= 0 && pfds[1].revents) return Waited::kCancelled;
    if (ready == 0) return Waited::kTimedOut;
    return Waited::kReady;
  }
}

// A connected, non-blocking socket, or -1 with *why. sway's listen queue is
// full while it does not accept (stopped, or for a moment when busy): the
// kernel then refuses at once, and the connect is tried again until the limit.
int connect_to(const std::string &path, std::string *why, const Limit &limit, bool *timed_out = nullptr,
               bool *cancelled = nullptr) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    *why = path + ": path too long for a socket";
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return -1;
  }
  for (std::chrono::milliseconds wait = kQueueFullPause;; wait = std::min(wait * 2, kQueueFullLongestPause)) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    Limit pause = limit;
    pause.deadline = std::min(limit.deadline, Clock::now() + wait);
    // The pause ends by its own deadline; only the caller's counts.
    Waited waited = wait_for(-1, 0, pause);
    if (waited == Waited::kCancelled || Clock::now() >= limit.deadline) {
      bool cancel = waited == Waited::kCancelled;
      *why = path + (cancel ? ": given up" : ": sway accepts no connection (stopped, or stuck)");
      if (timed_out) *timed_out = !cancel;
      if (cancelled) *cancelled = cancel;
      close(fd);
      return -1;
    }
  }
  *why = path + ": " + strerror(errno);
  close(fd);
  return -1;
}

}  // namespace

bool Answers(const std::string &path, std::string *why, const Limit &limit) {
  int fd = connect_to(path, why, limit);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string FindSocket(std::string *why) { return FindSocket(why, Limit::In(std::chrono::milliseconds(5000))); }

std::string FindSocket(std::string *why, const Limit &limit) {
  // sway sets SWAYSOCK for what it starts; after sway restarts, that sway's
  // socket is gone and the new one has another pid in its name, found below.
  const char *swaysock = getenv("SWAYSOCK");
  std::string swaysock_why;
  if (swaysock && *swaysock) {
    if (Answers(swaysock, &swaysock_why, limit)) return swaysock;
    swaysock_why = "SWAYSOCK " + swaysock_why + "; ";
  }
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) {
    *why = swaysock_why + (swaysock_why.empty() ? "neither SWAYSOCK nor XDG_RUNTIME_DIR is set"
                                                : "XDG_RUNTIME_DIR is not set");
    return "";
  }
  std::string prefix = "sway-ipc." + std::to_string(getuid()) + ".";
  std::vector<std::pair<timespec, std::string>> found;
  if (DIR *dir = opendir(runtime)) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 5 ||
          name.compare(name.size() - 5, 5, ".sock") != 0)
        continue;
      std::string path = std::string(runtime) + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) found.push_back({st.st_mtim, path});
    }
    closedir(dir);
  } else {
    *why = swaysock_why + runtime + ": " + strerror(errno);
    return "";
  }
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec : a.first.tv_nsec > b.first.tv_nsec;
  });
  // A sway that was killed leaves its socket behind: only one that answers counts.
  for (const auto &candidate : found) {
    std::string ignored;
    if (Answers(candidate.second, &ignored, limit)) return candidate.second;
  }
  *why = swaysock_why + "no live " + prefix + "*.sock in " + runtime;
  return "";
}

Connection::~Connection() { Close(); }

bool Connection::Open(const std::string &path, std::string *why) {
  return Open(path, why, Limit::In(std::chrono::milliseconds(5000)));
}

bool Connection::Open(const std::string &path, std::string *why, const Limit &limit) {
  Close();
  timed_out_ = cancelled_ = false;
  fd_ = connect_to(path, why, limit, &timed_out_, &cancelled_);
  if (fd_ < 0) return false;
  ucred cred = {};
  socklen_t len = sizeof(cred);
  peer_pid_ = getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
  return true;
}

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  peer_pid_ = 0;
}

bool Connection::Wait(short events, const Limit &limit, std::string *why) {
  switch (wait_for(fd_, events, limit)) {
    case Waited::kReady:
      return true;
    case Waited::kTimedOut:
      *why = kNoAnswer;
      timed_out_ = true;
      return false;
    case Waited::kCancelled:
      *why = "given up";
      cancelled_ = true;
      return false;
    case Waited::kFailed:
      break;
  }
  *why = std::string("waiting for sway: ") + strerror(errno);
  return false;
}

bool Connection::Send(uint32_t type, const std::string &payload, std::string *why, const Limit &limit) {
  timed_out_ = cancelled_ = false;
  if (fd_ < 0) {
    *why = "not connected to sway";
    return false;
  }
  std::string message(kMagic, sizeof(kMagic));
  uint32_t length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char *>(&length), 4);
  message.append(reinterpret_cast<const char *>(&type), 4);
  message += payload;
  size_t sent = 0;
  while (sent < message.size()) {
    // sway gone: EPIPE, not a signal that would end the server.
    ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A sway that reads nothing fills the socket's buffer.
      if (Wait(POLLOUT, limit, why)) continue;
      Close();
      return false;
    }
    if (n < 0) {
      *why = std::string("writing to sway: ") + strerror(errno);
      Close();
      return false;
    }
    sent += n;
  }
  return true;
}

bool Connection::ReadExactly(char *data, size_t size, const Limit &limit, std::string *why) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd_, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!Wait(POLLIN, limit, why)) return false;
      continue;
    }
    if (n <= 0) {
      *why = n == 0 ? "sway closed its IPC connection" : std::string("reading from sway: ") + strerror(errno);
      return false;
    }
    got += n;
  }
  return true;
}

bool Connection::Read(uint32_t *type, std::string *payload, std::string *why, const Limit &limit, bool idle_ok) {
  timed_out_ = cancelled_ = false;
  if (fd_ < 0) {
    *why = "not connected to sway";
    return false;
  }
  // Waiting for a message may take until the limit; once it has begun, the
  // rest follows at once, and a short wait must not cut it in two.
  if (!Wait(POLLIN, limit, why)) {
    if (!(idle_ok && timed_out_)) Close();
    return false;
  }
  Limit rest = limit;
  rest.deadline = std::max(limit.deadline, Clock::now() + kRestOfMessage);
  char header[kHeaderSize];
  if (!ReadExactly(header, sizeof(header), rest, why)) {
    Close();
    return false;
  }
  uint32_t length;
  memcpy(&length, header + sizeof(kMagic), 4);
  memcpy(type, header + sizeof(kMagic) + 4, 4);
  if (memcmp(header, kMagic, sizeof(kMagic)) != 0 || length > kMaxPayload) {
    *why = "sway's IPC socket sent something that is not an IPC message";
    Close();
    return false;
  }
  payload->assign(length, '\0');
  if (!ReadExactly(payload->data(), length, rest, why)) {
    Close();
    return false;
  }
  return true;
}

bool Connection::Call(uint32_t type, const std::string &payload, std::string *reply, std::string *why,
                      std::chrono::milliseconds timeout) {
  return Call(type, payload, reply, why, Limit::In(timeout));
}

bool Connection::Call(uint32_t type, const std::string &payload, std::string *reply, std::string *why,
                      const Limit &limit) {
  if (!Send(type, payload, why, limit)) return false;
  uint32_t reply_type = 0;
  if (!Read(&reply_type, reply, why, limit)) {
    Close();
    return false;
  }
  if (reply_type != type) {
    *why = "sway answered message type " + std::to_string(type) + " with type " + std::to_string(reply_type);
    Close();
    return false;
  }
  return true;
}

}  // namespace swayipc
