// Exec to first committed frame, and resident memory at that frame, of
// tilewright (no mode) against Debian's qmlscene showing the same scene, on
// the same test compositor, runs interleaved.
//
//   tilewright-bench-first-frame [RUNS]      (default 9 runs of each)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_compositor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// VmRSS of a process in KiB, 0 if it cannot be read.
long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Sample {
  double ms = 0;
  long rss = 0;
};

// One run: start the program, stop at its first commit that carries a buffer.
bool run_once(const std::vector<std::string> &argv, Sample *out) {
  testcomp::Config cfg;
  cfg.outputs = {testcomp::OutputConfig{}};
  testcomp::Compositor comp(cfg);
  std::atomic<int> pid{0};
  std::atomic<long> rss{0};
  // Read at the compositor's receipt of the commit, before the program goes on.
  comp.on_event([&](const testcomp::Event &e) {
    if (e.kind == testcomp::Kind::Commit && e.buffer != 0 && rss == 0 && pid != 0) rss = rss_kib(pid);
  });
  const testcomp::Env env = {
      {"QT_QPA_PLATFORM", "wayland"}, {"QT_QUICK_BACKEND", "software"}, {"QML2_IMPORT_PATH", std::nullopt}};
  const Clock::time_point start = Clock::now();
  testcomp::Child child = comp.spawn(argv, env);
  pid = child.pid();
  auto commit = comp.wait_for_event(testcomp::Kind::Commit, 30s, 1,
                                    [](const testcomp::Event &e) { return e.buffer != 0; });
  if (!child.started() || !commit) {
    std::fprintf(stderr, "%s: no frame\n%s", argv[0].c_str(), child.err().c_str());
    return false;
  }
  out->ms = std::chrono::duration<double, std::milli>(commit->time - start).count();
  out->rss = rss != 0 ? long(rss) : rss_kib(child.pid());
  child.signal(SIGKILL);
  child.wait_exit(5s);
  return true;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

  // qmlscene reads the same scene and picture from files laid out as in the resources.
  namespace fs = std::filesystem;
  const fs::path scene_dir = fs::temp_directory_path() / ("tilewright-bench-" + std::to_string(getpid()));
  fs::create_directories(scene_dir / "images");
  fs::copy_file(TILEWRIGHT_SRC "/Main.qml", scene_dir / "Main.qml", fs::copy_options::overwrite_existing);
  fs::copy_file(TILEWRIGHT_SRC "/images/KIV_HMI_Blue_Background_NoCar-01.png",
                scene_dir / "images/KIV_HMI_Blue_Background_NoCar-01.png", fs::copy_options::overwrite_existing);

  const std::vector<std::string> ours = {TILEWRIGHT};
  // /usr/bin/qmlscene is qtchooser, which execs the real program: time that one.
  const std::string qmlscene =
      fs::exists("/usr/lib/qt5/bin/qmlscene") ? "/usr/lib/qt5/bin/qmlscene" : "qmlscene";
  const std::vector<std::string> peer = {qmlscene, (scene_dir / "Main.qml").string()};

  // One untimed run of each warms the page cache for both alike.
  Sample warm;
  if (!run_once(ours, &warm) || !run_once(peer, &warm)) return 1;

  std::vector<double> ours_ms, peer_ms;
  std::vector<long> ours_rss, peer_rss;
  for (int i = 0; i < runs; ++i) {
    Sample a, b;
    // Alternate which goes first, so drift over the run hits both.
    const bool ours_first = i % 2 == 0;
    if (!run_once(ours_first ? ours : peer, ours_first ? &a : &b)) return 1;
    if (!run_once(ours_first ? peer : ours, ours_first ? &b : &a)) return 1;
    ours_ms.push_back(a.ms);
    peer_ms.push_back(b.ms);
    ours_rss.push_back(a.rss);
    peer_rss.push_back(b.rss);
  }
  fs::remove_all(scene_dir);

  const double t_ours = median(ours_ms), t_peer = median(peer_ms);
  const long r_ours = median(ours_rss), r_peer = median(peer_rss);
  std::printf("exec to first committed frame, median of %d runs each\n", runs);
  std::printf("  tilewright %8.1f ms   qmlscene %8.1f ms   ratio %.3f (goal <= 1.05)\n", t_ours, t_peer,
              t_ours / t_peer);
  std::printf("resident memory at the first frame\n");
  std::printf("  tilewright %8ld KiB  qmlscene %8ld KiB  ratio %.3f (goal <= 1.10)\n", r_ours, r_peer,
              double(r_ours) / double(r_peer));
  return 0;
}
