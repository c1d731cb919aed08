// Every client connection runs through a relay on the compositor's thread: the client's
// socket on one side, a socket pair served by libwayland on the other, bytes and file
// descriptors passed on unchanged in both directions.
//
// Why: libwayland-server acts on a hang-up before it reads what came with it, so a client
// that flushes its last requests and closes at once would lose them here, and the record
// could not show how a client ends. The relay reads the client to its end first and only
// then shuts down the writing side of the pair: libwayland reads and dispatches every
// request, then finds the end of the stream and records the disconnect after them.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace testcomp {

namespace {

constexpr size_t kReadSize = 16384;
constexpr size_t kMaxFds = 253;            // the kernel's limit per message
constexpr size_t kQueueLimit = 1u << 20;  // stop reading a side whose peer lags this far behind

size_t queued(const std::deque<Relay::Chunk>& q) {
  size_t n = 0;
  for (const Relay::Chunk& c : q) n += c.bytes.size() - c.sent;
  return n;
}

void close_fds(std::deque<Relay::Chunk>& q) {
  for (Relay::Chunk& c : q)
    for (int fd : c.fds) ::close(fd);
  q.clear();
}

// Reads what is there; false at the end of the stream or on an error.
bool read_into(int fd, std::deque<Relay::Chunk>& q) {
  for (;;) {
    Relay::Chunk c;
    c.bytes.resize(kReadSize);
    iovec iov{c.bytes.data(), c.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* fds = reinterpret_cast<const int*>(CMSG_DATA(h));
      c.fds.insert(c.fds.end(), fds, fds + count);
    }
    c.bytes.resize(size_t(n));
    q.push_back(std::move(c));
    if (queued(q) >= kQueueLimit) return true;
  }
}

// Sends what is queued, each chunk's descriptors with its first byte. 1: all sent,
// 0: the socket is full, -1: the peer is gone.
int write_from(int fd, std::deque<Relay::Chunk>& q) {
  while (!q.empty()) {
    Relay::Chunk& c = q.front();
    iovec iov{c.bytes.data() + c.sent, c.bytes.size() - c.sent};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!c.fds.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * c.fds.size());
      cmsghdr* h = CMSG_FIRSTHDR(&msg);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * c.fds.size());
      std::memcpy(CMSG_DATA(h), c.fds.data(), sizeof(int) * c.fds.size());
    }
    ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0) return -1;
    for (int passed : c.fds) ::close(passed);  // the peer has its own copies now
    c.fds.clear();
    c.sent += size_t(n);
    if (c.sent == c.bytes.size()) q.pop_front();
  }
  return 1;
}

}  // namespace

void Relay::client_gone() {
  close_fds(down);
  if (client_source) wl_event_source_remove(client_source);
  client_source = nullptr;
  ::close(client_fd);
  client_fd = -1;
}

void Relay::update() {
  if (client_fd >= 0 && server_fd < 0 && down.empty()) client_gone();  // libwayland let it go
  if (client_fd < 0) close_fds(down);
  if (server_fd < 0) close_fds(up);
  // Only once all the client sent is with libwayland does it see the end.
  if (client_fd < 0 && up.empty() && !shut_down && server_fd >= 0) {
    shutdown(server_fd, SHUT_WR);
    shut_down = true;
  }
  if (client_source)
    wl_event_source_fd_update(client_source, (queued(up) < kQueueLimit ? WL_EVENT_READABLE : 0) |
                                                 (down.empty() ? 0 : WL_EVENT_WRITABLE));
  if (server_source)
    wl_event_source_fd_update(server_source, (queued(down) < kQueueLimit ? WL_EVENT_READABLE : 0) |
                                                 (up.empty() || shut_down ? 0 : WL_EVENT_WRITABLE));
}

void Relay::drain() {
  if (server_fd < 0 || client_fd < 0) return;
  read_into(server_fd, down);
  write_from(client_fd, down);
}

Relay::~Relay() {
  close_fds(up);
  close_fds(down);
  if (client_fd >= 0) client_gone();
  if (server_source) wl_event_source_remove(server_source);
  if (server_fd >= 0) ::close(server_fd);
}

int Relay::on_client(int, uint32_t mask, void* data) {
  Relay* r = static_cast<Relay*>(data);
  if (mask & WL_EVENT_WRITABLE && write_from(r->client_fd, r->down) < 0) close_fds(r->down);
  // A hang-up comes with what was sent before it: read to the end first.
  if (mask & (WL_EVENT_READABLE | WL_EVENT_HANGUP | WL_EVENT_ERROR) && !read_into(r->client_fd, r->up))
    r->client_gone();
  if (!r->shut_down && r->server_fd >= 0 && write_from(r->server_fd, r->up) < 0) close_fds(r->up);
  r->update();
  r->comp->end_relay_if_done(r);
  return 0;
}

int Relay::on_server(int, uint32_t mask, void* data) {
  Relay* r = static_cast<Relay*>(data);
  if (mask & WL_EVENT_WRITABLE && write_from(r->server_fd, r->up) < 0) close_fds(r->up);
  if (mask & (WL_EVENT_READABLE | WL_EVENT_HANGUP | WL_EVENT_ERROR) && !read_into(r->server_fd, r->down)) {
    // libwayland let the client go: the client gets what was said before, then the end.
    wl_event_source_remove(r->server_source);
    r->server_source = nullptr;
    ::close(r->server_fd);
    r->server_fd = -1;
  }
  if (r->client_fd >= 0 && write_from(r->client_fd, r->down) < 0) close_fds(r->down);
  r->update();
  r->comp->end_relay_if_done(r);
  return 0;
}

bool Compositor::Impl::relay_client(int client_fd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
    ::close(client_fd);
    return false;
  }
  auto r = std::make_unique<Relay>();
  r->comp = this;
  r->client_fd = client_fd;
  r->server_fd = pair[1];
  r->client_source = wl_event_loop_add_fd(loop, client_fd, WL_EVENT_READABLE, Relay::on_client, r.get());
  r->server_source = wl_event_loop_add_fd(loop, pair[1], WL_EVENT_READABLE, Relay::on_server, r.get());
  if (!r->client_source || !r->server_source || !wl_client_create(display, pair[0])) {
    ::close(pair[0]);
    return false;  // the relay closes the rest
  }
  relays.push_back(std::move(r));
  return true;
}

void Compositor::Impl::end_relay_if_done(Relay* r) {
  if (r->client_fd >= 0 || r->server_fd >= 0) return;
  relays.remove_if([r](const std::unique_ptr<Relay>& p) { return p.get() == r; });
}

}  // namespace testcomp
