#pragma once

// The server's two connections to the session bus (sd-bus, which is not
// thread-safe, so each has one user at a time):
//  - the service connection, on a thread of its own: owns the name the
//    resident script calls (Next, a long poll, and Report), and follows the
//    owner of org.kde.KWin;
//  - the call connection, for the server's own calls to KWin, made by any
//    thread one at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

namespace kwinshell {

extern const char kServiceName[];    // the name the script calls
extern const char kObjectPath[];
extern const char kInterface[];

class Bus {
 public:
  struct Handlers {
    // The script `instance` asks for work (it polls again after each answer).
    std::function<void(const std::string &instance)> polled;
    // The script reports one JSON message.
    std::function<void(const std::string &instance, const std::string &message)> reported;
    // org.kde.KWin has gained (true) or lost (false) its owner.
    std::function<void(bool present)> kwin;
  };

  Bus() = default;
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  // Connects twice to DBUS_SESSION_BUS_ADDRESS, takes kServiceName and
  // starts the service thread. False with a reason.
  bool Open(Handlers handlers, std::string *why);
  void Close();

  // Queues one request (a JSON object) for the script; it goes out with the
  // answer to its pending poll, at once or when it next polls.
  void Send(const std::string &request);
  // Drops requests that no script has taken yet.
  void DropQueued();
  // When a script was last seen waiting for work: now while its poll waits,
  // else when its last poll was answered (it polls again at once).
  std::chrono::steady_clock::time_point LastPolled();

  // ---- calls to KWin, each waiting at most `timeout` ----
  // Whether org.kde.KWin has an owner now; learns who it is.
  bool KwinPresent();
  bool LoadScript(const std::string &file, const std::string &name, int32_t *id, std::string *why);
  // Runs every loaded script that does not run yet. Not Script.run on /ID:
  // KWin hands an unloaded script's id to the next one loaded, while the old
  // object may still hold that path.
  bool StartScripts(std::string *why);
  bool UnloadScript(const std::string &name, std::string *why);
  // KWin re-reads its configuration, window rules included, a little later.
  bool Reconfigure(std::string *why);
  bool SupportInformation(std::string *text, std::string *why);

  std::chrono::milliseconds timeout{5000};

 private:
  static int OnNext(sd_bus_message *m, void *self, sd_bus_error *error);
  static int OnReport(sd_bus_message *m, void *self, sd_bus_error *error);
  static int OnOwnerChanged(sd_bus_message *m, void *self, sd_bus_error *error);
  // Whether the call comes from the owner of org.kde.KWin.
  bool FromKwin(sd_bus_message *m);
  void Serve();
  void Flush();  // answers the poll if there is work; needs mutex_
  void Wake();

  Handlers handlers_;
  sd_bus *service_ = nullptr;
  sd_bus *calls_ = nullptr;
  std::mutex calls_mutex_;  // guards calls_

  std::mutex mutex_;  // guards what follows, shared with the service thread
  std::deque<std::string> queued_;
  sd_bus_message *poll_ = nullptr;  // the script's pending Next
  std::string kwin_owner_;          // org.kde.KWin's unique name, "" while none
  std::chrono::steady_clock::time_point poll_since_, answered_;
  bool closing_ = false;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace kwinshell
