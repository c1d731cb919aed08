#pragma once

// What a camera offers, read before its pipeline is built (a V4L2 node's
// formats and sizes, or those of every PipeWire camera), and how its picture
// reaches a compositor that takes only some formats through shared memory:
// as it is, converted, or decoded.

#include <stddef.h>
#include <stdint.h>

#include <gst/gst.h>
#include <gst/video/video.h>

constexpr int kMaxCameraFormats = 32;
constexpr int kMaxCameraSizes = 64;
constexpr int kMaxSinkFormats = 64;
constexpr int kMaxPipeWireCameras = 8;

// One size, or every size of a range: min, min + step, ... up to max.
struct camera_size {
  int32_t min_width, max_width, step_width;
  int32_t min_height, max_height, step_height;
};

enum camera_format_kind { kCameraRaw, kCameraJpeg, kCameraOther };

struct camera_format {
  enum camera_format_kind kind;
  GstVideoFormat raw;  // kCameraRaw only
  char name[32];       // as the camera names it: "YUYV", "MJPG", "NV12", "video/x-h264"
  int n_sizes;         // 0: the camera did not say, so any size may do
  struct camera_size sizes[kMaxCameraSizes];
};

struct camera_offer {
  char name[256];  // the device path, or the PipeWire node's name
  int n_formats;   // in the camera's own order
  struct camera_format formats[kMaxCameraFormats];
};

// The raw formats the compositor takes in shared memory: waylandsink's own
// caps, without conversion.
struct sink_formats {
  int n;
  GstVideoFormat formats[kMaxSinkFormats];
};

// How a camera's frames reach the sink, cheapest first.
enum camera_route {
  kRouteDirect,   // the compositor takes the format as it is
  kRouteConvert,  // videoconvert
  kRouteDecode,   // jpegdec, then videoconvert
  kRouteNone,     // nothing the viewer can show
};

// From the compositor's wl_shm format codes; XRGB8888 and ARGB8888 when none are given.
void sink_formats_from_shm(struct sink_formats *sink, const uint32_t *shm_formats, int n);

// Null when the node cannot be opened or does not answer VIDIOC_ENUM_FMT;
// an offer with no formats when it answers that it has none.
struct camera_offer *probe_v4l2_camera(const char *path);
// The PipeWire cameras (Video/Source nodes) there are now, up to `max`;
// none without a PipeWire service or its GStreamer plugin.
int probe_pipewire_cameras(struct camera_offer **cameras, int max);
void destroy_camera_offer(struct camera_offer *offer);

enum camera_route format_route(const struct camera_format *format, const struct sink_formats *sink);
// The cheapest route of any of the camera's formats.
enum camera_route camera_route(const struct camera_offer *offer, const struct sink_formats *sink);
// Any size when width or height is not positive.
bool format_offers_size(const struct camera_format *format, int32_t width, int32_t height);

// The format to show the camera at width x height: the compositor's own
// before a converted one, raw before compressed, then the camera's order.
// -1 when no format the viewer shows offers that size (any size when width
// or height is not positive).
int choose_camera_format(const struct camera_offer *offer, const struct sink_formats *sink, int32_t width,
                         int32_t height);
// The offered size nearest to width x height (by the sum of the two
// differences) among the formats the viewer shows; false if there is none.
bool nearest_camera_size(const struct camera_offer *offer, const struct sink_formats *sink, int32_t width,
                         int32_t height, int32_t *out_width, int32_t *out_height);
// "YUYV 640x480, 320x240; MJPG 1280x720": every format with its sizes.
void describe_camera_offer(const struct camera_offer *offer, char *out, size_t size);
