// shell-server-sway over a long session, on two headless sways of its own,
// each with a shell-server-sway following it: "long", whose server is
// called, and "fresh", a twin whose server nothing calls. On the long one, MOVES SetAppFloat requests move an open window
// (app id "bench-moved"): from long-lived callers (four threads, each keeping
// its connection), from short-lived connections (a new channel every 100th
// move) and from short-lived processes (shellctl, every 500th move). Then:
//   1. the server's and sway's resident memory after the moves against after
//      the first 1% of them, or 10 000 (goal: within 10 %);
//   2. sway's time from a new window's first commit to its first frame
//      done, on the long sway against the fresh twin, interleaved, before
//      and after the moves (goal: within 1.2x);
//   3. lensframe float and tilewright float started on the long sway: each
//      is placed (floating at 30,400 and 40,300) and was never configured at
//      another size before its first frame (read from its Wayland log);
//   4. sway's first frames as in 2 once every rule the server gives has been
//      spent on windows that never open: what the bound costs sway.
//
//   bench_sway_long_session [MOVES] [PROBES]   (defaults 1000000 and 15)
//
// It serves the fixed port 127.0.0.1:14005, which lensframe and tilewright
// dial: run it in a network namespace of its own, as its script does.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench_util.h"
#include "kiv_shell.grpc.pb.h"
#include "sway_ipc.h"
#include "xdg-shell-client-protocol.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::ms_since;
using bench::median;
using bench::eventually;
using bench::rss_kib;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
  return -1;
}

// ---- child processes ----

