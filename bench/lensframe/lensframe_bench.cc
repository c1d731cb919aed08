// Measurements of the camera viewer, run by scripts/bench-lensframe.
//
//   lensframe_bench rss VIEWER                 resident memory after 1 and after 1000 configures
//   lensframe_bench startup RUNS CLIENT...     exec to first committed buffer, in microseconds,
//                                              for each client, alternating, under one compositor
//
// Every figure is printed as "name value" on its own line.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "display.h"
#include "test_compositor.h"

using namespace std::chrono_literals;
using testcomp::Event;
using testcomp::Kind;
using testcomp::Record;

namespace {

constexpr auto kWait = 300s;

// The first surface's commits that carry a buffer, counted from `from`.
size_t frames(const Record &r, size_t from = 0) {
  uint32_t surface = 0;
  size_t n = 0;
  for (size_t i = 0; i < r.size(); i++) {
    const Event &e = r[i];
    if (e.kind == Kind::Surface && e.client == 1 && !surface) surface = e.object;
    if (i >= from && e.kind == Kind::Commit && e.client == 1 && e.object == surface && e.buffer) n++;
  }
  return n;
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Sends a configure that keeps the size and waits until the viewer has drawn after it.
bool configure_and_draw(testcomp::Compositor &comp) {
  uint32_t serial = comp.configure(0, 0);
  return comp.wait_for(
      [serial](const Record &r) {
        for (size_t i = 0; i < r.size(); i++)
          if (r[i].kind == Kind::AckConfigure && r[i].serial == serial) return frames(r, i) >= 1;
        return false;
      },
      kWait);
}

int bench_rss(const char *viewer) {
  testcomp::Config cfg;
  cfg.frame_interval = 2ms;
  testcomp::Compositor comp(cfg);
  testcomp::Child app = comp.spawn({viewer});
  if (!comp.wait_for([](const Record &r) { return frames(r) >= 2; }, kWait)) {
    fprintf(stderr, "no frame: %s\n", app.err().c_str());
    return 1;
  }
  if (!configure_and_draw(comp)) return 1;
  // Settle: a few more frames so both buffers of the steady state exist.
  size_t now = comp.events().size();
  comp.wait_for([now](const Record &r) { return frames(r, now) >= 10; }, kWait);
  long after_one = rss_kib(app.pid());
  for (int i = 1; i < 1000; i++) {
    if (!configure_and_draw(comp)) {
      fprintf(stderr, "configure %d not drawn: %s\n", i, app.err().c_str());
      return 1;
    }
  }
  now = comp.events().size();
  comp.wait_for([now](const Record &r) { return frames(r, now) >= 10; }, kWait);
  long after_thousand = rss_kib(app.pid());
  printf("rss_after_1_configure_kib %ld\n", after_one);
  printf("rss_after_1000_configures_kib %ld\n", after_thousand);
  app.interrupt();
  app.wait_exit(10s);
  return 0;
}

int bench_startup(int runs, const std::vector<std::string> &clients) {
  testcomp::Compositor comp;
  std::vector<std::vector<double>> times(clients.size());
  for (int run = 0; run < runs; run++) {
    for (size_t c = 0; c < clients.size(); c++) {
      size_t from = comp.events().size();
      auto start = std::chrono::steady_clock::now();
      testcomp::Child app = comp.spawn({clients[c]});
      std::optional<Event> frame;
      comp.wait_for(
          [&](const Record &r) {
            uint32_t surface = 0;
            for (size_t i = from; i < r.size(); i++) {
              if (r[i].kind == Kind::Surface && !surface) surface = r[i].object;
              if (r[i].kind == Kind::Commit && r[i].object == surface && surface && r[i].buffer) {
                frame = r[i];
                return true;
              }
            }
            return false;
          },
          kWait);
      if (!frame) {
        fprintf(stderr, "%s: no frame: %s\n", clients[c].c_str(), app.err().c_str());
        return 1;
      }
      times[c].push_back(std::chrono::duration<double, std::micro>(frame->time - start).count());
      app.interrupt();
      if (!app.wait_exit(10s)) app.signal(SIGKILL);
      for (int i = 0; i < 5000 && comp.client_count() > 0; i++) usleep(1000);
    }
  }
  for (size_t c = 0; c < clients.size(); c++) {
    std::sort(times[c].begin(), times[c].end());
    printf("startup_median_us %s %.0f\n", clients[c].c_str(), times[c][times[c].size() / 2]);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rss" && argc == 3) return bench_rss(argv[2]);
  if (mode == "startup" && argc > 3) return bench_startup(atoi(argv[2]), {argv + 3, argv + argc});
  fprintf(stderr,
          "usage: lensframe_bench rss VIEWER | startup RUNS CLIENT...\n");
  return 2;
}
