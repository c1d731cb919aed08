#pragma once

// Running the real lensframe binary under the test compositor, and reading
// what it did from the compositor's record.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_compositor.h"
#include "../support/eventually.h"
#include "../support/promptly.h"

namespace lftest {

using namespace std::chrono_literals;
using testcomp::Event;
using testcomp::Kind;
using testcomp::Record;

constexpr std::chrono::milliseconds kWait = 15s;

// The viewer's own objects: created before the video sink makes any of its
// own on the same connection, so they are the first of their kind.
struct Ids {
  uint32_t surface = 0, xdg_surface = 0, toplevel = 0, wm_base = 0;
};

inline const Event *first(const Record &r, Kind kind, uint32_t client = 1) {
  for (const Event &e : r)
    if (e.kind == kind && e.client == client) return &e;
  return nullptr;
}

inline Ids ids_of(const Record &r) {
  Ids ids;
  if (const Event *e = first(r, Kind::Surface)) ids.surface = e->object;
  if (const Event *e = first(r, Kind::XdgSurface)) ids.xdg_surface = e->object;
  if (const Event *e = first(r, Kind::Toplevel)) ids.toplevel = e->object;
  for (const Event &e : r) {
    if (e.kind == Kind::Surface) break;
    if (e.kind == Kind::Bind && e.client == 1 && e.interface == "xdg_wm_base") ids.wm_base = e.object;
  }
  return ids;
}

// Binds the viewer made itself: those before its surface exists.
inline std::vector<Event> own_binds(const Record &r) {
  std::vector<Event> binds;
  for (const Event &e : r) {
    if (e.client != 1) continue;
    if (e.kind == Kind::Surface) break;
    if (e.kind == Kind::Bind) binds.push_back(e);
  }
  return binds;
}

// The record as lines, for failure messages.
inline std::string dump(const Record &r) {
  std::string text;
  for (const Event &e : r) text += to_string(e) + "\n";
  return text;
}

inline bool is_buffer_commit(const Event &e, uint32_t surface) {
  return e.kind == Kind::Commit && e.client == 1 && e.object == surface && e.buffer != 0;
}

// Indexes of the commits with a buffer on the viewer's surface, from `from` on.
inline std::vector<size_t> buffer_commits(const Record &r, size_t from = 0) {
  Ids ids = ids_of(r);
  std::vector<size_t> out;
  for (size_t i = from; i < r.size(); i++)
    if (ids.surface && is_buffer_commit(r[i], ids.surface)) out.push_back(i);
  return out;
}

inline std::optional<size_t> index_of_ack(const Record &r, uint32_t serial) {
  for (size_t i = 0; i < r.size(); i++)
    if (r[i].kind == Kind::AckConfigure && r[i].client == 1 && r[i].serial == serial) return i;
  return std::nullopt;
}

// The last damage on the viewer's surface before the commit at `commit`.
inline const Event *damage_before(const Record &r, size_t commit) {
  for (size_t i = commit; i-- > 0;) {
    if (r[i].client != 1 || r[i].object != r[commit].object) continue;
    if (r[i].kind == Kind::Damage) return &r[i];
    if (r[i].kind == Kind::Commit) return nullptr;
  }
  return nullptr;
}

inline size_t count_lines(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
  return n;
}

inline std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// Lines of /proc/PID/maps (or fd link targets) that name a buffer file.
inline size_t mapped_buffer_files(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/weston-shared-") != std::string::npos) n++;
  return n;
}

// Whether a SIGINT sent to the process still waits to be taken. Once it is
// not, the handler has run (or runs before any other code of the program):
// the kernel's pending sets say so also under an emulator, which takes
// every signal itself and holds further ones until the program's handler
// has been entered, while its SigCgt shows nearly every signal caught.
inline bool sigint_pending(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ull << (SIGINT - 1))) return true;
    }
  }
  return false;
}

