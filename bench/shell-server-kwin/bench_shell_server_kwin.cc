// shell-server-kwin on a headless KWin of its own, with one window open
// (tilewright with no request of its own), against what a user would do
// instead: a KWin script that makes the same move, loaded and started by
// hand through D-Bus (busctl), and its line in KWin's log awaited:
//   1. the time from a SetAppPosition request to its answer, which comes
//      once KWin has reported the window at its new place; the same move
//      by a script run by hand;
//   2. the server's resident memory after 1 000 and after REQUESTS requests.
// The two are interleaved in rounds so that drift hits both alike; prints
// medians and ratios.
//
//   bench_shell_server_kwin [ROUNDS] [REQUESTS]   (defaults 15 and 100000)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench_util.h"
#include "kiv_shell.grpc.pb.h"
#include "test_kwin.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::ms_since;
using bench::median;
using bench::rss_kib;
using kiv_shell_ipc::KivShellManagerService;

const char kAppId[] = "tilewright-client";

grpc::Status position(KivShellManagerService::Stub *stub, int x, int y) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  kiv_shell_ipc::AppPositionRequest request;
  request.set_app_id(kAppId), request.set_x(x), request.set_y(y);
  kiv_shell_ipc::AppPositionResponse response;
  return stub->SetAppPosition(&context, request, &response);
}

int fail(const std::string &why) {
  fprintf(stderr, "bench_shell_server_kwin: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 15;
  long requests = argc > 2 ? atol(argv[2]) : 100000;
  if (rounds < 1 || requests < 1000) {
    fprintf(stderr, "usage: bench_shell_server_kwin [ROUNDS] [REQUESTS >= 1000]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string why;
  if (!testkwin::Kwin::available(&why)) return fail(why);
  testkwin::Kwin kwin;
  if (!kwin.start()) return fail(kwin.failure());
  testchild::Env window_env = kwin.env();
  window_env["QT_QPA_PLATFORM"] = "wayland";
  window_env["QT_QUICK_BACKEND"] = "software";
  testchild::Child window = testchild::spawn_process({TILEWRIGHT, "full_qt"}, window_env);
  std::vector<testkwin::Window> windows;
  Clock::time_point until = Clock::now() + 15s;
  while (!(kwin.windows(&windows) && windows.size() == 1)) {
    if (Clock::now() > until || !window.running()) return fail("no tilewright window: " + window.err());
    std::this_thread::sleep_for(50ms);
  }

  testchild::Child server =
      testchild::spawn_process({SHELL_SERVER_KWIN, "--listen", "127.0.0.1:0"}, kwin.env());
  std::string line;
  if (!server.wait_err_line("listening on ", 10s, &line)) return fail("the server did not serve: " + server.err());
  std::string address = line.substr(line.find("listening on ") + 13);
  auto stub = KivShellManagerService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  if (!position(stub.get(), 100, 100).ok()) return fail("the first request failed: " + server.err());

  // ---- 1. request to placed window ----
  printf("== request to the window at its new place (median of %d, ms)\n", rounds);
  std::vector<double> served, by_hand;
  for (int round = 0; round < rounds; ++round) {
    int x = 100 + (round % 2) * 200, y = 100 + (round % 2) * 100;
    Clock::time_point start = Clock::now();
    grpc::Status status = position(stub.get(), x, y);
    if (!status.ok()) return fail("SetAppPosition: " + status.error_message());
    served.push_back(ms_since(start));

    // The same move as a user makes it: a script file, loaded and started
    // through D-Bus, its line awaited, then unloaded.
    std::string tag = "bench-by-hand-" + std::to_string(round);
    std::string path = kwin.dir() + "/" + tag + ".js";
    std::ofstream(path) << "workspace.clientList().forEach(function (c) {\n"
                        << "  if (String(c.resourceClass) !== '" << kAppId << "') return;\n"
                        << "  var g = c.frameGeometry;\n"
                        << "  c.frameGeometry = {x: " << x + 50 << ", y: " << y << ", width: g.width, height: g.height};\n"
                        << "});\nprint('" << tag << " done');\n";
    start = Clock::now();
    testchild::Result load = kwin.busctl({"call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                          "loadScript", "ss", path, tag});
    testchild::Result run = kwin.busctl({"call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start"});
    if (load.status != 0 || run.status != 0 || !kwin.process().wait_err_line("js: " + tag + " done", 10s))
      return fail("the script run by hand did not run: " + load.err + run.err);
    by_hand.push_back(ms_since(start));
    kwin.busctl({"call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", "s", tag});
    unlink(path.c_str());
  }
  double s = median(served), h = median(by_hand);
  printf("  shell-server-kwin        %8.2f\n  script run by hand       %8.2f\n", s, h);
  printf("  ratio server / by hand   %8.2f\n", h > 0 ? s / h : 0);

  // ---- 2. memory over many requests ----
  printf("== resident memory of shell-server-kwin (KiB)\n");
  auto many = [&](long count) -> bool {
    for (long i = 0; i < count; ++i)
      if (!position(stub.get(), 100 + int(i % 2) * 10, 100).ok()) return false;
    return true;
  };
  Clock::time_point start = Clock::now();
  if (!many(1000)) return fail("a request failed: " + server.err());
  long early = rss_kib(server.pid());
  if (!many(requests - 1000)) return fail("a request failed: " + server.err());
  long late = rss_kib(server.pid());
  double seconds = ms_since(start) / 1000;
  printf("  after 1000 requests      %8ld\n  after %-7ld requests   %8ld\n", early, requests, late);
  printf("  ratio late / early       %8.3f  (goal: at most 1.10)\n", early > 0 ? double(late) / early : 0);
  printf("  %.0f requests a second\n", requests / seconds);

  server.signal(SIGTERM);
  server.wait_exit(10s);
  return 0;
}
