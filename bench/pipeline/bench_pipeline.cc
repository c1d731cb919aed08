// Exec to the first video frame on the sink's subsurface, and resident memory
// while the still picture plays: lensframe (PipeWire fails, the still-image
// rebuild plays) against gst-launch-1.0 running the still description as it
// was ("decodebin ! imagefreeze ! videoconvert") in a window of its own, under
// the same test compositor in the same run; and exec to the first frame
// against the shell fallback a user would write, "gst-launch-1.0 pipewiresrc
// ! waylandsink || gst-launch-1.0 <still description>".
// Usage: bench_pipeline [RUNS]

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flow_support.h"
#include "test_compositor.h"

namespace {

using namespace std::chrono_literals;
using testcomp::Event;
using testcomp::Kind;

// The whole benchmark runs in a mount namespace of its own with the
// project's picture over the fixed directory; the children inherit it.
bool mount_still_image(const std::string &picture_dir, const std::string &target) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("mount namespace");
    return false;
  }
  struct stat st;
  if (stat(target.c_str(), &st) != 0) {
    std::string parent = target.substr(0, target.rfind('/'));
    if (stat(parent.c_str(), &st) == 0) {
      if (mount("still-image", parent.c_str(), "tmpfs", 0, "mode=755") != 0) return perror("tmpfs"), false;
      mkdir(target.c_str(), 0755);
    } else if (system(("mkdir -p '" + target + "'").c_str()) != 0) {
      return false;
    }
  }
  if (mount(picture_dir.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return perror("bind"), false;
  return true;
}

struct Sample {
  double first_frame_ms = -1;
  double connect_ms = -1;      // exec to the Wayland connection
  double sink_start_ms = -1;   // exec to the still-image sink's own registry binds
  double failed_sink_ms = 0;   // a sink that came and went before it (lensframe's PipeWire attempt)
  long rss_kb = -1;
  std::map<std::string, long> rss_parts;  // RssAnon, RssFile, RssShmem
};

// Index of the first commit of a picture-sized buffer on a subsurface, and
// how many such commits there are.
struct VideoCommits {
  std::optional<Event> first;
  size_t count = 0;
};

VideoCommits video_commits(const testcomp::Record &record) {
  VideoCommits found;
  std::set<std::pair<uint32_t, uint32_t>> subsurfaces;
  for (const Event &e : record) {
    if (e.kind == Kind::Subsurface) subsurfaces.insert({e.client, e.object});
    if (e.kind == Kind::Commit && e.buffer && e.width == 640 && e.height == 720 &&
        subsurfaces.count({e.client, e.object})) {
      if (!found.first) found.first = e;
      found.count++;
    }
  }
  return found;
}

std::map<std::string, long> memory_kb(int pid) {
  std::map<std::string, long> found;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && line.rfind("VmRSS", 0) == 0) found["VmRSS"] = atol(line.c_str() + colon + 1);
    if (colon != std::string::npos && line.rfind("Rss", 0) == 0) found[line.substr(0, colon)] = atol(line.c_str() + colon + 1);
  }
  return found;
}

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Sample run_once(const std::vector<std::string> &argv) {
  testcomp::Compositor comp;
  Sample sample;
  auto start = std::chrono::steady_clock::now();
  testcomp::Child child = comp.spawn(argv, flow::default_env());
  if (!comp.wait_for([](const testcomp::Record &r) { return video_commits(r).first.has_value(); }, 20s)) {
    fprintf(stderr, "%s: no video frame\n%s", argv[0].c_str(), child.err().c_str());
    return sample;
  }
  VideoCommits commits = video_commits(comp.events());
  sample.first_frame_ms = ms_between(start, commits.first->time);
  // Each waylandsink binds the globals on a registry of its own; the last
  // such bind before the frame is the still-image sink's.
  for (const Event &e : comp.events()) {
    if (e.time > commits.first->time) break;
    if (e.kind == Kind::Connect && sample.connect_ms < 0) sample.connect_ms = ms_between(start, e.time);
    if (e.kind == Kind::Bind && e.interface == "wl_subcompositor") sample.sink_start_ms = ms_between(start, e.time);
    if (e.kind == Kind::Destroy && e.interface == "wl_subcompositor")
      sample.failed_sink_ms = ms_between(start, e.time) - sample.sink_start_ms;
  }
  // Memory once playing has settled: 50 more frames on any surface (lensframe
  // sends its still picture once; its own surface goes on at the frame rate).
  auto frames = [](const testcomp::Record &r) {
    size_t n = 0;
    for (const Event &e : r) n += e.kind == Kind::Commit && e.buffer;
    return n;
  };
  size_t settled = frames(comp.events()) + 50;
  if (!comp.wait_for([&](const testcomp::Record &r) { return frames(r) >= settled; }, 20s))
    fprintf(stderr, "%s: fewer than 50 frames in 20 s after the first; memory read anyway\n", argv[0].c_str());
  sample.rss_parts = memory_kb(child.pid());
  sample.rss_kb = sample.rss_parts["VmRSS"];
  child.interrupt();
  if (!child.wait_exit(10s)) child.signal(SIGKILL);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 7;
  if (!mount_still_image(STILL_PICTURE_SOURCE_DIR, flow::kFixedStillDir)) return 1;

  const std::vector<std::string> lensframe = {flow::kLensframe};
  std::vector<std::string> gst_launch = {"gst-launch-1.0", "-q", "--gst-debug-level=2"};
  for (const char *word : {"filesrc", "location=", "!", "decodebin", "!", "imagefreeze", "!", "videoconvert", "!",
                           "waylandsink"})
    gst_launch.push_back(word);
  gst_launch[4] += flow::kFixedStillDir + "/still-image.jpg";

  // The fallback a user would script: PipeWire first, the still picture when that fails.
  std::string still;
  for (size_t i = 3; i < gst_launch.size(); i++) still += " " + gst_launch[i];
  const std::vector<std::string> fallback = {
      "sh", "-c", "gst-launch-1.0 -q --gst-debug-level=2 pipewiresrc ! waylandsink || exec gst-launch-1.0 -q" + still};

  std::map<std::string, std::map<std::string, std::vector<double>>> figures;
  for (int i = 0; i < runs; i++) {
    // Rotate who goes first, so no one always gets the warmer caches.
    for (int k = 0; k < 3; k++) {
      int who = (i + k) % 3;
      Sample s = run_once(who == 0 ? lensframe : who == 1 ? gst_launch : fallback);
      const char *name = who == 0 ? "lensframe" : who == 1 ? "gst-launch" : "fallback";
      if (s.first_frame_ms < 0) return 1;
      auto &f = figures[name];
      f["frame"].push_back(s.first_frame_ms);
      f["connect"].push_back(s.connect_ms);
      f["sink to frame"].push_back(s.first_frame_ms - s.sink_start_ms);
      f["failed sink"].push_back(s.failed_sink_ms);
      for (auto &[part, kb] : s.rss_parts) f[part].push_back(double(kb));
    }
  }

  auto row = [&](const char *label, const char *key, const char *format, const char *goal) {
    double lf = median(figures["lensframe"][key]), gst = median(figures["gst-launch"][key]);
    printf("%-44s ", label);
    printf(format, lf);
    printf(" ");
    printf(format, gst);
    if (gst > 0)
      printf(" %8.2f %s\n", lf / gst, goal);
    else
      printf(" %8s %s\n", "-", goal);
  };
  printf("still-image path, medians of %d runs each, same test compositor\n", runs);
  printf("%-44s %10s %10s %8s %s\n", "", "lensframe", "gst-launch", "ratio", "goal");
  row("exec to first video frame (ms)", "frame", "%10.1f", "no worse than before (1.26-1.39)");
  row("  exec to Wayland connection (ms)", "connect", "%10.1f", "");
  row("  PipeWire attempt, sink bind to destroy (ms)", "failed sink", "%10.1f", "");
  row("  still-image sink start to frame (ms)", "sink to frame", "%10.1f", "");
  row("resident memory playing (KiB)", "VmRSS", "%10.0f", "<= 1.20");
  row("  anonymous (KiB)", "RssAnon", "%10.0f", "");
  row("  file-backed (KiB)", "RssFile", "%10.0f", "");
  row("  shared memory (KiB)", "RssShmem", "%10.0f", "");
  double lf = median(figures["lensframe"]["frame"]), sh = median(figures["fallback"]["frame"]);
  printf("%-44s %10.1f %10.1f %8.2f %s\n", "against the shell fallback (ms)", lf, sh, lf / sh,
         "no worse than before (0.67-0.75)");
  return 0;
}