// Whether the process's main thread sleeps in poll, waiting for something to
// do. The wait channel names the kernel function, also under an emulator;
// /proc/PID/syscall is the fallback for kernels that do not name it.
inline bool main_thread_waits(int pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::string where;
  std::ifstream(proc + "/wchan") >> where;
  if (!where.empty() && where != "0") return where.find("poll") != std::string::npos;
  std::ifstream in(proc + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// One line of the call recorder's log (tests/support/calltrace):
// "TID name(ARG, ARG) = RET", RET being -ERRNO for a failed call.
struct Call {
  std::string tid, name;
  std::vector<std::string> args;
  long ret = 0;
};

inline std::vector<Call> read_calls(const std::string &log) {
  std::vector<Call> calls;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' '), open = line.find('('), close = line.rfind(") = ");
    if (space == std::string::npos || open == std::string::npos || close == std::string::npos || open < space) continue;
    Call c;
    c.tid = line.substr(0, space);
    c.name = line.substr(space + 1, open - space - 1);
    std::string args = line.substr(open + 1, close - open - 1);
    for (size_t at = 0; at <= args.size();) {
      size_t comma = args.find(", ", at);
      if (comma == std::string::npos) comma = args.size();
      c.args.push_back(args.substr(at, comma - at));
      at = comma + 2;
    }
    c.ret = std::strtol(line.c_str() + close + 4, nullptr, 10);
    calls.push_back(c);
  }
  return calls;
}

// How the viewer let its connection go, from its calls: the descriptor it
// connected to the compositor's socket, the last write to it, and its close.
struct SocketEnd {
  bool connected = false;
  bool closed = false;            // closed, and the close succeeded
  bool last_send_whole = false;   // the last sendmsg before the close wrote all it was given
  bool same_thread = false;       // the thread of that sendmsg closed it
};

inline SocketEnd socket_end(const std::vector<Call> &calls, const std::string &socket) {
  SocketEnd end;
  std::string fd, quoted = "\"" + socket + "\"";
  size_t i = 0;
  for (; i < calls.size() && fd.empty(); i++)
    if (calls[i].name == "connect" && calls[i].args.size() == 2 && calls[i].args[1] == quoted && calls[i].ret == 0)
      fd = calls[i].args[0];
  end.connected = !fd.empty();
  const Call *last_send = nullptr;
  for (; i < calls.size(); i++) {
    const Call &c = calls[i];
    if (c.args.empty() || c.args[0] != fd) continue;
    if (c.name == "sendmsg") last_send = &c;
    if (c.name != "close") continue;
    end.closed = c.ret == 0;
    if (last_send) {
      end.last_send_whole = last_send->args.size() == 2 && last_send->ret == std::strtol(last_send->args[1].c_str(), nullptr, 10);
      end.same_thread = last_send->tid == c.tid;
    }
    break;
  }
  return end;
}

// The end of a run as the client side saw it, in its WAYLAND_DEBUG record:
// the order of the requests.
struct ClientTrace {
  std::vector<std::string> destroys;  // after the last commit: "wl_buffer" (runs folded), "xdg_toplevel@9", ...
};

inline ClientTrace trace_shutdown(const std::string &debug, const Ids &ids) {
  ClientTrace t;
  std::vector<std::string> requests;
  std::istringstream in(debug);
  for (std::string line; std::getline(in, line);) {
    size_t arrow = line.find(" -> ");
    if (line.empty() || line[0] != '[' || arrow == std::string::npos) continue;
    std::string request = line.substr(arrow + 4, line.find('(', arrow) - arrow - 4);
    requests.push_back(request);
  }
  std::string commit = "wl_surface@" + std::to_string(ids.surface) + ".commit";
  size_t start = 0;
  for (size_t i = 0; i < requests.size(); i++)
    if (requests[i] == commit) start = i + 1;
  std::vector<std::string> ours = {"xdg_toplevel@" + std::to_string(ids.toplevel),
                                   "xdg_surface@" + std::to_string(ids.xdg_surface),
                                   "wl_surface@" + std::to_string(ids.surface),
                                   "xdg_wm_base@" + std::to_string(ids.wm_base)};
  for (size_t i = start; i < requests.size(); i++) {
    const std::string &r = requests[i];
    if (r.size() < 8 || r.compare(r.size() - 8, 8, ".destroy") != 0) continue;
    std::string object = r.substr(0, r.size() - 8);
    if (object.rfind("wl_buffer@", 0) == 0) {
      if (t.destroys.empty() || t.destroys.back() != "wl_buffer") t.destroys.push_back("wl_buffer");
    } else if (std::find(ours.begin(), ours.end(), object) != ours.end()) {
      t.destroys.push_back(object);
    }
  }
  return t;
}

