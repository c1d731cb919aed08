// shell-server-sway on a headless sway of its own, with one window open
// (tilewright with no request of its own), against shell-server-stub, which does no work, and
// against what a user would run instead: the same sway command through swaymsg, one process
// a request, and through one process that keeps sway's socket open:
//   0. the time a placement takes with 1, 4 and 32 callers at once (each caller its own
//      connection, or its own swaymsg);
//   1. a request's answer time (SetAppFloat for the open window, GetOutputs);
//   2. the time from a SetAppFloat request to the window at its new place in
//      sway's tree;
//   3. the server's resident memory over 100 000 requests;
//   4. its threads and wake-ups a second at rest, thread by thread, gRPC's apart.
// Runs are interleaved in rounds so that drift hits every peer alike; prints
// medians and ratios.
//
//   bench_shell_server_sway [ROUNDS] [REQUESTS] [SERVER]   (defaults 15, 100000 and the one built
//   with it; SERVER names another build of shell-server-sway, an older one say)

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench_util.h"
#include "kiv_shell.grpc.pb.h"
#include "sway_ipc.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::ms_since;
using bench::median;
using bench::eventually;
using bench::rss_kib;

// swaymsg as a user's script runs it, from PATH.
const char kSwaymsg[] = "swaymsg";

const char kAppId[] = "tilewright-client";

// ---- child processes ----

struct Child {
  pid_t pid = -1;
  std::string log;
  bool running() const { return pid > 0 && kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string output() const {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Starts argv with extra environment entries, its standard error in log and
// its standard output too, or in /dev/null.
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log,
            bool output_too = true) {
  Child child;
  child.log = log;
  std::vector<std::string> env_text = env;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string &s) { return s.rfind(name + "=", 0) == 0; });
    // The desktop this runs in is none of the children's business.
    if (!replaced && name != "WAYLAND_DISPLAY" && name != "WAYLAND_SOCKET" && name != "SWAYSOCK" && name != "I3SOCK" &&
        name != "DISPLAY")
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
    dup2(output_too ? fd : null, 1);
    dup2(fd, 2);
    // A non-interactive parent may have left SIGINT ignored.
    signal(SIGINT, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return child;
}

// ---- sway's IPC ----

// The bench's own connection to sway, the peer that the server is measured against.
class SwayIpc {
 public:
  bool Connect(const std::string &path) { return connection_.Open(path, &why_); }
  bool Call(uint32_t type, const std::string &payload, std::string *reply) {
    return connection_.Call(type, payload, reply, &why_, 10s);
  }
  bool Command(const std::string &command) {
    std::string reply;
    return Call(swayipc::kRunCommand, command, &reply) && reply.find("\"success\":false") == std::string::npos &&
           reply.find("\"success\": false") == std::string::npos;
  }
  std::string Tree() {
    std::string reply;
    return Call(swayipc::kGetTree, "", &reply) ? reply : "";
  }

