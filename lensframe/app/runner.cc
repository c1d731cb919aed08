#include "runner.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gst_iterate.h"
#include "source.h"

struct runners {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<struct runner *> live;  // runners whose thread has not ended
  int holders = 1;                    // the owner and every live thread
  unsigned changes = 0;               // counts every start that returned and every thread that ended
};

struct runner {
  struct runners *runners;
  GstElement *pipeline;
  bool starting = true;  // under lock: still inside gst_element_set_state(PLAYING)
  bool stop = false;     // under lock
};

namespace {

// How often a start that has not given up yet is asked again: a source
// that was asked before its pads were active did not hear it.
constexpr gint64 kAskAgain = 50 * G_USEC_PER_SEC / 1000;

// Takes the lock.
void let_go(struct runners *runners) {
  bool last;
  {
    std::lock_guard<std::mutex> hold(runners->lock);
    last = --runners->holders == 0;
  }
  if (last) delete runners;
}

gboolean flush_pad(GstElement *element, GstPad *pad, gpointer data) {
  (void)element, (void)data;
  gst_pad_send_event(pad, gst_event_new_flush_start());
  return TRUE;
}

bool flush_source(GstElement *source, gpointer data) {
  (void)data;
  gst_element_foreach_src_pad(source, flush_pad, nullptr);
  return true;
}

/* A source waiting for its stream inside its start (pipewiresrc waits up to
 * 30 s for a node to link to) holds the state lock all along, so setting
 * the pipeline to NULL would wait as long. A flush reaches it through its
 * pad without that lock and makes it give up at once. */
void cut_start_short(GstElement *pipeline) {
  for_each_element(gst_bin_iterate_sources(GST_BIN(pipeline)), flush_source, nullptr);
}

void run(struct runner *runner) {
  struct runners *runners = runner->runners;
  gst_element_set_state(runner->pipeline, GST_STATE_PLAYING);
  {
    std::unique_lock<std::mutex> hold(runners->lock);
    runner->starting = false;
    runners->changes++;
    runners->changed.notify_all();
    runners->changed.wait(hold, [runner] { return runner->stop; });
  }
  gst_element_set_state(runner->pipeline, GST_STATE_NULL);
  gst_object_unref(runner->pipeline);
  {
    std::lock_guard<std::mutex> hold(runners->lock);
    runners->live.erase(std::find(runners->live.begin(), runners->live.end(), runner));
    delete runner;
    runners->changes++;
    runners->changed.notify_all();
  }
  let_go(runners);
}

}  // namespace

struct runners *create_runners(void) { return new struct runners; }

void destroy_runners(struct runners *runners) {
  if (runners) let_go(runners);
}

struct runner *start_runner(struct runners *runners, GstElement *pipeline) {
  struct runner *created = new struct runner;
  created->runners = runners;
  created->pipeline = GST_ELEMENT(gst_object_ref(pipeline));
  {
    std::lock_guard<std::mutex> hold(runners->lock);
    runners->live.push_back(created);
    runners->holders++;
  }
  std::thread(run, created).detach();
  return created;
}

void retire_runner(struct runner *runner) {
  if (!runner) return;
  GstElement *starting = nullptr;
  {
    std::lock_guard<std::mutex> hold(runner->runners->lock);
    runner->stop = true;
    runner->runners->changed.notify_all();
    // Once the lock is released the thread may end and drop its pipeline.
    if (runner->starting) starting = GST_ELEMENT(gst_object_ref(runner->pipeline));
  }
  if (starting) {
    cut_start_short(starting);
    gst_object_unref(starting);
  }
}

bool wait_for_runners(struct runners *runners, gint64 timeout) {
  gint64 now = g_get_monotonic_time(), deadline = now + timeout;
  gint64 ask_at = now + kAskAgain;  // retire_runner has just asked
  std::unique_lock<std::mutex> hold(runners->lock);
  for (;;) {
    unsigned seen = runners->changes;
    if (runners->live.empty()) return true;
    now = g_get_monotonic_time();
    if (now >= deadline) return false;
    bool any_starting = false;
    std::vector<GstElement *> starting;
    for (const struct runner *runner : runners->live) {
      if (!runner->starting || !runner->stop) continue;
      any_starting = true;
      if (now >= ask_at) starting.push_back(GST_ELEMENT(gst_object_ref(runner->pipeline)));
    }
    if (!starting.empty()) {
      hold.unlock();
      for (GstElement *pipeline : starting) {
        cut_start_short(pipeline);
        gst_object_unref(pipeline);
      }
      hold.lock();
      ask_at = now + kAskAgain;
    }
    gint64 until = any_starting ? std::min(deadline, ask_at) : deadline;
    runners->changed.wait_for(hold, std::chrono::microseconds(until - now), [&] { return runners->changes != seen; });
  }
}