// The end of a run as the compositor received it. The test compositor reads
// everything a client sent before it acts on the hang-up, so what is recorded
// was written to the socket before the client let the connection go; the
// disconnect, the client's last event, comes after it.
struct ReceivedEnd {
  std::vector<std::string> destroys;  // as ClientTrace::destroys
  bool disconnected = false;          // a hang-up after them, not a protocol error
};

inline ReceivedEnd received_shutdown(const Record &r, const Ids &ids) {
  ReceivedEnd end;
  size_t start = 0;
  for (size_t i = 0; i < r.size(); i++)
    if (r[i].client == 1 && r[i].kind == Kind::Commit && r[i].object == ids.surface) start = i + 1;
  std::vector<std::string> ours = {"xdg_toplevel@" + std::to_string(ids.toplevel),
                                   "xdg_surface@" + std::to_string(ids.xdg_surface),
                                   "wl_surface@" + std::to_string(ids.surface),
                                   "xdg_wm_base@" + std::to_string(ids.wm_base)};
  for (size_t i = start; i < r.size(); i++) {
    const Event &e = r[i];
    if (e.client != 1) continue;
    if (e.kind == Kind::Disconnect) {
      end.disconnected = e.interface.empty();
      break;
    }
    if (e.kind != Kind::Destroy) continue;
    std::string object = e.interface + "@" + std::to_string(e.object);
    if (e.interface == "wl_buffer") {
      if (end.destroys.empty() || end.destroys.back() != "wl_buffer") end.destroys.push_back("wl_buffer");
    } else if (std::find(ours.begin(), ours.end(), object) != ours.end()) {
      end.destroys.push_back(object);
    }
  }
  return end;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Holds the compositor's thread at the viewer's first bind. The viewer then
// waits inside its first roundtrip, after its interrupt handler is installed
// and before its loop, for as long as the test likes.
class StartUpGate {
 public:
  void Install(testcomp::Compositor &comp) {
    comp.on_event([this](const Event &e) {
      if (e.kind != Kind::Bind || e.client != 1) return;
      std::unique_lock<std::mutex> lock(mu_);
      if (held_) return;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    });
  }
  bool WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several cases end in abort(): no core files from them.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  void TearDown() override {
    gate_.Open();  // never leave the compositor's thread held
    if (!calls_log_.empty()) unlink(calls_log_.c_str());  // also after a failed check
  }

  testcomp::Child &Start(testcomp::Config cfg = {}, std::vector<std::string> args = {},
                         testcomp::Env env = {}, testcomp::SpawnOptions opts = {}) {
    comp_ = std::make_unique<testcomp::Compositor>(cfg);
    if (use_gate_) gate_.Install(*comp_);
    std::vector<std::string> argv = wrapper_;
    argv.push_back(LENSFRAME_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    app_ = comp_->spawn(argv, env, opts);
    EXPECT_TRUE(app_.started()) << app_.err();
    return app_;
  }

  // Waits for the n-th commit of a buffer on the viewer's surface.
  bool WaitForFrames(size_t n, size_t from = 0) {
    return comp_->wait_for([&](const Record &r) { return buffer_commits(r, from).size() >= n; }, kWait);
  }

  // Sends a configure and waits for its acknowledgement and the next frame.
  // Returns the index of that frame's commit in the record.
  std::optional<size_t> ConfigureAndDraw(int32_t w, int32_t h, std::vector<uint32_t> states = {}) {
    uint32_t serial = comp_->configure(w, h, states);
    std::optional<size_t> commit;
    bool ok = comp_->wait_for(
        [&](const Record &r) {
          std::optional<size_t> ack = index_of_ack(r, serial);
          if (!ack) return false;
          std::vector<size_t> after = buffer_commits(r, *ack);
          if (after.empty()) return false;
          commit = after.front();
          return true;
        },
        kWait);
    if (!ok) return std::nullopt;
    return commit;
  }

  // Interrupts the viewer and expects an orderly stop with status 0.
  void StopCleanly() {
    app_.interrupt();
    ASSERT_TRUE(app_.wait_exit(kWait)) << app_.err();
    EXPECT_EQ(app_.term_signal(), 0) << app_.err();
    EXPECT_EQ(app_.exit_status(), 0) << app_.err();
  }

  // Interrupts the viewer and waits until the interrupt has been taken.
  void InterruptAndWait() {
    int viewer = ViewerPid();
    kill(viewer, SIGINT);
    interrupted_ = true;
    ASSERT_TRUE(eventually([&] { return !sigint_pending(viewer); }, kWait));
  }

  // For a viewer whose loop may be waiting for an event: interrupt it, then
  // give it events to end on until it does.
  void StopAfterEvent() {
    if (!interrupted_) InterruptAndWait();
    uint32_t wm_base = ids_of(comp_->events()).wm_base;
    // Each ping is one event; the viewer answers it or hangs up.
    bool ended = eventually(
        [&] {
          if (!app_.running()) return true;
          uint32_t serial = comp_->ping(1);
          bool hung_up = false;
          comp_->wait_for(
              [&](const Record &r) {
                for (const Event &e : r) {
                  if (e.client != 1) continue;
                  if (e.kind == Kind::Disconnect) return hung_up = true;
                  if (e.kind == Kind::Pong && e.serial == serial && e.object == wm_base) return true;
                }
                return false;
              },
              kWait);
          return hung_up;
        },
        kWait);
    ASSERT_TRUE(ended && app_.wait_exit(kWait)) << app_.err();
    EXPECT_EQ(app_.term_signal(), 0) << app_.err();
    EXPECT_EQ(app_.exit_status(), 0) << app_.err();
  }

  // Runs the viewer with WAYLAND_DEBUG and the call recorder (see Calls()).
  void Traced(testcomp::Env &env) {
    env["WAYLAND_DEBUG"] = "client";
    calls_log_ = ::testing::TempDir() + "lensframe-calls-" + std::to_string(getpid()) + ".log";
    unlink(calls_log_.c_str());
    env["CALLTRACE_LOG"] = calls_log_;
    const char *preload = getenv("LD_PRELOAD");
    env["LD_PRELOAD"] = preload && *preload ? std::string(CALLTRACE) + ":" + preload : std::string(CALLTRACE);
    // A sanitizer build's runtime then comes after the recorder, which it allows only when told.
    const char *asan = getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = asan && *asan ? std::string(asan) + ":verify_asan_link_order=0" : "verify_asan_link_order=0";
  }
  // For a traced viewer that has ended: it made the destroy requests in this
  // order (its WAYLAND_DEBUG record), the compositor received them all in
  // that order before the hang-up, and the viewer wrote all it had to its
  // socket and then closed it (its call record).
  void ExpectStoppedInOrder(const std::vector<std::string> &destroys) {
    EXPECT_EQ(Trace().destroys, destroys);
    auto disconnect = comp_->wait_for_event(Kind::Disconnect, kWait);
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->interface, "") << disconnect->text;
    ReceivedEnd received = received_shutdown(comp_->events(), ids_of(comp_->events()));
    EXPECT_EQ(received.destroys, destroys) << dump(comp_->events());
    EXPECT_TRUE(received.disconnected);
    SocketEnd end = socket_end(Calls(), comp_->socket_path());
    EXPECT_TRUE(end.connected);
    EXPECT_TRUE(end.last_send_whole);
    EXPECT_TRUE(end.closed);
    EXPECT_TRUE(end.same_thread);
  }

  // The viewer's own process id, also when it runs under a wrapper.
  int ViewerPid() {
    if (wrapper_.empty()) return app_.pid();
    int pid = 0;
    eventually(
        [&] {
          std::string p = std::to_string(app_.pid());
          std::ifstream children("/proc/" + p + "/task/" + p + "/children");
          return bool(children >> pid);
        },
        kWait);
    return pid;
  }

  ClientTrace Trace() { return trace_shutdown(app_.err(), ids_of(comp_->events())); }
  // What the call recorder saw; read once the viewer has ended.
  std::vector<Call> Calls() {
    std::vector<Call> calls = read_calls(read_file(calls_log_));
    unlink(calls_log_.c_str());
    return calls;
  }

  std::vector<std::string> wrapper_;
  std::string calls_log_;
  bool interrupted_ = false;
  bool use_gate_ = false;  // set before Start()
  StartUpGate gate_;
  std::unique_ptr<testcomp::Compositor> comp_;
  testcomp::Child app_;
};

}  // namespace lftest