 private:
  swayipc::Connection connection_;
  std::string why_;
};

long json_number(const std::string &json, const std::string &key, size_t from) {
  size_t at = json.find("\"" + key + "\":", from);
  return at == std::string::npos ? -1 : strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
}

// The window's node: its con_id and where it is.
struct Node {
  long id = -1, x = -1, y = -1;
};

Node find_window(const std::string &tree) {
  Node node;
  size_t app = tree.find(std::string("\"app_id\":\"") + kAppId + "\"");
  if (app == std::string::npos) app = tree.find(std::string("\"app_id\": \"") + kAppId + "\"");
  if (app == std::string::npos) return node;
  size_t start = tree.rfind("\"id\":", app);
  size_t rect = tree.rfind("\"rect\":", app);
  if (start == std::string::npos || rect == std::string::npos) return node;
  node.id = json_number(tree, "id", start);
  node.x = json_number(tree, "x", rect);
  node.y = json_number(tree, "y", rect);
  return node;
}

// ---- gRPC ----

using Stub = kiv_shell_ipc::KivShellManagerService::Stub;

std::unique_ptr<Stub> connect_to(const std::string &address) {
  return kiv_shell_ipc::KivShellManagerService::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

grpc::Status float_at(Stub *stub, int x, int y) {
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id(kAppId);
  request.set_x_pos(x);
  request.set_y_pos(y);
  kiv_shell_ipc::FloatResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return stub->SetAppFloat(&context, request, &response);
}

// A placement for a window that is not open yet: the server leaves a rule
// for this process, the same one each time.
grpc::Status float_missing(Stub *stub) {
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id("bench-no-such-window");
  request.set_x_pos(10);
  request.set_y_pos(10);
  kiv_shell_ipc::FloatResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return stub->SetAppFloat(&context, request, &response);
}

grpc::Status outputs(Stub *stub) {
  kiv_shell_ipc::OutputRequest request;
  kiv_shell_ipc::ListOutputResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return stub->GetOutputs(&context, request, &response);
}

// A request that is refused before sway is asked: an output sway does not have.
grpc::Status bad_output(Stub *stub) {
  kiv_shell_ipc::AppOnOutputRequest request;
  request.set_app_id(kAppId);
  request.set_output("NO-SUCH-OUTPUT, exec true");
  kiv_shell_ipc::AppOnOutputResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return stub->SetAppOnOutput(&context, request, &response);
}

// A stream that starts with the open windows, ended by the client.
bool short_stream(Stub *stub) {
  grpc::ClientContext context;
  kiv_shell_ipc::AppStateRequest request;
  std::unique_ptr<grpc::ClientReader<kiv_shell_ipc::AppStateResponse>> reader = stub->AppStatusState(&context, request);
  kiv_shell_ipc::AppStateResponse response;
  bool got = reader->Read(&response);
  context.TryCancel();
  while (reader->Read(&response)) {
  }
  reader->Finish();
  return got;
}

// The first entry of dir whose name starts with prefix.
std::string find_entry(const std::string &dir, const std::string &prefix) {
  std::string found;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *entry = readdir(d))
      if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
        found = entry->d_name;
        break;
      }
    closedir(d);
  }
  return found;
}

std::string listening_address(const Child &server) {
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
  return address;
}

// Runs `calls` calls split over `callers` threads, each with what make(i)
// gives it (its own connection); the wall time a call, in ms.
double per_call_ms(int callers, int calls, const std::function<std::function<bool()>(int)> &make) {
  std::vector<std::function<bool()>> call(callers);
  for (int i = 0; i < callers; ++i) call[i] = make(i);
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  Clock::time_point start = Clock::now();
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      for (int n = i; n < calls; n += callers)
        if (!call[i]()) ok = false;
    });
  for (std::thread &t : threads) t.join();
  return ok ? ms_since(start) / calls : -1;
}

// One swaymsg process for a command, as a script would run it.
bool swaymsg(const std::string &socket, const std::string &command) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp(kSwaymsg, kSwaymsg, "-s", socket.c_str(), command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each thread's name and context switches (voluntary and not), by thread id.
std::map<int, std::pair<std::string, long>> thread_switches(pid_t pid) {
  std::map<int, std::pair<std::string, long>> threads;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(task.c_str());
  if (!dir) return threads;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(task + "/" + entry->d_name + "/status");
    std::string line, name;
    long switches = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.find("ctxt_switches:") != std::string::npos) switches += atol(line.c_str() + line.find(':') + 1);
    }
    threads[atoi(entry->d_name)] = {name, switches};
  }
  closedir(dir);
  return threads;
}

