#include "pipeline.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#define GST_USE_UNSTABLE_API
#include <gst/wayland/wayland.h>

#include "display.h"
#include "gst_iterate.h"
#include "runner.h"
#include "window.h"

// Frames seen at the sink of a watched pipeline; freed with the probe, which
// holds the context for the wake-up of the first frame.
struct frame_watch {
  struct bus_context *context;
  std::atomic<gint64> last_frame{0};  // monotonic time of the newest, 0 before the first
};

namespace {

void wake_loop(struct bus_context *context) {
  if (context->wake_fd < 0) return;
  uint64_t one = 1;
  ssize_t written = write(context->wake_fd, &one, sizeof one);
  (void)written;  // a full counter still wakes the loop
}

gpointer hold_bus_context(struct bus_context *context) {
  context->holders.fetch_add(1);
  return context;
}

void release_bus_context(gpointer data) {
  struct bus_context *context = static_cast<struct bus_context *>(data);
  if (context->holders.fetch_sub(1) != 1) return;
  if (context->wake_fd >= 0) close(context->wake_fd);
  if (context->timer_fd >= 0) close(context->timer_fd);
  delete context;
}

// The first frame wakes the loop: a camera that was lost is then back.
GstPadProbeReturn on_sink_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  (void)pad, (void)info;
  struct frame_watch *watch = static_cast<struct frame_watch *>(data);
  if (watch->last_frame.exchange(g_get_monotonic_time()) == 0) wake_loop(watch->context);
  return GST_PAD_PROBE_OK;
}

void free_watch(gpointer data) {
  struct frame_watch *watch = static_cast<struct frame_watch *>(data);
  release_bus_context(watch->context);
  delete watch;
}

struct watch_request {
  struct bus_context *context;
  struct frame_watch *watch;
};

// The first sink gets the probe.
bool watch_sink(GstElement *sink, gpointer data) {
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  if (!pad) return true;
  struct watch_request *request = static_cast<struct watch_request *>(data);
  struct frame_watch *watch = new struct frame_watch;
  watch->context = static_cast<struct bus_context *>(hold_bus_context(request->context));
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_sink_buffer,
                    watch, free_watch);
  gst_object_unref(pad);
  request->watch = watch;
  return false;
}

struct frame_watch *watch_frames(struct bus_context *context) {
  struct watch_request request = {context, NULL};
  for_each_element(gst_bin_iterate_sinks(GST_BIN(context->pipeline)), watch_sink, &request);
  return request.watch;
}

bool find_camera_device(GstElement *source, gpointer data) {
  GstElementFactory *factory = gst_element_get_factory(source);
  if (!factory || !g_str_equal(GST_OBJECT_NAME(factory), "v4l2src")) return true;
  g_object_get(source, "device", static_cast<gchar **>(data), NULL);
  return false;
}

// The device the current pipeline's camera source reads; g_free it.
gchar *camera_device(struct bus_context *context) {
  gchar *device = NULL;
  if (context->pipeline)
    for_each_element(gst_bin_iterate_sources(GST_BIN(context->pipeline)), find_camera_device, &device);
  return device;
}

// A camera that had shown its picture has failed: said once, and its
// retries, a second apart, fail quietly until one shows a frame.
void note_camera_lost(struct bus_context *context) {
  gchar *device = camera_device(context);
  if (!device) return;
  g_printerr("Lost the camera %s; trying it again every second\n", device);
  g_free(device);
  context->camera_lost = true;
}

void note_camera_back(struct bus_context *context) {
  const struct frame_watch *watch = context->watch;
  if (!context->camera_lost || !watch || !watch->last_frame.load()) return;
  gchar *device = camera_device(context);
  g_print("The camera %s is back\n", device ? device : "");
  g_free(device);
  context->camera_lost = false;
}

// When the current pipeline's watchdog fires; -1 for never.
gint64 watchdog_deadline(const struct bus_context *context) {
  const struct frame_watch *watch = context->watch;
  if (!watch) return -1;
  gint64 last = watch->last_frame.load();
  return (last ? last : context->started_at) + kSourceTimeout;
}

// Sets timer_fd to the next deadline, if it is not set there already: the
// rebuild's once a failure has been taken in (the failed pipeline is not
// watched any more), else the watchdog's.
void set_timer(struct bus_context *context) {
  gint64 at = context->restart.due_at >= 0 ? context->restart.due_at : watchdog_deadline(context);
  if (at == context->timer_at || context->timer_fd < 0) return;
  context->timer_at = at;
  struct itimerspec when = {};
  if (at >= 0) {
    // Both count on CLOCK_MONOTONIC. A zero time would disarm the timer.
    gint64 ns = at * 1000 > 0 ? at * 1000 : 1;
    when.it_value.tv_sec = ns / 1000000000;
    when.it_value.tv_nsec = ns % 1000000000;
  }
  timerfd_settime(context->timer_fd, TFD_TIMER_ABSTIME, &when, NULL);
}

