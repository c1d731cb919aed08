#include "pipeline.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/videodev2.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <initializer_list>

#define GST_USE_UNSTABLE_API
#include <gst/wayland/wayland.h>

#include "lensframe.h"
#include "runner.h"

#ifndef LENSFRAME_STILL_IMAGE_DIR
#define LENSFRAME_STILL_IMAGE_DIR "/usr/share/applications/data"
#endif

std::atomic<bool> pipeline_failed{false};
bool still_image_chosen = false;
std::atomic<unsigned> pipeline_error_count{0};

namespace {

// Printed only: the camera pipeline is built from its values, so nothing in
// them can add elements, and a path may hold any character.
const char kCameraFormat[] = "v4l2src device=%s ! video/x-raw,width=%d,height=%d ! waylandsink";
const char kPipeWireDescription[] = "pipewiresrc ! waylandsink";

// At most one camera rebuild per second.
const gint64 kRebuildInterval = G_USEC_PER_SEC;

char device_path[4096];

// Restart bookkeeping, main thread only.
unsigned errors_seen_at_rebuild;
gint64 last_rebuild_time = -1;

bool is_candidate(const char *name) {
  return strncmp(name, "video", 5) == 0 && name[5] >= '0' && name[5] <= '9';
}

int read_dimension(const char *name, int fallback) {
  const char *value = getenv(name);
  if (!value) return fallback;
  char *end = NULL;
  errno = 0;
  long number = strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || number <= 0 || number > INT_MAX) {
    g_printerr("%s=\"%s\" is not a positive integer; using %d\n", name, value, fallback);
    return fallback;
  }
  return (int)number;
}

GstElement *make_element(const char *factory, GError **error) {
  GstElement *element = gst_element_factory_make(factory, NULL);
  if (!element && !*error)
    g_set_error(error, GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT, "no element \"%s\"", factory);
  return element;
}

// v4l2src ! capsfilter ! waylandsink, named as gst_parse_launch would name them.
GstElement *build_camera_pipeline(const char *device, int width, int height, GError **error) {
  GstElement *source = make_element("v4l2src", error);
  GstElement *filter = make_element("capsfilter", error);
  GstElement *sink = make_element("waylandsink", error);
  if (!source || !filter || !sink) {
    for (GstElement *element : {source, filter, sink})
      if (element) gst_object_unref(gst_object_ref_sink(element));
    return NULL;
  }
  g_object_set(source, "device", device, NULL);
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, NULL);
  g_object_set(filter, "caps", caps, NULL);
  gst_caps_unref(caps);

  GstElement *pipeline = gst_pipeline_new(NULL);
  gst_bin_add_many(GST_BIN(pipeline), source, filter, sink, NULL);
  if (!gst_element_link_many(source, filter, sink, NULL)) {
    g_set_error(error, GST_PARSE_ERROR, GST_PARSE_ERROR_LINK, "could not link the camera to the sink");
    gst_object_unref(pipeline);
    return NULL;
  }
  return pipeline;
}

void wake_loop(struct bus_context *context) {
  if (context->wake_fd <= 0) return;
  uint64_t one = 1;
  ssize_t written = write(context->wake_fd, &one, sizeof one);
  (void)written;  // a full counter still wakes the loop
}

}  // namespace

const char *find_capture_device(void) {
  DIR *dir = opendir("/dev");
  if (!dir) {
    perror("Couldn't open the '/dev' directory");
    return NULL;
  }
  while (struct dirent *entry = readdir(dir)) {
    if (!is_candidate(entry->d_name)) continue;
    snprintf(device_path, sizeof device_path, "/dev/%s", entry->d_name);
    int fd = open(device_path, O_RDWR);
    if (fd < 0) continue;
    struct v4l2_capability caps;
    memset(&caps, 0, sizeof caps);
    int result = ioctl(fd, VIDIOC_QUERYCAP, &caps);
    close(fd);
    if (result < 0) continue;
    if (caps.capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) {
      closedir(dir);
      return device_path;
    }
  }
  closedir(dir);
  return NULL;
}


