#include "source.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <initializer_list>

#include "gst_iterate.h"
#include "shellclient/parse_integer.h"

#ifndef LENSFRAME_STILL_IMAGE_DIR
#define LENSFRAME_STILL_IMAGE_DIR "/usr/share/applications/data"
#endif

// Nothing in this file clears it, so once it is set each later build without the camera takes the
// still picture. A camera build does not look at it.
std::atomic<bool> pipeline_failed{false};
bool still_image_chosen = false;

namespace {

// Printed only: the camera pipeline is built from its values, so nothing in
// them can add elements, and a path may hold any character.
const char kCameraFormat[] = "v4l2src device=%s ! %s ! %swaylandsink";
const char kPipeWireDescription[] = "pipewiresrc ! waylandsink";

// What stands between the camera's caps and the sink on each route; a
// camera the viewer knows nothing about goes straight to the sink, as the
// compositor may take it.
const char *const kRouteElements[] = {"", "videoconvert ! ", "jpegdec ! videoconvert ! ", ""};

// PipeWire picks the camera's format from what the next element takes:
// the sink alone takes only the compositor's formats, videoconvert any raw
// one, jpegdec only JPEG. decodebin takes both, for cameras that differ;
// pipewiresrc offers nothing to one that takes anything, so the caps say.
const char *const kPipeWireDescriptions[] = {
    kPipeWireDescription, "pipewiresrc ! videoconvert ! waylandsink",
    "pipewiresrc ! jpegdec ! videoconvert ! waylandsink", kPipeWireDescription};
const char kPipeWireMixedDescription[] =
    "pipewiresrc ! video/x-raw;image/jpeg ! decodebin ! videoconvert ! waylandsink";

// Holds the result of find_capture_device: each candidate tried overwrites it, so a returned path
// keeps its text only until the next search.
char device_path[4096];

// Needs a digit right after the prefix: video0 and video12 pass, video and videoX do not. When the
// name ends after the prefix, name[5] is its terminating zero, which fails the digit test.
bool is_candidate(const char *name) {
  return strncmp(name, "video", 5) == 0 && name[5] >= '0' && name[5] <= '9';
}

int read_dimension(const char *name, int fallback, unsigned flag, unsigned *reported) {
  const char *value = getenv(name);
  if (!value) return fallback;
  // Blanks before the number are taken, as they always were; none after.
  const char *digits = value;
  while (isspace((unsigned char)*digits)) ++digits;
  int number = 0;
  if (shellclient::ParseInteger(digits, 1, INT_MAX, shellclient::Signs::kAllowed, &number) !=
      shellclient::IntError::kNone) {
    // The environment does not change while we run: once is enough.
    if (!(*reported & flag)) g_printerr("%s=\"%s\" is not a positive integer; using %d\n", name, value, fallback);
    *reported |= flag;
    return fallback;
  }
  return number;
}

// PipeWire lends its frames in memory mapped from the daemon and unmaps it when the daemon
// goes away, also under a frame the sink is still copying: a PipeWire that stops mid-stream
// would crash the viewer instead of making way for the still picture. A source that copies
// each frame out, which it does under PipeWire's lock, hands on only memory of our own.
bool copy_pipewire_frames(GstElement *source, gpointer) {
  g_object_set(source, "always-copy", TRUE, NULL);
  return true;
}

// Keeps the first error only, because a GError must not be set over an earlier one. This lets the
// caller make several elements in a row and check them once.
GstElement *make_element(const char *factory, GError **error) {
  GstElement *element = gst_element_factory_make(factory, NULL);
  if (!element && !*error)
    g_set_error(error, GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT, "no element \"%s\"", factory);
  return element;
}

// v4l2src ! capsfilter ! [jpegdec !] [videoconvert !] waylandsink, named as
// gst_parse_launch would name them.
GstElement *build_camera_pipeline(const char *device, const char *caps_text, enum camera_route route,
                                  GError **error) {
  bool decode = route == kRouteDecode, convert = route == kRouteConvert || route == kRouteDecode;
  GstElement *elements[5] = {make_element("v4l2src", error), make_element("capsfilter", error),
                             decode ? make_element("jpegdec", error) : NULL,
                             convert ? make_element("videoconvert", error) : NULL,
                             make_element("waylandsink", error)};
  bool missing = !elements[0] || !elements[1] || (decode && !elements[2]) || (convert && !elements[3]) || !elements[4];
  GstCaps *caps = missing ? NULL : gst_caps_from_string(caps_text);
  if (!caps) {
    for (GstElement *element : elements)
      if (element) gst_object_unref(gst_object_ref_sink(element));
    if (!missing) g_set_error(error, GST_PARSE_ERROR, GST_PARSE_ERROR_SYNTAX, "bad caps \"%s\"", caps_text);
    return NULL;
  }
  g_object_set(elements[0], "device", device, NULL);
  g_object_set(elements[1], "caps", caps, NULL);
  gst_caps_unref(caps);

  GstElement *pipeline = gst_pipeline_new(NULL);
  GstElement *previous = NULL;
  bool linked = true;
  for (GstElement *element : elements) {
    if (!element) continue;
    gst_bin_add(GST_BIN(pipeline), element);
    if (previous) linked = linked && gst_element_link(previous, element);
    previous = element;
  }
  if (!linked) {
    g_set_error(error, GST_PARSE_ERROR, GST_PARSE_ERROR_LINK, "could not link the camera to the sink");
    gst_object_unref(pipeline);
    return NULL;
  }
  return pipeline;
}

// How the camera is to be shown: the caps asked of it and what follows.
struct camera_plan {
  char caps[128];
  enum camera_route route;
};

// From what the camera offers, when it says: the format (the compositor's
// own, then raw, then JPEG) and, when no size was asked, its nearest to the
// default. A camera that lacks the size asked, or every format the viewer
// shows, is named once and then asked all the same: it fails as any
// failing camera does, and is tried again.
void plan_camera(struct source_settings *settings, const char *device, bool size_asked, int *width, int *height,
                 struct camera_plan *plan) {
  plan->route = kRouteNone;
  snprintf(plan->caps, sizeof plan->caps, "video/x-raw,width=%d,height=%d", *width, *height);
  struct camera_offer *offer = device ? probe_v4l2_camera(device) : NULL;
  if (!offer) return;
  char offered[1024];
  describe_camera_offer(offer, offered, sizeof offered);
  if (camera_route(offer, &settings->sink) == kRouteNone) {
    if (!(settings->reported & kReportedFormats))
      g_printerr("Camera %s offers no format the viewer shows (raw video or MJPEG); it offers %s\n", device, offered);
    settings->reported |= kReportedFormats;
    destroy_camera_offer(offer);
    return;
  }
  if (!size_asked) {
    int32_t w = *width, h = *height;
    nearest_camera_size(offer, &settings->sink, *width, *height, &w, &h);
    if (w != settings->announced_width || h != settings->announced_height)
      g_print("Camera %s: using its size nearest to %dx%d, %dx%d\n", device, *width, *height, w, h);
    settings->announced_width = *width = w;
    settings->announced_height = *height = h;
  }
  int index = choose_camera_format(offer, &settings->sink, *width, *height);
  if (index < 0) {
    if (!(settings->reported & kReportedSize))
      g_printerr("Camera %s does not offer %dx%d; it offers %s\n", device, *width, *height, offered);
    settings->reported |= kReportedSize;
    index = choose_camera_format(offer, &settings->sink, 0, 0);
  }
  const struct camera_format *format = &offer->formats[index];
  plan->route = format_route(format, &settings->sink);
  if (format->kind == kCameraJpeg)
    snprintf(plan->caps, sizeof plan->caps, "image/jpeg,width=%d,height=%d", *width, *height);
  else
    snprintf(plan->caps, sizeof plan->caps, "video/x-raw,format=%s,width=%d,height=%d",
             gst_video_format_to_string(format->raw), *width, *height);
  destroy_camera_offer(offer);
}

// The PipeWire description that shows whichever camera the session manager
// links: the cheapest route that every camera there has.
const char *plan_pipewire(struct source_settings *settings) {
  struct camera_offer *cameras[kMaxPipeWireCameras];
  int n = probe_pipewire_cameras(cameras, kMaxPipeWireCameras);
  enum camera_route worst = kRouteDirect;
  bool usable = false, all_jpeg = true;
  for (int i = 0; i < n; i++) {
    enum camera_route route = camera_route(cameras[i], &settings->sink);
    if (route == kRouteNone) {
      if (!(settings->reported & kReportedFormats)) {
        char offered[1024];
        describe_camera_offer(cameras[i], offered, sizeof offered);
        g_printerr("Camera %s offers no format the viewer shows (raw video or MJPEG); it offers %s\n",
                   cameras[i]->name, offered);
      }
      settings->reported |= kReportedFormats;
    } else {
      usable = true;
      if (route > worst) worst = route;
      bool jpeg = false;
      for (int j = 0; j < cameras[i]->n_formats; j++) jpeg = jpeg || cameras[i]->formats[j].kind == kCameraJpeg;
      all_jpeg = all_jpeg && jpeg;
    }
    destroy_camera_offer(cameras[i]);
  }
  if (!usable) return kPipeWireDescription;
  if (worst == kRouteDecode && !all_jpeg) return kPipeWireMixedDescription;
  return kPipeWireDescriptions[worst];
}

}  // namespace