void drain_bus(struct bus_context *context) {
  GstBus *bus = context->bus.load();
  if (!bus) return;
  while (GstMessage *message = gst_bus_pop(bus)) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && context->watch)
      note_pipeline_failure(context, "The video source has ended");
    gst_message_unref(message);
  }
}

void fire_watchdog(struct bus_context *context, gint64 now) {
  gint64 deadline = watchdog_deadline(context);
  if (deadline < 0 || now < deadline) return;
  char why[80];
  snprintf(why, sizeof why,
           context->watch->last_frame.load() ? "The video source has sent no frame for %d s"
                                             : "The video source sent no frame within %d s",
           int(kSourceTimeout / G_USEC_PER_SEC));
  note_pipeline_failure(context, why);
}

// Hands the current pipeline to its thread to be stopped; the context no longer knows it.
void retire_pipeline(struct bus_context *context) {
  // The bus first: a handler that has not yet seen it go clears what it
  // stores after this (see bus_sync_handler).
  context->bus = NULL;
  context->overlay = NULL;
  context->watch = NULL;
  if (!context->pipeline) return;
  if (context->runner) {
    retire_runner(context->runner);
    context->runner = NULL;
  } else {
    gst_element_set_state(context->pipeline, GST_STATE_NULL);  // never started: quick
  }
  gst_object_unref(context->pipeline);
  context->pipeline = NULL;
}

bool has_shown_a_frame(GstElement *sink, gpointer data) {
  GstSample *sample = NULL;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "last-sample"))
    g_object_get(sink, "last-sample", &sample, NULL);
  if (!sample) return true;
  gst_sample_unref(sample);
  *static_cast<bool *>(data) = true;
  return false;
}

// Whether the current pipeline's sink has a picture on screen.
bool showing(struct bus_context *context) {
  bool shown = false;
  for_each_element(gst_bin_iterate_sinks(GST_BIN(context->pipeline)), has_shown_a_frame, &shown);
  return shown;
}

// Takes in failures counted since the last look. A pipeline that failed is
// stopped at once, not when the next one is built: until its sink goes, the
// sink's display thread wakes for every event on our connection.
void take_failures(struct bus_context *context, gint64 now) {
  bool camera = camera_selected();
  unsigned failures = context->failures.load();
  if (note_failures(&context->restart, failures, now, camera ? kCameraRetry : 0)) {
    const struct frame_watch *watch = context->watch;
    if (camera && watch && watch->last_frame.load() && !context->camera_lost) note_camera_lost(context);
    // Its watchdog goes with it: a failed pipeline is not reported again.
    retire_pipeline(context);
  } else if (still_image_chosen && failures != context->restart.failures_seen && context->pipeline &&
             !showing(context)) {
    // Nothing follows the still picture; one that shows stays on screen.
    retire_pipeline(context);
  }
}

// The old pipeline is stopped on its own thread. A rebuild that yields
// nothing counts as a failure too.
void rebuild(struct bus_context *context) {
  retire_pipeline(context);
  note_rebuild(&context->restart, context->failures.load());
  if (struct window *window = context->window) {
    // The still picture is scaled into the window as it is now; sizes that
    // are not sizes keep the last bounds.
    int32_t width = window->geometry.width, height = window->geometry.height;
    if (width > 0 && height > 0) {
      context->source.still_width = width;
      context->source.still_height = height;
    }
  }
  context->pipeline = create_pipeline(&context->source);
  if (context->pipeline)
    hook_up_pipeline(context);
  else
    note_pipeline_failure(context, NULL);
}

void follow_geometry(struct bus_context *context) {
  GstVideoOverlay *overlay = context->overlay.load();
  if (!overlay) return;
  struct window *window = context->window;
  int32_t rectangle[4] = {window->geometry.x, window->geometry.y, window->geometry.width, window->geometry.height};
  if (memcmp(rectangle, context->rectangle, sizeof rectangle) == 0) return;
  memcpy(context->rectangle, rectangle, sizeof rectangle);
  gst_video_overlay_set_render_rectangle(overlay, rectangle[0], rectangle[1], rectangle[2], rectangle[3]);
}

}  // namespace

bool note_failures(struct restart_rule *rule, unsigned failures, gint64 now, gint64 wait) {
  if (still_image_chosen || failures == rule->failures_seen || rule->due_at >= 0) return false;
  rule->due_at = now + wait;
  return true;
}

bool rebuild_due(const struct restart_rule *rule, gint64 now) { return rule->due_at >= 0 && now >= rule->due_at; }

void note_rebuild(struct restart_rule *rule, unsigned failures) {
  rule->failures_seen = failures;
  rule->due_at = -1;
}

struct bus_context *create_bus_context(void) {
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int timer_fd = wake_fd < 0 ? -1 : timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd < 0) {
    fprintf(stderr, "Cannot create the pipeline's wake-up: %s\n", strerror(errno));
    if (wake_fd >= 0) close(wake_fd);
    return NULL;
  }
  struct bus_context *context = new struct bus_context();
  context->wake_fd = wake_fd;
  context->timer_fd = timer_fd;
  context->holders = 1;
  init_source_settings(&context->source);
  context->restart.due_at = -1;
  context->runners = create_runners();
  context->timer_at = -1;
  return context;
}