// Frames seen at the sink of a watched pipeline; freed with the probe.
struct frame_watch {
  std::atomic<gint64> last_frame{0};  // monotonic time of the newest, 0 before the first
  bool fired = false;                 // main thread: the watchdog has reported this pipeline
};

namespace {

GstPadProbeReturn on_sink_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  (void)pad, (void)info;
  static_cast<struct frame_watch *>(data)->last_frame = g_get_monotonic_time();
  return GST_PAD_PROBE_OK;
}

void free_watch(gpointer data) { delete static_cast<struct frame_watch *>(data); }

struct frame_watch *watch_frames(GstElement *pipeline) {
  GstIterator *sinks = gst_bin_iterate_sinks(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  struct frame_watch *watch = NULL;
  if (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
    GstElement *sink = GST_ELEMENT(g_value_get_object(&item));
    if (GstPad *pad = gst_element_get_static_pad(sink, "sink")) {
      watch = new struct frame_watch;
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        on_sink_buffer, watch, free_watch);
      gst_object_unref(pad);
    }
    g_value_unset(&item);
  }
  gst_iterator_free(sinks);
  return watch;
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

bool rebuild_due(void) {
  return pipeline_failed && !still_image_chosen && pipeline_error_count.load() != errors_seen_at_rebuild;
}

}  // namespace

GstElement *create_pipeline(int *argc, char ***argv) {
  (void)argc, (void)argv;
  const char *v4l2_path = getenv("ENABLE_V4L2_PATH");
  const char *device = getenv("DEFAULT_V4L2_DEVICE");
  if (!device) device = find_capture_device();
  int width = read_dimension("DEFAULT_DEVICE_WIDTH", 640);
  int height = read_dimension("DEFAULT_DEVICE_HEIGHT", 720);

  GError *error = NULL;
  GstElement *pipeline = NULL;
  bool still = false;
  if (v4l2_path && (g_str_equal(v4l2_path, "yes") || g_str_equal(v4l2_path, "true"))) {
    // With no camera the source reports the missing device when it starts,
    // so a later rebuild can find one.
    g_print("Using pipeline: ");
    g_print(kCameraFormat, device ? device : "\"\"", width, height);
    g_print("\n");
    pipeline = build_camera_pipeline(device ? device : "", width, height, &error);
  } else {
    char description[1024];
    memset(description, 0, sizeof description);
    if (pipeline_failed) {
      format_still_picture_description(description, sizeof description, LENSFRAME_STILL_IMAGE_DIR);
      still_image_chosen = still = true;
    } else {
      snprintf(description, sizeof description, "%s", kPipeWireDescription);
    }
    g_print("Using pipeline: %s\n", description);
    pipeline = gst_parse_launch(description, &error);
  }
  if (pipeline && !error) {
    if (still) stop_decoding_once_frozen(pipeline);
    return pipeline;
  }

  g_printerr("gstreamer pipeline construction failed!\n");
  if (error) {
    g_printerr("%s\n", error->message);
    g_error_free(error);
  }
  if (pipeline) gst_object_unref(pipeline);
  return NULL;
}

GstBusSyncReply bus_sync_handler(GstBus *bus, GstMessage *message, gpointer user_data) {
  struct bus_context *context = static_cast<struct bus_context *>(user_data);
  struct window *window = context->window;
  // A pipeline on its way out still gets its display and our surface (or
  // its sink would open a window of its own), but its failures no longer count.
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

  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError *error = NULL;
    gchar *debug = NULL;
    gst_message_parse_error(message, &error, &debug);
    // One write for both lines, so that no other thread's output (GStreamer's or Wayland's
    // debug lines) can come between them.
    g_printerr("ERROR from element %s: %s code %d\nDebugging info: %s\n", GST_MESSAGE_SRC_NAME(message),
               error->message, error->code, debug ? debug : "none");
    if (current) pipeline_error_count.fetch_add(1);
    pipeline_failed = true;
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    if (current) wake_loop(context);
    return GST_BUS_DROP;
  }

  // The loop drains the current bus; nobody reads an old one.
  if (!current) {
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
  return GST_BUS_PASS;
}

