#include "pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define GST_USE_UNSTABLE_API
#include <gst/wayland/wayland.h>

#include "lensframe.h"

#ifndef LENSFRAME_STILL_IMAGE_DIR
#define LENSFRAME_STILL_IMAGE_DIR "/usr/share/applications/data"
#endif

std::atomic<bool> pipeline_failed{false};
bool still_image_chosen = false;
std::atomic<unsigned> pipeline_error_count{0};

namespace {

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
  return value ? (int)strtol(value, NULL, 10) : fallback;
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

GstElement *create_pipeline(int *argc, char ***argv) {
  (void)argc;
  const char *v4l2_path = getenv("ENABLE_V4L2_PATH");
  const char *device = getenv("DEFAULT_V4L2_DEVICE");
  if (!device) device = find_capture_device();
  int width = read_dimension("DEFAULT_DEVICE_WIDTH", 640);
  int height = read_dimension("DEFAULT_DEVICE_HEIGHT", 720);

  bool still = false;
  char description[1024];
  memset(description, 0, sizeof description);
  if (v4l2_path && (g_str_equal(v4l2_path, "yes") || g_str_equal(v4l2_path, "true"))) {
    // With no camera the launch still succeeds and the source reports the
    // missing device when it starts, so a later rebuild can find one.
    snprintf(description, sizeof description, kCameraFormat, device ? device : "\"\"", width, height);
  } else if (pipeline_failed) {
    format_still_picture_description(description, sizeof description, LENSFRAME_STILL_IMAGE_DIR);
    still_image_chosen = still = true;
  } else {
    snprintf(description, sizeof description, "%s", kPipeWireDescription);
  }
  g_print("Using pipeline: %s\n", description);

  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch(description, &error);
  if (pipeline && !error) {
    if (still) stop_decoding_once_frozen(pipeline);
    return pipeline;
  }

  g_printerr("gstreamer pipeline construction failed!\n");
  if (error) g_error_free(error);
  if (pipeline) gst_object_unref(pipeline);
  // The array goes; its strings stay. Null tells main it is gone.
  g_free(*argv);
  *argv = NULL;
  return NULL;
}

GstBusSyncReply bus_sync_handler(GstBus *bus, GstMessage *message, gpointer user_data) {
  (void)bus;
  struct bus_context *context = static_cast<struct bus_context *>(user_data);
  struct window *window = context->window;

  if (gst_is_wl_display_handle_need_context_message(message)) {
    GstContext *display_context = gst_wl_display_handle_context_new(window->display->wl_display);
    gst_element_set_context(GST_ELEMENT(GST_MESSAGE_SRC(message)), display_context);
    gst_context_unref(display_context);
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  if (gst_is_video_overlay_prepare_window_handle_message(message)) {
    context->overlay = GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message));
    g_print("setting window handle and size (%d x %d) w %d, h %d\n", window->geometry.x.load(),
            window->geometry.y.load(), window->geometry.width.load(), window->geometry.height.load());
    gst_video_overlay_set_window_handle(context->overlay, (guintptr)window->surface);
    gst_video_overlay_set_render_rectangle(context->overlay, window->geometry.x.load(), window->geometry.y.load(),
                                           window->geometry.width.load(), window->geometry.height.load());
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError *error = NULL;
    gchar *debug = NULL;
    gst_message_parse_error(message, &error, &debug);
    g_printerr("ERROR from element %s: %s code %d\n", GST_MESSAGE_SRC_NAME(message), error->message, error->code);
    g_printerr("Debugging info: %s\n", debug ? debug : "none");
    pipeline_error_count.fetch_add(1);
    pipeline_failed = true;
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  return GST_BUS_PASS;
}

void hook_up_pipeline(struct bus_context *context) {
  GstBus *bus = gst_element_get_bus(context->pipeline);
  gst_bus_set_sync_handler(bus, bus_sync_handler, context, NULL);
  gst_object_unref(bus);
  gst_element_set_state(context->pipeline, GST_STATE_PLAYING);
}

void restart_pipeline_if_failed(struct bus_context *context, int *argc, char ***argv) {
  if (!pipeline_failed || still_image_chosen) return;
  // Only an error that came after the last rebuild asks for another, and a
  // camera that keeps failing is retried at most once a second.
  if (pipeline_error_count.load() == errors_seen_at_rebuild) return;
  gint64 now = g_get_monotonic_time();
  if (last_rebuild_time >= 0 && now - last_rebuild_time < kRebuildInterval) return;
  // The argument array is gone after a failed build; a second failure would
  // release it again.
  if (!*argv) return;

  if (context->pipeline) {
    gst_element_set_state(context->pipeline, GST_STATE_NULL);
    gst_object_unref(context->pipeline);
  }
  // The old pipeline's threads have stopped: later errors are the new one's.
  errors_seen_at_rebuild = pipeline_error_count.load();
  last_rebuild_time = now;
  if (context->window) set_still_picture_bounds(context->window->geometry.width, context->window->geometry.height);
  context->pipeline = create_pipeline(argc, argv);
  if (context->pipeline) hook_up_pipeline(context);
}

void stop_pipeline(struct bus_context *context) {
  if (!context->pipeline) return;
  gst_element_set_state(context->pipeline, GST_STATE_NULL);
  gst_object_unref(context->pipeline);
  context->pipeline = NULL;
}