void destroy_bus_context(struct bus_context *context) {
  if (!context) return;
  retire_pipeline(context);
  destroy_runners(context->runners);
  context->runners = NULL;
  release_bus_context(context);
}

GstBusSyncReply bus_sync_handler(GstBus *bus, GstMessage *message, gpointer user_data) {
  struct bus_context *context = static_cast<struct bus_context *>(user_data);
  struct window *window = context->window;
  // A pipeline on its way out still gets its display and our surface (or
  // its sink would open a window of its own), but nothing else it says counts.
  bool current = bus == context->bus.load();

  if (!window) {
    // Not bound to a window yet: nothing to hand out.
  } else if (gst_is_wl_display_handle_need_context_message(message)) {
    GstContext *display_context = gst_wl_display_handle_context_new(window->display->wl_display);
    gst_element_set_context(GST_ELEMENT(GST_MESSAGE_SRC(message)), display_context);
    gst_context_unref(display_context);
    gst_message_unref(message);
    return GST_BUS_DROP;
  } else if (gst_is_video_overlay_prepare_window_handle_message(message)) {
    GstVideoOverlay *overlay = GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message));
    // Stored before the geometry is read: a configure in between is then
    // seen by the main thread, which sets the rectangle again.
    if (current) context->overlay = overlay;
    g_print("setting window handle and size (%d x %d) w %d, h %d\n", window->geometry.x.load(),
            window->geometry.y.load(), window->geometry.width.load(), window->geometry.height.load());
    gst_video_overlay_set_window_handle(overlay, (guintptr)window->surface);
    gst_video_overlay_set_render_rectangle(overlay, window->geometry.x.load(), window->geometry.y.load(),
                                           window->geometry.width.load(), window->geometry.height.load());
    gst_message_unref(message);
    // Retired meanwhile: the main thread must not keep a sink that is going.
    if (current && bus != context->bus.load()) context->overlay.compare_exchange_strong(overlay, NULL);
    if (current) wake_loop(context);
    return GST_BUS_DROP;
  }

  // A pipeline being stopped has nothing more to tell: its errors are those
  // of being cut short, and the one that retired it has been reported.
  if (!current) {
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError *error = NULL;
    gchar *debug = NULL;
    gst_message_parse_error(message, &error, &debug);
    // One write for both lines, so that no other thread's output (GStreamer's or Wayland's
    // debug lines) can come between them.
    if (!context->camera_lost)
      g_printerr("ERROR from element %s: %s code %d\nDebugging info: %s\n", GST_MESSAGE_SRC_NAME(message),
                 error->message, error->code, debug ? debug : "none");
    context->failures.fetch_add(1);
    pipeline_failed = true;
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    wake_loop(context);
    return GST_BUS_DROP;
  }
  return GST_BUS_PASS;
}

void attach_bus(struct bus_context *context) {
  GstBus *bus = gst_element_get_bus(context->pipeline);
  context->bus = bus;
  // The bus holds the context until it goes, however long its pipeline outlives us.
  gst_bus_set_sync_handler(bus, bus_sync_handler, hold_bus_context(context), release_bus_context);
  gst_object_unref(bus);
}

void hook_up_pipeline(struct bus_context *context) {
  attach_bus(context);
  context->overlay = NULL;
  memset(context->rectangle, 0, sizeof context->rectangle);
  // The still picture is the last resort, and may rightly send a single frame.
  context->watch = still_image_chosen ? NULL : watch_frames(context);
  context->started_at = g_get_monotonic_time();
  context->runner = start_runner(context->runners, context->pipeline);
  set_timer(context);
}

void note_pipeline_failure(struct bus_context *context, const char *why) {
  if (why && !context->camera_lost) g_printerr("%s\n", why);
  context->failures.fetch_add(1);
  pipeline_failed = true;
}

void check_pipeline(struct bus_context *context, unsigned woken) {
  if (woken) {
    if (woken & kPipelineMessages) drain_bus(context);
    gint64 now = g_get_monotonic_time();
    // Failures already counted first: a pipeline that has failed is not
    // reported again by its watchdog.
    take_failures(context, now);
    if (woken & kPipelineDeadline) {
      fire_watchdog(context, now);
      take_failures(context, now);
    }
    if (rebuild_due(&context->restart, now)) {
      rebuild(context);
      // A rebuild that yielded nothing failed when it was done, not before.
      take_failures(context, g_get_monotonic_time());
    }
    note_camera_back(context);
    set_timer(context);
  }
  follow_geometry(context);
}

bool stop_pipeline(struct bus_context *context, gint64 timeout) {
  retire_pipeline(context);
  context->restart.due_at = -1;
  set_timer(context);
  return wait_for_runners(context->runners, timeout);
}