// gRPC names its threads; the rest are the server's own.
bool grpc_thread(const std::string &name) {
  for (const char *prefix : {"default-executo", "resolver-execut", "grpc_global_tim", "timer_manager", "event_engine",
                             "nexting_thread", "grpcpp_sync_ser"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

int fail(const std::string &what) {
  fprintf(stderr, "bench_shell_server_sway: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 15;
  long requests = argc > 2 ? atol(argv[2]) : 100000;
  const std::string server_program = argc > 3 ? argv[3] : SHELL_SERVER_SWAY;
  if (rounds < 1 || requests < 1000 || argc > 4) {
    fprintf(stderr, "usage: bench_shell_server_sway [ROUNDS] [REQUESTS >= 1000] [SERVER]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Each figure as soon as it is known, also into a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // ---- a headless sway with one window ----
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-sway-XXXXXX";
  if (!mkdtemp(&dir[0])) return fail("mkdtemp: " + std::string(strerror(errno)));
  chmod(dir.c_str(), 0700);
  std::ofstream(dir + "/config") << "xwayland disable\n"
                                    "output * resolution 1280x1024\n"
                                    "default_border none\n"
                                    "default_floating_border none\n"
                                    "focus_follows_mouse no\n";
  std::vector<std::string> sway_argv = {"sway", "-c", dir + "/config"};
  // sway refuses to run as root: as root it runs as a uid no account or
  // group has, mapped to root outside, so what it makes stays root's.
  if (getuid() == 0) {
    unsigned id = 4711;
    while (getpwuid(id) || getgrgid(id)) id++;
    sway_argv.insert(sway_argv.begin(), {"unshare", "--user", "--map-user=" + std::to_string(id),
                                         "--map-group=" + std::to_string(id)});
  }
  std::vector<std::string> desktop = {"XDG_RUNTIME_DIR=" + dir};
  std::vector<std::string> sway_env = desktop;
  sway_env.insert(sway_env.end(), {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"});
  std::vector<Child *> children;
  Child sway = spawn(sway_argv, sway_env, dir + "/sway.log");
  children.push_back(&sway);
  Child window, server, stub;
  auto cleanup = [&] {
    for (auto it = children.rbegin(); it != children.rend(); ++it) (*it)->stop();
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  };
  std::string swaysock;
  bool up = eventually(
      [&] {
        struct stat st;
        std::string sock = find_entry(dir, "sway-ipc.");
        if (!sock.empty() && stat((dir + "/wayland-1").c_str(), &st) == 0) {
          swaysock = dir + "/" + sock;
          return true;
        }
        return !sway.running();
      },
      15s);
  if (!up || swaysock.empty()) {
    std::string log = sway.output();
    cleanup();
    return fail("sway did not start: " + log);
  }
  SwayIpc ipc;
  if (!ipc.Connect(swaysock)) {
    cleanup();
    return fail("cannot connect to " + swaysock);
  }
  desktop.push_back("WAYLAND_DISPLAY=wayland-1");
  desktop.push_back("SWAYSOCK=" + swaysock);
  std::vector<std::string> window_env = desktop;
  window_env.insert(window_env.end(), {"QT_QPA_PLATFORM=wayland", "QT_QUICK_BACKEND=software"});
  window = spawn({TILEWRIGHT, "full_qt"}, window_env, dir + "/window.log");
  children.push_back(&window);
  Node node;
  if (!eventually([&] { return (node = find_window(ipc.Tree())).id >= 0 || !window.running(); }, 15s) || node.id < 0) {
    std::string log = window.output();
    cleanup();
    return fail("no tilewright window: " + log);
  }

  // ---- the two servers, on ports of their own ----
  server = spawn({server_program, "--listen", "127.0.0.1:0"}, desktop, dir + "/server.log");
  children.push_back(&server);
  // The stub prints each request on standard output, which goes nowhere.
  stub = spawn({SHELL_SERVER_STUB, "--listen", "127.0.0.1:0", "--outputs", "HEADLESS-1", "--states", "5:tilewright-client"},
               {}, dir + "/stub.log", false);
  children.push_back(&stub);
  std::string server_address = listening_address(server);
  if (server_address.empty()) {
    std::string log = server.output();
    cleanup();
    return fail("shell-server-sway did not serve: " + log);
  }
  std::unique_ptr<Stub> to_server = connect_to(server_address);
  if (!float_at(to_server.get(), 100, 100).ok()) {
    std::string log = server.output();
    cleanup();
    return fail("SetAppFloat failed against shell-server-sway: " + log);
  }
  std::string stub_address = listening_address(stub);
  if (stub_address.empty()) {
    cleanup();
    return fail("shell-server-stub did not serve");
  }
  std::unique_ptr<Stub> to_stub = connect_to(stub_address);
  if (!float_at(to_stub.get(), 100, 100).ok()) {
    cleanup();
    return fail("SetAppFloat failed against shell-server-stub");
  }
  const std::string criteria = "[con_id=" + std::to_string(node.id) + "] ";

  // ---- 0: placements with 1, 4 and 32 callers at once ----
  {
    const int kCallers[] = {1, 4, 32};
    struct Figures {
      std::vector<double> server, stub, swaymsg, socket;
    };
    std::map<int, Figures> figures;
    auto channel_for = [](const std::string &address, int i) {
      grpc::ChannelArguments args;
      args.SetInt("bench.caller", i);  // a connection of its own
      return std::shared_ptr<Stub>(kiv_shell_ipc::KivShellManagerService::NewStub(
          grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
    };
    auto grpc_caller = [&](const std::string &address) {
      return [&, address](int i) -> std::function<bool()> {
        std::shared_ptr<Stub> stub = channel_for(address, i);
        float_at(stub.get(), 100, 100);  // connected before the clock starts
        return [stub, i] { return float_at(stub.get(), 100 + i, 200).ok(); };
      };
    };
    auto moves = [&](int i) { return criteria + "floating enable, move absolute position " + std::to_string(100 + i) + " 200"; };
    for (int round = 0; round < std::max(3, rounds / 3); ++round) {
      for (int callers : kCallers) {
        Figures &f = figures[callers];
        f.server.push_back(per_call_ms(callers, 20 * callers + 100, grpc_caller(server_address)));
        f.stub.push_back(per_call_ms(callers, 20 * callers + 100, grpc_caller(stub_address)));
        f.socket.push_back(per_call_ms(callers, 20 * callers + 100, [&](int i) -> std::function<bool()> {
          auto ipc_i = std::make_shared<SwayIpc>();
          if (!ipc_i->Connect(swaysock)) return [] { return false; };
          std::string command = moves(i);
          return [ipc_i, command] { return ipc_i->Command(command); };
        }));
        f.swaymsg.push_back(per_call_ms(callers, 2 * callers + 10, [&](int i) -> std::function<bool()> {
          std::string command = moves(i);
          return [&, command] { return swaymsg(swaysock, command); };
        }));
      }
    }
    printf("A placement of the open window with N callers at once, median of rounds (ms a call, wall time / calls):\n");
    printf("  %3s %18s %18s %18s %18s   %s\n", "N", "shell-server-sway", "shell-server-stub", "swaymsg each",
           "one sway socket", "ratio to swaymsg, to the socket, to the stub");
    for (int callers : kCallers) {
      Figures &f = figures[callers];
      double server_ms = median(f.server);
      printf("  %3d %18.3f %18.3f %18.3f %18.3f   %.2f, %.2f, %.2f\n", callers, server_ms, median(f.stub),
             median(f.swaymsg), median(f.socket), server_ms / median(f.swaymsg), server_ms / median(f.socket),
             server_ms / median(f.stub));
    }
  }

  // ---- 1 and 2: answer time, and request to placed ----
  const int calls = 200;
  std::vector<double> answer_server, answer_stub, answer_ipc, outputs_server, outputs_stub, outputs_ipc;
  std::vector<double> placed_server, placed_ipc;
  int x = 100;
  auto next_x = [&] { return x = x == 100 ? 300 : 100; };
  auto placed_at = [&](int want_x) {
    return eventually([&] { return find_window(ipc.Tree()).x == want_x; }, 5s);
  };
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) float_at(to_server.get(), next_x(), 200);
    answer_server.push_back(ms_since(start) / calls);
    start = Clock::now();
    for (int i = 0; i < calls; ++i) float_at(to_stub.get(), next_x(), 200);
    answer_stub.push_back(ms_since(start) / calls);
    start = Clock::now();
    for (int i = 0; i < calls; ++i)
      ipc.Command(criteria + "floating enable, move absolute position " + std::to_string(next_x()) + " 200");
    answer_ipc.push_back(ms_since(start) / calls);

    start = Clock::now();
    for (int i = 0; i < calls; ++i) outputs(to_server.get());
    outputs_server.push_back(ms_since(start) / calls);
    start = Clock::now();
    for (int i = 0; i < calls; ++i) outputs(to_stub.get());
    outputs_stub.push_back(ms_since(start) / calls);
    start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      std::string reply;
      ipc.Call(swayipc::kGetOutputs, "", &reply);
    }
    outputs_ipc.push_back(ms_since(start) / calls);

    // Placed: the window is at its new place in sway's tree.
    for (int i = 0; i < 20; ++i) {
      int want = next_x();
      start = Clock::now();
      if (!float_at(to_server.get(), want, 200).ok() || !placed_at(want)) {
        cleanup();
        return fail("the window did not move through shell-server-sway");
      }
      placed_server.push_back(ms_since(start));
      want = next_x();
      start = Clock::now();
      if (!ipc.Command(criteria + "floating enable, move absolute position " + std::to_string(want) + " 200") ||
          !placed_at(want)) {
        cleanup();
        return fail("the window did not move through sway's socket");
      }
      placed_ipc.push_back(ms_since(start));
    }
  }
  printf("Answer time, median of %d rounds of %d calls (ms a call):\n", rounds, calls);
  printf("  SetAppFloat, open window: shell-server-sway %.3f, shell-server-stub %.3f, sway's socket %.3f\n",
         median(answer_server), median(answer_stub), median(answer_ipc));
  printf("    ratio to the stub %.2f, to sway's socket %.2f\n", median(answer_server) / median(answer_stub),
         median(answer_server) / median(answer_ipc));
  printf("  GetOutputs: shell-server-sway %.3f, shell-server-stub %.3f, sway's socket (get_outputs) %.3f\n",
         median(outputs_server), median(outputs_stub), median(outputs_ipc));
  printf("    ratio to the stub %.2f, to sway's socket %.2f\n", median(outputs_server) / median(outputs_stub),
         median(outputs_server) / median(outputs_ipc));
  printf("Request to placed window (open window, floating, moved), median of %zu (ms):\n", placed_server.size());
  printf("  shell-server-sway %.3f, the command on sway's socket %.3f, ratio %.2f\n", median(placed_server),
         median(placed_ipc), median(placed_server) / median(placed_ipc));

  // ---- 3: memory over many requests ----
  // Mixed as a desktop's clients would send them: placements of the open
  // window, output lists, a refused output name, a placement for a window
  // not open yet, now and then a stream.
  auto one_request = [&](Stub *to, long i) {
    switch (i % 10) {
      case 0: return outputs(to).ok();
      case 1: return bad_output(to).error_code() == grpc::StatusCode::NOT_FOUND || to == to_stub.get();
      case 2:
        if (i % 1000 == 2) return short_stream(to);
        return outputs(to).ok();
      case 3: return float_missing(to).ok();
      default: return float_at(to, int(100 + i % 200), 200).ok();
    }
  };
  printf("Resident memory after N requests (KiB):\n");
  printf("  %10s %18s %18s\n", "N", "shell-server-sway", "shell-server-stub");
  long first_server = -1, first_stub = -1, last_server = -1, last_stub = -1;
  long done = 0;
  for (long mark : {1000L, requests / 10, requests / 2, requests}) {
    if (mark <= done) continue;
    for (; done < mark; ++done) {
      if (!one_request(to_server.get(), done) || !one_request(to_stub.get(), done)) {
        cleanup();
        return fail("request " + std::to_string(done) + " failed");
      }
    }
    last_server = rss_kib(server.pid);
    last_stub = rss_kib(stub.pid);
    if (first_server < 0) first_server = last_server, first_stub = last_stub;
    printf("  %10ld %18ld %18ld\n", mark, last_server, last_stub);
  }
  printf("  growth from 1000 to %ld requests: shell-server-sway %+ld KiB (ratio %.3f), shell-server-stub %+ld KiB "
         "(ratio %.3f)\n",
         requests, last_server - first_server, double(last_server) / first_server, last_stub - first_stub,
         double(last_stub) / first_stub);
  // ---- 4: at rest ----
  {
    std::this_thread::sleep_for(3s);  // threads made for the requests leave
    auto before = thread_switches(server.pid);
    std::this_thread::sleep_for(10s);
    auto after = thread_switches(server.pid);
    double own = 0, grpc = 0;
    std::map<std::string, double> by_name;
    for (const auto &[tid, info] : after) {
      auto was = before.find(tid);
      double rate = (info.second - (was == before.end() ? 0 : was->second.second)) / 10.0;
      (grpc_thread(info.first) ? grpc : own) += rate;
      by_name[info.first] += rate;
    }
    printf("At rest: shell-server-sway has %zu threads; wake-ups a second: its own %.1f, gRPC's %.1f (", after.size(),
           own, grpc);
    bool first = true;
    for (const auto &[name, rate] : by_name) {
      printf("%s%s %.1f", first ? "" : ", ", name.c_str(), rate);
      first = false;
    }
    printf(")\n");
  }

  bool alive = server.running() && sway.running();
  cleanup();
  return alive ? 0 : fail("shell-server-sway or sway ended during the run");
}
