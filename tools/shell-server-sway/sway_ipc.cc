/*
 * Finds the socket of a running sway and exchanges framed IPC messages with it over a Unix stream.
 * FindSocket picks a path by test connections; Connection::Open then makes a connection of its own
 * to a given path. Call is Send followed by one Read, and Read pulls the header and then the
 * payload through ReadExactly. Failures put a reason in `why`, and once framing may be lost the
 * connection is closed, so a caller must Open again before the next message.
 */
#include "sway_ipc.h"

#include <dirent.h>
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

namespace {

const char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The magic has no terminating null, so this is 6 bytes of magic, 4 of payload length and 4 of
// type: 14 in all.
constexpr size_t kHeaderSize = sizeof(kMagic) + 8;
// Far above any tree sway sends; a larger length means the stream is not sway's.
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr std::chrono::milliseconds kRestOfMessage{5000};

int connect_to(const std::string &path, std::string *why) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // `>=` keeps one byte for the terminating null that the copy below includes: with Linux's
  // 108-byte sun_path, a path of 107 characters fits and one of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    *why = path + ": path too long for a socket";
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    *why = path + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Connecting is the whole test and no message is sent. A socket file whose listener has died still
// exists, but refuses the connection.
bool Answers(const std::string &path, std::string *why) {
  int fd = connect_to(path, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string FindSocket(std::string *why) {
  // sway sets SWAYSOCK for what it starts; after sway restarts, that sway's
  // socket is gone and the new one has another pid in its name, found below.
  const char *swaysock = getenv("SWAYSOCK");
  std::string swaysock_why;
  if (swaysock && *swaysock) {
    if (Answers(swaysock, &swaysock_why)) return swaysock;
    // Kept to lead whatever reason the directory search ends with, so that the message covers both
    // attempts.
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
      // The length test stops prefix and suffix from sharing a dot: for uid 1000 the prefix has 14
      // characters, so "sway-ipc.1000.sock", with 18, falls short of the 19 needed.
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
  // Newest first, with nanoseconds deciding within the same second, so that the latest of several
  // live sways is chosen.
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec : a.first.tv_nsec > b.first.tv_nsec;
  });
  // A sway that was killed leaves its socket behind: only one that answers counts.
  for (const auto &candidate : found) {
    std::string ignored;
    if (Answers(candidate.second, &ignored)) return candidate.second;
  }
  *why = swaysock_why + "no live " + prefix + "*.sock in " + runtime;
  return "";
}

Connection::~Connection() { Close(); }

// Drops any earlier connection first, even if the new one then fails. An unreadable peer pid does
// not fail the call; it is left as 0, meaning unknown.
bool Connection::Open(const std::string &path, std::string *why) {
  Close();
  fd_ = connect_to(path, why);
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

bool Connection::Send(uint32_t type, const std::string &payload, std::string *why) {
  timed_out_ = false;
  if (fd_ < 0) {
    *why = "not connected to sway";
    return false;
  }
  std::string message(kMagic, sizeof(kMagic));
  // Length and type go out as raw 4-byte integers in the machine's own byte order, as the i3 IPC
  // protocol has them.
  uint32_t length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char *>(&length), 4);
  message.append(reinterpret_cast<const char *>(&type), 4);
  message += payload;
  size_t sent = 0;
  while (sent < message.size()) {
    // sway gone: EPIPE, not a signal that would end the server.
    ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("writing to sway: ") + strerror(errno);
      // Part of the message may already be written, and anything sent after it would be taken for
      // its remainder.
      Close();
      return false;
    }
    sent += n;
  }
  return true;
}

// Loops because a stream may deliver a message in pieces. A size of 0 succeeds at once, which is
// how an empty payload passes. Closing after a failure is left to Read.
bool Connection::ReadExactly(char *data, size_t size, std::chrono::steady_clock::time_point deadline,
                             std::string *why) {
  size_t got = 0;
  while (got < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd = {fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever. At 0 it still reports bytes that have
    // already arrived.
    int ready = poll(&pfd, 1, std::max<long>(0, left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *why = std::string("waiting for sway: ") + strerror(errno);
      return false;
    }
    if (ready == 0) {
      *why = "sway did not answer in time";
      timed_out_ = true;
      return false;
    }
    ssize_t n = ::recv(fd_, data + got, size - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      *why = n == 0 ? "sway closed its IPC connection" : std::string("reading from sway: ") + strerror(errno);
      return false;
    }
    got += n;
  }
  return true;
}

// A timeout before the first byte has two outcomes. With `timed_out` given, the connection stays
// open and the caller may Read again, as suits waiting for events. Without it the connection is
// closed, since a late answer would otherwise be read as the reply to the next request.
bool Connection::Read(uint32_t *type, std::string *payload, std::string *why, std::chrono::milliseconds timeout,
                      bool *timed_out) {
  if (timed_out) *timed_out = false;
  timed_out_ = false;
  if (fd_ < 0) {
    *why = "not connected to sway";
    return false;
  }
  // Waiting for a message may take the whole timeout; once it has begun, the
  // rest follows at once, and a short wait must not cut it in two.
  pollfd pfd = {fd_, POLLIN, 0};
  int ready;
  do ready = poll(&pfd, 1, int(timeout.count()));
  while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    *why = "sway did not answer in time";
    timed_out_ = true;
    if (timed_out) {
      *timed_out = true;
      return false;
    }
    Close();
    return false;
  }
  // One deadline covers header and payload together: a timeout of 100 ms still leaves 5 s for the
  // rest, while one of 20 s leaves 20 s.
  auto deadline = std::chrono::steady_clock::now() + std::max(timeout, kRestOfMessage);
  char header[kHeaderSize];
  if (!ReadExactly(header, sizeof(header), deadline, why)) {
    Close();
    return false;
  }
  uint32_t length;
  memcpy(&length, header + sizeof(kMagic), 4);
  memcpy(type, header + sizeof(kMagic) + 4, 4);
  // Must come before the payload is sized, as a bogus length could otherwise ask for up to 4 GiB.
  if (memcmp(header, kMagic, sizeof(kMagic)) != 0 || length > kMaxPayload) {
    *why = "sway's IPC socket sent something that is not an IPC message";
    Close();
    return false;
  }
  payload->assign(length, '\0');
  if (!ReadExactly(payload->data(), length, deadline, why)) {
    Close();
    return false;
  }
  return true;
}

// Expects the next message to be the answer, so it needs a connection without subscriptions: an
// event arriving first would have another type and end the connection.
bool Connection::Call(uint32_t type, const std::string &payload, std::string *reply, std::string *why,
                      std::chrono::milliseconds timeout) {
  if (!Send(type, payload, why)) return false;
  uint32_t reply_type = 0;
  if (!Read(&reply_type, reply, why, timeout)) {
    Close();
    return false;
  }
  if (reply_type != type) {
    *why = "sway answered message type " + std::to_string(type) + " with type " + std::to_string(reply_type);
    // Requests and replies are matched by order alone, so after one mismatch no later reply could
    // be relied on.
    Close();
    return false;
  }
  return true;
}

}  // namespace swayipc