void init_source_settings(struct source_settings *settings) {
  settings->still_width = 640;
  settings->still_height = 720;
  settings->reported = 0;
  settings->announced_width = settings->announced_height = 0;
  set_sink_formats(settings, NULL, 0);
}

void set_sink_formats(struct source_settings *settings, const uint32_t *shm_formats, int n) {
  sink_formats_from_shm(&settings->sink, shm_formats, n);
}

// The comparison is exact: yes and true select the camera, while YES, 1 or an unset variable do
// not.
bool camera_selected(void) {
  const char *v4l2_path = getenv("ENABLE_V4L2_PATH");
  return v4l2_path && (g_str_equal(v4l2_path, "yes") || g_str_equal(v4l2_path, "true"));
}

// Returns the first match in the order readdir gives, which is not sorted, so with several cameras
// it need not be the lowest number. Null means that none was found.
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
    // A node that cannot be opened, or does not answer the query below, is passed over and the
    // search goes on.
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
  bool size_asked = getenv("DEFAULT_DEVICE_WIDTH") || getenv("DEFAULT_DEVICE_HEIGHT");
  int width = read_dimension("DEFAULT_DEVICE_WIDTH", 640, kReportedWidth, &settings->reported);
  int height = read_dimension("DEFAULT_DEVICE_HEIGHT", 720, kReportedHeight, &settings->reported);

  GError *error = NULL;
  GstElement *pipeline = NULL;
  bool still = false;
  if (camera) {
    struct camera_plan plan;
    plan_camera(settings, device, size_asked, &width, &height, &plan);
    // With no camera the source reports the missing device when it starts,
    // so a later rebuild can find one.
    // One write: standard output is unbuffered, and a reader must never see
    // half the line.
    gchar *description = g_strdup_printf(kCameraFormat, device ? device : "\"\"", plan.caps, kRouteElements[plan.route]);
    g_print("Using pipeline: %s\n", description);
    g_free(description);
    pipeline = build_camera_pipeline(device ? device : "", plan.caps, plan.route, &error);
  } else {
    char description[1024];
    memset(description, 0, sizeof description);
    if (pipeline_failed) {
      format_still_picture_description(description, sizeof description, LENSFRAME_STILL_IMAGE_DIR,
                                       settings->still_width, settings->still_height);
      still_image_chosen = still = true;
    } else {
      snprintf(description, sizeof description, "%s", plan_pipewire(settings));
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