struct Child {
  pid_t pid = -1;
  std::string log;
  bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const { return read_file(log); }
};

Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log) {
  Child child;
  child.log = log;
  std::vector<std::string> env_text = env;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced =
        std::any_of(env.begin(), env.end(), [&](const std::string &s) { return s.rfind(name + "=", 0) == 0; });
    if (!replaced && name != "WAYLAND_DISPLAY" && name != "WAYLAND_SOCKET" && name != "SWAYSOCK" && name != "I3SOCK" &&
        name != "DISPLAY" && name != "PIPEWIRE_REMOTE" && name != "PIPEWIRE_RUNTIME_DIR")
      env_text.push_back(entry);
  }
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (std::string &e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  child.pid = fork();
  if (child.pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    signal(SIGINT, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return child;
}

// ---- a headless sway ----

struct Sway {
  std::string dir, swaysock, wayland;
  Child process;
  std::vector<std::string> env;  // for its clients
};

bool start_sway(const std::string &dir, Sway *sway) {
  sway->dir = dir;
  std::ofstream(dir + "/config") << "xwayland disable\n"
                                    "output * resolution 1280x1024\n"
                                    "default_border none\n"
                                    "default_floating_border none\n"
                                    "focus_follows_mouse no\n";
  std::vector<std::string> argv = {"sway", "-c", dir + "/config"};
  if (getuid() == 0) {
    // sway refuses root: a uid no account or group has, mapped to root outside.
    unsigned id = 4711;
    while (getpwuid(id) || getgrgid(id)) id++;
    argv.insert(argv.begin(),
                {"unshare", "--user", "--map-user=" + std::to_string(id), "--map-group=" + std::to_string(id)});
  }
  sway->swaysock = dir + "/sway-ipc.sock";
  sway->process = spawn(argv,
                        {"XDG_RUNTIME_DIR=" + dir, "SWAYSOCK=" + sway->swaysock, "WLR_BACKENDS=headless",
                         "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"},
                        dir + "/sway.log");
  sway->wayland = dir + "/wayland-1";
  struct stat st;
  bool up = eventually(
      [&] {
        return (stat(sway->swaysock.c_str(), &st) == 0 && stat(sway->wayland.c_str(), &st) == 0) ||
               !sway->process.running();
      },
      15s);
  sway->env = {"XDG_RUNTIME_DIR=" + dir, "WAYLAND_DISPLAY=wayland-1", "SWAYSOCK=" + sway->swaysock};
  return up && sway->process.running();
}

// ---- a bare Wayland client ----

struct Client {
  wl_display *display = nullptr;
  wl_compositor *compositor = nullptr;
  wl_shm *shm = nullptr;
  xdg_wm_base *wm = nullptr;
  wl_surface *surface = nullptr;
  xdg_surface *xdg = nullptr;
  xdg_toplevel *toplevel = nullptr;
  wl_buffer *buffer = nullptr;
  bool configured = false, framed = false;

  static void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t) {
    auto *c = static_cast<Client *>(data);
    std::string i = interface;
    if (i == "wl_compositor")
      c->compositor = static_cast<wl_compositor *>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (i == "wl_shm")
      c->shm = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (i == "xdg_wm_base")
      c->wm = static_cast<xdg_wm_base *>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  }
  static void global_remove(void *, wl_registry *, uint32_t) {}
  static constexpr wl_registry_listener registry_listener = {global, global_remove};
  static void ping(void *, xdg_wm_base *wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
  static constexpr xdg_wm_base_listener wm_listener = {ping};
  static void configure(void *data, xdg_surface *surface, uint32_t serial) {
    static_cast<Client *>(data)->configured = true;
    xdg_surface_ack_configure(surface, serial);
  }
  static constexpr xdg_surface_listener surface_listener = {configure};
  static void toplevel_configure(void *, xdg_toplevel *, int32_t, int32_t, wl_array *) {}
  static void toplevel_close(void *, xdg_toplevel *) {}
  static constexpr xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close, nullptr, nullptr};
  static void done(void *data, wl_callback *callback, uint32_t) {
    static_cast<Client *>(data)->framed = true;
    wl_callback_destroy(callback);
  }
  static constexpr wl_callback_listener frame_listener = {done};

  // Connects and maps a 200x150 window; *first_frame_ms is the time from
  // the first commit to the first frame's done.
  bool Map(const std::string &socket, const std::string &app_id, double *first_frame_ms) {
    display = wl_display_connect(socket.c_str());
    if (!display) return false;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, this);
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    if (!compositor || !shm || !wm) return false;
    xdg_wm_base_add_listener(wm, &wm_listener, this);
    int fd = memfd_create("bench", MFD_CLOEXEC);
    const int w = 200, h = 150;
    if (fd < 0 || ftruncate(fd, w * h * 4) < 0) return false;
    wl_shm_pool *pool = wl_shm_create_pool(shm, fd, w * h * 4);
    buffer = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    surface = wl_compositor_create_surface(compositor);
    xdg = xdg_wm_base_get_xdg_surface(wm, surface);
    xdg_surface_add_listener(xdg, &surface_listener, this);
    toplevel = xdg_surface_get_toplevel(xdg);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, this);
    xdg_toplevel_set_app_id(toplevel, app_id.c_str());
    Clock::time_point start = Clock::now();
    wl_surface_commit(surface);
    while (!configured)
      if (wl_display_dispatch(display) < 0) return false;
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, w, h);
    wl_callback_add_listener(wl_surface_frame(surface), &frame_listener, this);
    wl_surface_commit(surface);
    while (!framed)
      if (wl_display_dispatch(display) < 0) return false;
    if (first_frame_ms) *first_frame_ms = ms_since(start);
    return true;
  }
  ~Client() {
    if (toplevel) xdg_toplevel_destroy(toplevel);
    if (xdg) xdg_surface_destroy(xdg);
    if (surface) wl_surface_destroy(surface);
    if (buffer) wl_buffer_destroy(buffer);
    if (wm) xdg_wm_base_destroy(wm);
    if (shm) wl_shm_destroy(shm);
    if (compositor) wl_compositor_destroy(compositor);
    if (display) wl_display_disconnect(display);
  }
};

