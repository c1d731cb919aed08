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

// Why strace cannot trace a child here (an emulator without ptrace, a
// container that forbids it), or empty when it can.
inline const std::string &strace_unusable() {
  static const std::string reason = [] {
    testcomp::Child probe = testcomp::spawn_process({"strace", "-qq", "-o", "/dev/null", "true"}, {});
    if (!probe.started()) return "strace cannot be started: " + probe.err();
    if (!probe.wait_exit(kWait)) return std::string("strace did not finish tracing true");
    if (probe.exit_status() == 0) return std::string();
    std::string err = probe.err();
    return "strace cannot trace here: " + err.substr(0, err.find('\n'));
  }();
  return reason;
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

// The calls of an `strace -f` log, one whole call a line ("PID name(args) = result"). When
// another thread makes a call meanwhile, strace cuts a call in two ("PID close(10 <unfinished
// ...>", later "PID <... close resumed>) = 0"): the halves are joined where the call began.
inline std::vector<std::string> strace_calls(const std::string &log) {
  static const std::string unfinished = " <unfinished ...>";
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, size_t>> open;  // pid, index of its cut call
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // strace pads the pid to a column: one blank after it here.
    std::string pid = line.substr(0, line.find(' '));
    size_t call = line.find_first_not_of(' ', pid.size());
    if (call == std::string::npos) continue;
    line = pid + " " + line.substr(call);
    if (line.size() > unfinished.size() &&
        line.compare(line.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
      open.emplace_back(pid, calls.size());
      calls.push_back(line.substr(0, line.size() - unfinished.size()));
      continue;
    }
    size_t resumed = line.find(" resumed>", pid.size());
    if (line.compare(pid.size(), 6, " <... ") == 0 && resumed != std::string::npos) {
      auto half = std::find_if(open.begin(), open.end(), [&](const auto &o) { return o.first == pid; });
      if (half != open.end()) {
        calls[half->second] += line.substr(resumed + 9);
        open.erase(half);
        continue;
      }
    }
    calls.push_back(line);
  }
  return calls;
}

// The end of a run as the client side saw it, from two records that do not
// depend on the compositor: WAYLAND_DEBUG for the order of the requests, and
// strace for the socket being written after the last of them and only then
// closed, by the thread that made them.
struct ClientTrace {
  std::vector<std::string> destroys;  // after the last commit: "wl_buffer" (runs folded), "xdg_toplevel@9", ...
  bool flushed_before_close = false;
};

inline ClientTrace trace_shutdown(const std::string &debug, const std::string &strace_log, const Ids &ids) {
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

  // The thread that printed the last request, then its next sendmsg, which
  // must succeed, then a close of that socket that succeeds.
  std::vector<std::string> calls = strace_calls(strace_log);
  std::string last = ours.back() + ".destroy()";
  size_t i = 0;
  while (i < calls.size() && !(calls[i].find(" write(2,") != std::string::npos && calls[i].find(last) != std::string::npos)) i++;
  if (i == calls.size()) return t;
  std::string pid = calls[i].substr(0, calls[i].find(' '));
  auto by = [&](const std::string &call, const std::string &start) {
    return call.compare(0, pid.size() + start.size() + 1, pid + " " + start) == 0;
  };
  auto succeeded = [](const std::string &call) {
    size_t eq = call.rfind(" = ");  // after the arguments, which strace pads with blanks
    return eq != std::string::npos && call.compare(eq + 3, 1, "-") != 0;
  };
  for (i++; i < calls.size(); i++) {
    if (!by(calls[i], "sendmsg(")) continue;
    if (!succeeded(calls[i])) break;
    std::string fd = calls[i].substr(pid.size() + 9, calls[i].find(',') - pid.size() - 9);
    for (size_t j = i + 1; j < calls.size(); j++)
      if (by(calls[j], "close(" + fd + ")") && succeeded(calls[j])) t.flushed_before_close = true;
    break;
  }
  return t;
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
  void TearDown() override { gate_.Open(); }  // never leave the compositor's thread held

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

  // Runs the viewer under strace with WAYLAND_DEBUG (see trace_shutdown).
  // Without a working strace the viewer runs untraced and no_strace_ says why.
  void Traced(testcomp::Env &env) {
    env["WAYLAND_DEBUG"] = "client";
    no_strace_ = strace_unusable();
    if (!no_strace_.empty()) return;
    strace_log_ = ::testing::TempDir() + "lensframe-strace-" + std::to_string(getpid()) + ".log";
    wrapper_ = {"strace", "-f", "-qq", "-o", strace_log_, "-e", "trace=write,sendmsg,close,munmap", "-s", "256"};
    // A sanitizer build's leak check cannot run under ptrace.
    const char *asan = getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = asan && *asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
  }
  // The viewer's own process id, also when it runs under strace.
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

  ClientTrace Trace() {
    ClientTrace t = trace_shutdown(app_.err(), strace_log_.empty() ? "" : read_file(strace_log_),
                                   ids_of(comp_->events()));
    if (!strace_log_.empty()) unlink(strace_log_.c_str());
    return t;
  }

  std::vector<std::string> wrapper_;
  std::string strace_log_;
  std::string no_strace_;
  bool interrupted_ = false;
  bool use_gate_ = false;  // set before Start()
  StartUpGate gate_;
  std::unique_ptr<testcomp::Compositor> comp_;
  testcomp::Child app_;
};

}  // namespace lftest
