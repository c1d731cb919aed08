#pragma once

// The video pipeline: source selection, the bus sync handler that binds the
// sink to the viewer's window, the source watchdog, the restart after a
// failure and the teardown.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <gst/gst.h>
#include <gst/video/videooverlay.h>

struct window;
struct runner;
struct frame_watch;

struct bus_context {
  struct window *window;
  GstElement *pipeline;
  // Written by the sync handler on a streaming thread, used by the main
  // thread to keep the render rectangle on the window.
  std::atomic<GstVideoOverlay *> overlay;

  // The current pipeline's bus: messages of pipelines being stopped are
  // reported but no longer count. Null until attach_bus.
  std::atomic<GstBus *> bus;
  // eventfd the sync handler writes when the loop has something to do; 0 for none.
  int wake_fd;
  // Main thread only, for the current pipeline:
  struct runner *runner;       // the thread that owns its state changes
  struct frame_watch *watch;   // when its frames are watched; null for the still image
  gint64 started_at;           // monotonic time it was asked to play
  int32_t rectangle[4];        // the render rectangle last given to its sink
};

// Set by the bus sync handler on any error; read on the main thread.
extern std::atomic<bool> pipeline_failed;
// Set when the still-image description is chosen; main thread only.
extern bool still_image_chosen;
// Failures counted so far; a rebuild is due only for one that came after the last rebuild.
extern std::atomic<unsigned> pipeline_error_count;

// A watched source that sends no frame for this long has failed.
constexpr gint64 kSourceTimeout = 5 * G_USEC_PER_SEC;

const char *find_capture_device(void);
// Prints the description and builds it; null (after printing why) when it
// cannot be built. Neither argument is used or released.
GstElement *create_pipeline(int *argc, char ***argv);
GstBusSyncReply bus_sync_handler(GstBus *bus, GstMessage *message, gpointer user_data);

// Installs the sync handler on the context's pipeline and makes its bus the current one.
void attach_bus(struct bus_context *context);
// attach_bus, then starts the pipeline on a thread of its own; never blocks.
void hook_up_pipeline(struct bus_context *context);
// Counts a failure of the current pipeline that no error message reported.
void note_pipeline_failure(const char *why);
// Main loop work after every wake-up: drains the bus, fires the watchdog,
// keeps the render rectangle on the window's geometry.
void check_pipeline(struct bus_context *context);
// The monotonic time by which check_pipeline or the restart step has work
// to do, or -1 for none.
gint64 pipeline_deadline(const struct bus_context *context);
// Rebuilds a failed pipeline when a rebuild is due (once per new failure, at
// most once a second). The old pipeline is stopped on its own thread. A
// rebuild that yields nothing counts as a failure too.
void restart_pipeline_if_failed(struct bus_context *context, int *argc, char ***argv);
// Stops the current pipeline and waits for every pipeline to have stopped,
// at most `timeout` microseconds; false if some did not. A pipeline still
// stuck in its start is not waited for.
bool stop_pipeline(struct bus_context *context, gint64 timeout = 3 * G_USEC_PER_SEC);

// The still picture is scaled into these bounds (the window's size when it is
// built; 640x720 until set). Ignores sizes that are not positive.
void set_still_picture_bounds(int32_t width, int32_t height);
// snprintf's result for the still-picture description reading DIR/still-image.jpg.
int format_still_picture_description(char *out, size_t size, const char *dir);
// Stops the source and decoder of a still-picture pipeline once imagefreeze
// holds its frame, so that only the scaled frame stays in memory.
void stop_decoding_once_frozen(GstElement *pipeline);
