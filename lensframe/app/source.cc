#include "source.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <initializer_list>

#ifndef LENSFRAME_STILL_IMAGE_DIR
#define LENSFRAME_STILL_IMAGE_DIR "/usr/share/applications/data"
#endif

std::atomic<bool> pipeline_failed{false};
bool still_image_chosen = false;

namespace {

// Printed only: the camera pipeline is built from its values, so nothing in
// them can add elements, and a path may hold any character.
const char kCameraFormat[] = "v4l2src device=%s ! video/x-raw,width=%d,height=%d ! waylandsink";
const char kPipeWireDescription[] = "pipewiresrc ! waylandsink";

char device_path[4096];

bool is_candidate(const char *name) {
  return strncmp(name, "video", 5) == 0 && name[5] >= '0' && name[5] <= '9';
}

int read_dimension(const char *name, int fallback, unsigned flag, unsigned *reported) {
  const char *value = getenv(name);
  if (!value) return fallback;
  char *end = NULL;
  errno = 0;
  long number = strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || number <= 0 || number > INT_MAX) {
    // The environment does not change while we run: once is enough.
    if (!(*reported & flag)) g_printerr("%s=\"%s\" is not a positive integer; using %d\n", name, value, fallback);
    *reported |= flag;
    return fallback;
  }
  return (int)number;
}

// PipeWire lends its frames in memory mapped from the daemon and unmaps it when the daemon
// goes away, also under a frame the sink is still copying: a PipeWire that stops mid-stream
// would crash the viewer instead of making way for the still picture. A source that copies
// each frame out, which it does under PipeWire's lock, hands on only memory of our own.
bool copy_pipewire_frames(GstElement *source, gpointer) {
  g_object_set(source, "always-copy", TRUE, NULL);
  return true;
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

}  // namespace

void init_source_settings(struct source_settings *settings) {
  settings->still_width = 640;
  settings->still_height = 720;
  settings->reported = 0;
}

bool camera_selected(void) {
  const char *v4l2_path = getenv("ENABLE_V4L2_PATH");
  return v4l2_path && (g_str_equal(v4l2_path, "yes") || g_str_equal(v4l2_path, "true"));
}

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

GstElement *create_pipeline(struct source_settings *settings) {
  bool camera = camera_selected();
  const char *device = getenv("DEFAULT_V4L2_DEVICE");
  if (!device) device = find_capture_device();
  int width = read_dimension("DEFAULT_DEVICE_WIDTH", 640, kReportedWidth, &settings->reported);
  int height = read_dimension("DEFAULT_DEVICE_HEIGHT", 720, kReportedHeight, &settings->reported);

  GError *error = NULL;
  GstElement *pipeline = NULL;
  bool still = false;
  if (camera) {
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
      format_still_picture_description(description, sizeof description, LENSFRAME_STILL_IMAGE_DIR,
                                       settings->still_width, settings->still_height);
      still_image_chosen = still = true;
    } else {
      snprintf(description, sizeof description, "%s", kPipeWireDescription);
    }
    g_print("Using pipeline: %s\n", description);
    pipeline = gst_parse_launch(description, &error);
  }
  if (pipeline && !error) {
    if (still) stop_decoding_once_frozen(pipeline);
    for_each_element(gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "pipewiresrc"),
                     copy_pipewire_frames, NULL);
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

void for_each_element(GstIterator *elements, bool (*fn)(GstElement *element, gpointer data), gpointer data) {
  if (!elements) return;
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK:
        more = fn(GST_ELEMENT(g_value_get_object(&item)), data);
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);
        break;
      default:
        more = false;
    }
  }
  if (G_IS_VALUE(&item)) g_value_unset(&item);
  gst_iterator_free(elements);
}