double probe(const Sway &sway) {
  Client client;
  double ms = -1;
  if (!client.Map(sway.wayland, "bench-probe", &ms)) return -1;
  return ms;
}

// ---- gRPC ----

using Stub = kiv_shell_ipc::KivShellManagerService::Stub;

std::unique_ptr<Stub> connect_to(const std::string &address) {
  return kiv_shell_ipc::KivShellManagerService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

bool move(Stub *stub, int x, int y) {
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id("bench-moved");
  request.set_x_pos(x);
  request.set_y_pos(y);
  kiv_shell_ipc::FloatResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return stub->SetAppFloat(&context, request, &response).ok();
}

// Every xdg_toplevel.configure a client logged (WAYLAND_DEBUG=client), as WxH.
std::vector<std::string> configures(const std::string &log) {
  static const std::regex line(R"(xdg_toplevel@\d+\.configure\((-?\d+), (-?\d+),)");
  std::vector<std::string> sizes;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    sizes.push_back((*it)[1].str() + "x" + (*it)[2].str());
  return sizes;
}

// The window of app_id in sway's tree: floating, where, and its content size.
struct Placed {
  bool found = false, floating = false;
  long x = 0, y = 0, width = 0, height = 0;
};

Placed find(const std::string &tree, const std::string &app_id) {
  Placed placed;
  size_t at = tree.find("\"app_id\": \"" + app_id + "\"");
  if (at == std::string::npos) at = tree.find("\"app_id\":\"" + app_id + "\"");
  if (at == std::string::npos) return placed;
  size_t start = tree.rfind("\"id\":", at);
  auto number = [&](const std::string &key, size_t from) {
    size_t k = tree.find("\"" + key + "\":", from);
    return k == std::string::npos ? -1 : strtol(tree.c_str() + k + key.size() + 3, nullptr, 10);
  };
  size_t rect = tree.find("\"rect\":", start);
  size_t window_rect = tree.find("\"window_rect\":", start);
  size_t type = tree.find("\"type\":", start);
  placed.found = true;
  placed.floating = type != std::string::npos && tree.compare(tree.find('"', type + 7), 14, "\"floating_con\"") == 0;
  placed.x = number("x", rect);
  placed.y = number("y", rect);
  placed.width = number("width", window_rect);
  placed.height = number("height", window_rect);
  return placed;
}

int fail(const std::string &what) {
  fprintf(stderr, "bench_sway_long_session: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  long moves = argc > 1 ? atol(argv[1]) : 1000000;
  int probes = argc > 2 ? atoi(argv[2]) : 15;
  if (moves < 20000 || probes < 3) {
    fprintf(stderr, "usage: bench_sway_long_session [MOVES >= 20000] [PROBES >= 3]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-long-XXXXXX";
  if (!mkdtemp(&dir[0])) return fail("mkdtemp: " + std::string(strerror(errno)));
  chmod(dir.c_str(), 0700);
  for (const char *sub : {"/long", "/fresh"}) mkdir((dir + sub).c_str(), 0700);
  Sway long_sway, fresh;
  std::vector<Child *> children;
  Child server, twin_server;
  std::vector<Child> apps;
  auto cleanup = [&] {
    for (Child &app : apps) app.stop();
    server.stop();
    twin_server.stop();
    long_sway.process.stop();
    fresh.process.stop();
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  };
  if (!start_sway(dir + "/long", &long_sway) || !start_sway(dir + "/fresh", &fresh)) {
    std::string log = long_sway.process.output() + fresh.process.output();
    cleanup();
    return fail("sway did not start: " + log);
  }
  swayipc::Connection ipc;
  std::string why;
  if (!ipc.Open(long_sway.swaysock, &why)) {
    cleanup();
    return fail(why);
  }
  auto tree = [&] {
    std::string reply;
    return ipc.Call(swayipc::kGetTree, "", &reply, &why, 10s) ? reply : "";
  };

  // The programs dial the fixed port: run this in a network namespace of its
  // own (scripts/bench-sway-long-session does).
  server = spawn({SHELL_SERVER_SWAY}, long_sway.env, dir + "/server.log");
  // The twin has a server of its own too, following its events, which
  // nothing calls: only what the session leaves behind differs.
  twin_server = spawn({SHELL_SERVER_SWAY, "--listen", "127.0.0.1:0"}, fresh.env, dir + "/twin-server.log");
  std::string address;
  eventually(
      [&] {
        std::string out = server.output();
        size_t at = out.find("listening on ");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return !server.running();
        address = out.substr(at + 13, out.find('\n', at) - at - 13);
        return true;
      },
      10s);
  if (address.empty()) {
    std::string log = server.output();
    cleanup();
    return fail("shell-server-sway did not serve: " + log);
  }

  // The window that is moved, kept answering sway on a thread of its own.
  Client moved;
  if (!moved.Map(long_sway.wayland, "bench-moved", nullptr)) {
    cleanup();
    return fail("cannot open the window to move");
  }
  std::thread pump([&] {
    while (wl_display_dispatch(moved.display) >= 0) {
    }
  });
  // The twin gets the same floating window, so that a probe's window maps
  // beside the same on both.
  Client twin;
  swayipc::Connection fresh_ipc;
  std::string reply;
  if (!twin.Map(fresh.wayland, "bench-moved", nullptr) || !fresh_ipc.Open(fresh.swaysock, &why) ||
      !fresh_ipc.Call(swayipc::kRunCommand, "[app_id=bench-moved] floating enable, move absolute position 100 100",
                      &reply, &why, 10s) ||
      !move(connect_to(address).get(), 100, 100)) {
    cleanup();
    pump.join();
    return fail("cannot float the window to move: " + why);
  }
  std::thread twin_pump([&] {
    while (wl_display_dispatch(twin.display) >= 0) {
    }
  });

  auto first_frames = [&](const char *when) {
    std::vector<double> on_long, on_fresh;
    for (int i = 0; i < probes; i++) {
      // A headless output that drew less than a refresh ago draws next at
      // its next refresh: each probe starts with both outputs idle, or the
      // one probed first would seem slower by up to 16.7 ms.
      std::this_thread::sleep_for(100ms);
      on_long.push_back(probe(long_sway));
      std::this_thread::sleep_for(100ms);
      on_fresh.push_back(probe(fresh));
    }
    double ratio = median(on_long) / median(on_fresh);
    printf("  %s: long sway %.2f ms, fresh sway %.2f ms, ratio %.2f (goal <= 1.2)\n", when, median(on_long),
           median(on_fresh), ratio);
    return ratio;
  };
  printf("sway's time from a new window's first commit to its first frame done, median of %d, interleaved:\n",
         probes);
  first_frames("before the moves");

  // ---- the moves ----
  std::atomic<long> next{0}, failed{0};
  long warm = std::max(moves / 100, 10000L);
  long server_warm = -1, sway_warm = -1;
  std::atomic<bool> warmed{false};
  auto mover = [&](int index) {
    std::unique_ptr<Stub> kept = connect_to(address);
    for (;;) {
      long i = next.fetch_add(1);
      if (i >= moves) return;
      if (i == warm && !warmed.exchange(true)) {
        server_warm = rss_kib(server.pid);
        sway_warm = rss_kib(long_sway.process.pid);
      }
      int x = int(100 + i % 400), y = 100 + index * 10;
      bool ok;
      if (i % 500 == 0) {
        // A short-lived process: shellctl, once.
        Child shellctl = spawn({SHELLCTL, "--target", address, "float", "bench-moved", std::to_string(x),
                                std::to_string(y)},
                               {}, "/dev/null");
        ok = shellctl.wait() == 0;
      } else if (i % 100 == 0) {
        ok = move(connect_to(address).get(), x, y);  // a short-lived connection
      } else {
        ok = move(kept.get(), x, y);
      }
      if (!ok) failed++;
    }
  };
  Clock::time_point start = Clock::now();
  std::vector<std::thread> movers;
  for (int t = 0; t < 4; t++) movers.emplace_back(mover, t);
  std::thread progress([&] {
    long last = 0;
    while (next.load() < moves) {
      std::this_thread::sleep_for(1s);
      long now = std::min(next.load(), moves);
      if (now / (moves / 10) != last / (moves / 10))
        printf("  %ld moves (%.0f a second); shell-server-sway %ld KiB in %d threads, sway %ld KiB\n", now,
               now / (ms_since(start) / 1000), rss_kib(server.pid), threads(server.pid), rss_kib(long_sway.process.pid));
      last = now;
    }
  });
  for (std::thread &t : movers) t.join();
  progress.join();
  long server_after = rss_kib(server.pid), sway_after = rss_kib(long_sway.process.pid);
  printf("%ld moves in %.0f s, %ld failed\n", moves, ms_since(start) / 1000, failed.load());
  printf("Resident memory after %ld moves against after %ld (KiB):\n", moves, warm);
  printf("  shell-server-sway %ld -> %ld, ratio %.3f (goal within 1.10)\n", server_warm, server_after,
         double(server_after) / server_warm);
  printf("  sway %ld -> %ld, ratio %.3f (goal within 1.10)\n", sway_warm, sway_after, double(sway_after) / sway_warm);
  first_frames("after the moves");

  // ---- the programs still placed before their first frame ----
  printf("Placed before the first frame, after the moves:\n");
  struct Program {
    std::string app_id;
    std::vector<std::string> argv;
    long x, y;
  };
  std::vector<Program> programs = {{"lensframe", {LENSFRAME, "float"}, 30, 400},
                                   {"tilewright-client", {TILEWRIGHT, "float"}, 40, 300}};
  bool all_placed = true;
  for (const Program &program : programs) {
    std::vector<std::string> env = long_sway.env;
    env.insert(env.end(), {"WAYLAND_DEBUG=client", "QT_QPA_PLATFORM=wayland", "QT_QUICK_BACKEND=software"});
    apps.push_back(spawn(program.argv, env, dir + "/" + program.app_id + ".log"));
    Placed placed;
    bool ok = eventually(
        [&] {
          placed = find(tree(), program.app_id);
          return (placed.found && placed.floating && placed.x == program.x && placed.y == program.y) ||
                 !apps.back().running();
        },
        15s) &&
              placed.floating;
    std::string log = apps.back().output();
    std::string sizes;
    bool early = true;
    for (const std::string &size : configures(log)) {
      sizes += size + " ";
      if (size != "0x0" && size != std::to_string(placed.width) + "x" + std::to_string(placed.height)) early = false;
    }
    printf("  %s: %s at %ld,%ld, configured %s-> %s\n", program.app_id.c_str(), ok ? "floating" : "NOT placed",
           placed.x, placed.y, sizes.c_str(), ok && early ? "placed before its first frame" : "NOT before its first frame");
    all_placed = all_placed && ok && early;
  }
  // ---- what the bound on rules costs sway ----
  // Requests for windows that never open, from processes that end at once,
  // until the server gives no more rules (the lensframe and tilewright
  // processes above hold two).
  int given = 0;
  for (int i = 0; given < 1000; i++) {
    Child shellctl = spawn({SHELLCTL, "--target", address, "float", "bench-never-" + std::to_string(i), "1", "1"}, {},
                           "/dev/null");
    if (shellctl.wait() != 0) break;
    given++;
  }
  printf("With every rule given (%d more, for windows that never opened):\n", given);
  first_frames("at the bound");
  bool alive = server.running() && long_sway.process.running();
  cleanup();
  pump.join();
  twin_pump.join();
  if (!alive) return fail("shell-server-sway or sway ended during the run");
  return all_placed && failed == 0 ? 0 : 1;
}
