#pragma once

// sway's IPC socket: finding it as swaymsg does, and one connection speaking
// its framing ("i3-ipc", payload length, message type, both 32-bit in host
// order, then the JSON payload).
//
// Nothing here blocks without a limit: connects, writes and reads all end by
// a deadline, or sooner when a cancel descriptor becomes readable. A sway
// that is stopped (SIGSTOP) or stuck accepts no connection and answers
// nothing, and a server that waited on it would wait with it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace swayipc {

enum MessageType : uint32_t {
  kRunCommand = 0,
  kSubscribe = 2,
  kGetOutputs = 3,
  kGetTree = 4,
};
constexpr uint32_t kEventFlag = 0x80000000u;
constexpr uint32_t kWindowEvent = kEventFlag | 3;

// Why an exchange failed when sway took the message but sent no answer in time.
extern const char kNoAnswer[];

// How long an exchange may take: until `deadline`, or until `cancel` (an
// eventfd or pipe, -1 for none) becomes readable, whichever comes first.
struct Limit {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int cancel = -1;

  static Limit In(std::chrono::milliseconds timeout, int cancel = -1) {
    return {std::chrono::steady_clock::now() + timeout, cancel};
  }
};

// SWAYSOCK when it accepts a connection; otherwise the newest
// sway-ipc.UID.*.sock (UID our own) in XDG_RUNTIME_DIR that does. Empty with
// a reason in *why when there is none.
std::string FindSocket(std::string *why, const Limit &limit);
std::string FindSocket(std::string *why);
// Whether something accepts a connection at path.
bool Answers(const std::string &path, std::string *why, const Limit &limit);

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Connects to the socket at path. False with a reason in *why.
  bool Open(const std::string &path, std::string *why, const Limit &limit);
  bool Open(const std::string &path, std::string *why);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  // sway's process id, from the socket's credentials: a restarted sway has
  // another, which tells a new sway from a reconnection to the same one.
  pid_t peer_pid() const { return peer_pid_; }
  int fd() const { return fd_; }
  // Why the last exchange failed: sway did not answer by the deadline, or
  // the cancel descriptor ended it (rather than a closed or broken
  // connection, which a reconnection may cure).
  bool timed_out() const { return timed_out_; }
  bool cancelled() const { return cancelled_; }

  // Sends one message and reads the reply of the same type. Replies must not
  // be mixed with events, so this is for a connection that subscribed to none.
  // On failure the connection is closed (its framing can no longer be trusted).
  bool Call(uint32_t type, const std::string &payload, std::string *reply, std::string *why, const Limit &limit);
  bool Call(uint32_t type, const std::string &payload, std::string *reply, std::string *why,
            std::chrono::milliseconds timeout);
  bool Send(uint32_t type, const std::string &payload, std::string *why, const Limit &limit);
  // Reads one whole message, waiting until the limit for it to begin; once
  // begun, the rest has at least 5 s. False with *why on failure; when
  // nothing began in time and idle_ok, the connection stays open.
  bool Read(uint32_t *type, std::string *payload, std::string *why, const Limit &limit, bool idle_ok = false);

 private:
  // Waits for `events` on the socket; false with *why at the limit.
  bool Wait(short events, const Limit &limit, std::string *why);
  bool ReadExactly(char *data, size_t size, const Limit &limit, std::string *why);

  int fd_ = -1;
  pid_t peer_pid_ = 0;
  bool timed_out_ = false;
  bool cancelled_ = false;
};

}  // namespace swayipc
