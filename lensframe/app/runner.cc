#include "runner.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct runner {
  GstElement *pipeline;
  gint64 started;  // monotonic time the thread began its start
  bool starting;   // under lock: still inside gst_element_set_state(PLAYING)
  bool stop;       // under lock
};

namespace {

// A start that has not returned after this long is stuck in its source (a
// healthy one returns in tens of milliseconds, or a second or so under a
// sanitizer); stopping it is not waited for.
constexpr gint64 kStuckStart = 2 * G_USEC_PER_SEC;

std::mutex lock;
std::condition_variable changed;
std::vector<struct runner *> live;  // runners whose thread has not ended

void run(struct runner *runner) {
  gst_element_set_state(runner->pipeline, GST_STATE_PLAYING);
  {
    std::unique_lock<std::mutex> hold(lock);
    runner->starting = false;
    changed.notify_all();
    changed.wait(hold, [runner] { return runner->stop; });
  }
  gst_element_set_state(runner->pipeline, GST_STATE_NULL);
  gst_object_unref(runner->pipeline);
  std::lock_guard<std::mutex> hold(lock);
  live.erase(std::find(live.begin(), live.end(), runner));
  delete runner;
  changed.notify_all();
}

}  // namespace

struct runner *start_runner(GstElement *pipeline) {
  runner *created = new runner{GST_ELEMENT(gst_object_ref(pipeline)), g_get_monotonic_time(), true, false};
  {
    std::lock_guard<std::mutex> hold(lock);
    live.push_back(created);
  }
  std::thread(run, created).detach();
  return created;
}

void retire_runner(struct runner *runner) {
  if (!runner) return;
  std::lock_guard<std::mutex> hold(lock);
  runner->stop = true;
  changed.notify_all();
}

bool wait_for_runners(gint64 timeout) {
  gint64 deadline = g_get_monotonic_time() + timeout;
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    if (live.empty()) return true;
    gint64 now = g_get_monotonic_time();
    // Wake when the deadline passes or when the next start counts as stuck.
    gint64 until = deadline;
    bool all_stuck = true;
    for (const struct runner *runner : live) {
      bool stuck = runner->starting && now - runner->started >= kStuckStart;
      if (!stuck) all_stuck = false;
      if (runner->starting && !stuck) until = std::min(until, runner->started + kStuckStart);
    }
    if (all_stuck || now >= deadline) return false;
    changed.wait_for(hold, std::chrono::microseconds(until - now));
  }
}
