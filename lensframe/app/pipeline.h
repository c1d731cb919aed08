#pragma once

// The running video pipeline: the bus sync handler that binds the sink to
// the viewer's window, the source watchdog, the restart after a failure and
// the teardown. Which pipeline is built is source.h's business.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include "source.h"

struct window;
struct runner;
struct runners;
struct frame_watch;

// When a failed pipeline is rebuilt: once for each failure newer than the
// last rebuild, never once the still picture has been chosen, and a camera
// a second after it failed (so a missing one is tried once a second).
struct restart_rule {
  unsigned failures_seen;  // the failure count when the last rebuild was made
  gint64 due_at;           // monotonic time the rebuild for a newer failure is due; -1 for none
};

// Takes the failure count at `now`. A failure newer than the last rebuild
// schedules one `wait` microseconds later, unless one is already scheduled.
// True when it scheduled one.
bool note_failures(struct restart_rule *rule, unsigned failures, gint64 now, gint64 wait);
bool rebuild_due(const struct restart_rule *rule, gint64 now);
// A rebuild was made with this failure count.
void note_rebuild(struct restart_rule *rule, unsigned failures);

// Handed by address to the bus sync handler of every pipeline, which holds
// it until its bus goes: the record lasts until its owner has destroyed it
// and every pipeline that knew it is gone.
struct bus_context {
  struct window *window;
  GstElement *pipeline;
  // Written by the sync handler on a streaming thread, used by the main
  // thread to keep the render rectangle on the window.
  std::atomic<GstVideoOverlay *> overlay;

  // The current pipeline's bus: messages of pipelines being stopped are
  // reported but no longer count. Null between pipelines.
  std::atomic<GstBus *> bus;
  // Failures of the current pipelines counted so far.
  std::atomic<unsigned> failures;
  // The loop's two pipeline wake-ups; -1 for none. wake_fd, an eventfd, is
  // written by the sync handler when it counted a failure or bound a sink;
  // timer_fd, a timerfd, fires at the next deadline (watchdog or rebuild).
  int wake_fd;
  int timer_fd;
  std::atomic<int> holders;  // the owner and every bus whose handler has it

  // Main thread only.
  struct source_settings source;
  struct restart_rule restart;
  struct runners *runners;     // the threads that change pipelines' states
  struct runner *runner;       // the current pipeline's
  struct frame_watch *watch;   // when its frames are watched; null for the still image
  // A camera that had shown its picture failed, and none has shown since:
  // its retries fail quietly until it is back. Read by the sync handler too.
  std::atomic<bool> camera_lost;
  gint64 started_at;           // monotonic time it was asked to play
  gint64 timer_at;             // the deadline timer_fd is set to; -1 for none
  int32_t rectangle[4];        // the render rectangle last given to its sink
};

// A watched source that sends no frame for this long has failed.
constexpr gint64 kSourceTimeout = 5 * G_USEC_PER_SEC;
// A failed camera is built again this long after its failure.
constexpr gint64 kCameraRetry = G_USEC_PER_SEC;
// How long stopping may take. A healthy pipeline stops in milliseconds, one
// stuck in its start once it is flushed, also on a busy machine; one that is
// not stopped by then (a source stuck where no flush reaches it, a sink that
// will not let go of a lost connection) is left behind.
constexpr gint64 kStopTimeout = 3 * G_USEC_PER_SEC / 4;

// Null (after printing why) when its wake-ups cannot be made.
struct bus_context *create_bus_context(void);
// Once stop_pipeline has returned true: no pipeline uses the window any more.
void destroy_bus_context(struct bus_context *context);

GstBusSyncReply bus_sync_handler(GstBus *bus, GstMessage *message, gpointer user_data);
// Installs the sync handler on the context's pipeline and makes its bus the current one.
void attach_bus(struct bus_context *context);
// attach_bus, then starts the pipeline on a thread of its own; never blocks.
void hook_up_pipeline(struct bus_context *context);
// Counts a failure of the current pipeline that no error message reported
// (main thread).
void note_pipeline_failure(struct bus_context *context, const char *why);

// What woke the loop for the pipeline, for check_pipeline.
enum : unsigned {
  kPipelineNews = 1,      // wake_fd: the sync handler counted a failure or bound a sink
  kPipelineMessages = 2,  // the current bus has messages queued
  kPipelineDeadline = 4,  // timer_fd: a deadline has passed
};
// Main loop work after every wake-up: whatever `woken` says is due (drain
// the bus, fire the watchdog, stop a failed pipeline at once and rebuild it
// when due), and the render rectangle kept on the window's geometry. A failed
// still picture that shows nothing is stopped too; one that shows stays.
void check_pipeline(struct bus_context *context, unsigned woken);
// Stops the current pipeline and waits for every pipeline to have stopped,
// at most `timeout` microseconds; false if some did not.
bool stop_pipeline(struct bus_context *context, gint64 timeout = kStopTimeout);