void attach_bus(struct bus_context *context) {
  GstBus *bus = gst_element_get_bus(context->pipeline);
  context->bus = bus;
  gst_bus_set_sync_handler(bus, bus_sync_handler, context, NULL);
  gst_object_unref(bus);
}

void hook_up_pipeline(struct bus_context *context) {
  attach_bus(context);
  context->overlay = NULL;
  memset(context->rectangle, 0, sizeof context->rectangle);
  // The still picture is the last resort, and may rightly send a single frame.
  context->watch = still_image_chosen ? NULL : watch_frames(context->pipeline);
  context->started_at = g_get_monotonic_time();
  context->runner = start_runner(context->pipeline);
}

void note_pipeline_failure(const char *why) {
  if (why) g_printerr("%s\n", why);
  pipeline_error_count.fetch_add(1);
  pipeline_failed = true;
}

void check_pipeline(struct bus_context *context) {
  if (context->wake_fd > 0) {
    uint64_t count;
    while (read(context->wake_fd, &count, sizeof count) > 0) {
    }
  }
  if (GstBus *bus = context->bus.load()) {
    while (GstMessage *message = gst_bus_pop(bus)) {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && context->watch && !context->watch->fired) {
        context->watch->fired = true;
        note_pipeline_failure("The video source has ended");
      }
      gst_message_unref(message);
    }
  }

  if (struct frame_watch *watch = context->watch) {
    gint64 now = g_get_monotonic_time(), last = watch->last_frame.load();
    if (!watch->fired && now - (last ? last : context->started_at) >= kSourceTimeout) {
      watch->fired = true;
      char why[80];
      snprintf(why, sizeof why, last ? "The video source has sent no frame for %d s" : "The video source sent no frame within %d s",
               int(kSourceTimeout / G_USEC_PER_SEC));
      note_pipeline_failure(why);
    }
  }

  if (GstVideoOverlay *overlay = context->overlay.load()) {
    struct window *window = context->window;
    int32_t rectangle[4] = {window->geometry.x, window->geometry.y, window->geometry.width, window->geometry.height};
    if (memcmp(rectangle, context->rectangle, sizeof rectangle) != 0) {
      memcpy(context->rectangle, rectangle, sizeof rectangle);
      gst_video_overlay_set_render_rectangle(overlay, rectangle[0], rectangle[1], rectangle[2], rectangle[3]);
    }
  }
}

gint64 pipeline_deadline(const struct bus_context *context) {
  gint64 deadline = -1;
  if (const struct frame_watch *watch = context->watch) {
    gint64 last = watch->last_frame.load();
    if (!watch->fired) deadline = (last ? last : context->started_at) + kSourceTimeout;
  }
  if (rebuild_due()) {
    gint64 rebuild = last_rebuild_time < 0 ? 0 : last_rebuild_time + kRebuildInterval;
    if (deadline < 0 || rebuild < deadline) deadline = rebuild;
  }
  return deadline;
}

void restart_pipeline_if_failed(struct bus_context *context, int *argc, char ***argv) {
  // Only a failure that came after the last rebuild asks for another, and a
  // camera that keeps failing is retried at most once a second.
  if (!rebuild_due()) return;
  gint64 now = g_get_monotonic_time();
  if (last_rebuild_time >= 0 && now - last_rebuild_time < kRebuildInterval) return;

  retire_pipeline(context);
  errors_seen_at_rebuild = pipeline_error_count.load();
  last_rebuild_time = now;
  if (context->window) set_still_picture_bounds(context->window->geometry.width, context->window->geometry.height);
  context->pipeline = create_pipeline(argc, argv);
  if (context->pipeline)
    hook_up_pipeline(context);
  else
    note_pipeline_failure(NULL);
}

bool stop_pipeline(struct bus_context *context, gint64 timeout) {
  retire_pipeline(context);
  return wait_for_runners(timeout);
}
