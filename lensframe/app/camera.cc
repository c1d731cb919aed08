/*
 * Turns what a camera says it can deliver into one camera_offer, then answers questions about it.
 * A V4L2 node is asked through ioctls and a PipeWire device through its GStreamer caps, but both
 * paths fill the same fixed arrays through add_format and add_size, so the later functions need
 * not know the source. Those functions combine an offer with the compositor's formats:
 * format_route ranks a single format, and choosing a format or a nearest size builds on that rank.
 * A format without sizes counts as able to give any size, so a failed size query widens the choice
 * rather than hiding the format. The caller owns the offers and frees them with
 * destroy_camera_offer.
 */
#include "camera.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <wayland-client-protocol.h>

#define GST_USE_UNSTABLE_API
#include <gst/wayland/wayland.h>

namespace {

// The raw V4L2 formats and what GStreamer calls them, as v4l2src maps them.
const struct {
  // Each fourcc appears once, because the lookup in probe_v4l2_camera runs to the end and a later
  // duplicate would win. Several fourccs may share a GStreamer format; they still become separate
  // entries in an offer, since entries are told apart by kind and name.
  uint32_t fourcc;
  GstVideoFormat format;
} kV4l2RawFormats[] = {
    {V4L2_PIX_FMT_YUYV, GST_VIDEO_FORMAT_YUY2},    {V4L2_PIX_FMT_UYVY, GST_VIDEO_FORMAT_UYVY},
    {V4L2_PIX_FMT_YVYU, GST_VIDEO_FORMAT_YVYU},    {V4L2_PIX_FMT_NV12, GST_VIDEO_FORMAT_NV12},
    {V4L2_PIX_FMT_NV21, GST_VIDEO_FORMAT_NV21},    {V4L2_PIX_FMT_YUV420, GST_VIDEO_FORMAT_I420},
    {V4L2_PIX_FMT_YVU420, GST_VIDEO_FORMAT_YV12},  {V4L2_PIX_FMT_RGB24, GST_VIDEO_FORMAT_RGB},
    {V4L2_PIX_FMT_BGR24, GST_VIDEO_FORMAT_BGR},    {V4L2_PIX_FMT_XBGR32, GST_VIDEO_FORMAT_BGRx},
    {V4L2_PIX_FMT_BGR32, GST_VIDEO_FORMAT_BGRx},   {V4L2_PIX_FMT_ABGR32, GST_VIDEO_FORMAT_BGRA},
    {V4L2_PIX_FMT_XRGB32, GST_VIDEO_FORMAT_xRGB},  {V4L2_PIX_FMT_RGB32, GST_VIDEO_FORMAT_xRGB},
    {V4L2_PIX_FMT_ARGB32, GST_VIDEO_FORMAT_ARGB},  {V4L2_PIX_FMT_RGB565, GST_VIDEO_FORMAT_RGB16},
    {V4L2_PIX_FMT_GREY, GST_VIDEO_FORMAT_GRAY8},
};

// Repeats a call that a signal cut short, so an interrupt is not mistaken for the end of an
// enumeration. Any other failure returns with errno intact, which probe_v4l2_camera reads.
int xioctl(int fd, unsigned long request, void *arg) {
  int result;
  do result = ioctl(fd, request, arg);
  while (result < 0 && errno == EINTR);
  return result;
}

// Sizes past kMaxCameraSizes are dropped silently; the ones already stored stay valid.
void add_size(struct camera_format *format, const struct camera_size &size) {
  if (format->n_sizes < kMaxCameraSizes) format->sizes[format->n_sizes++] = size;
}

// A fixed size is a range whose ends meet, so in_steps and nearest_step need no separate case for
// it.
struct camera_size single_size(int32_t width, int32_t height) { return {width, width, 1, height, height, 1}; }

// Enumerates until the driver refuses an index. If it refuses the first one, n_sizes stays 0,
// which the rest of the code reads as "any size may do".
void read_v4l2_sizes(int fd, uint32_t fourcc, struct camera_format *format) {
  for (uint32_t index = 0; format->n_sizes < kMaxCameraSizes; index++) {
    struct v4l2_frmsizeenum size;
    memset(&size, 0, sizeof size);
    size.index = index;
    size.pixel_format = fourcc;
    if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) return;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      add_size(format, single_size(int32_t(size.discrete.width), int32_t(size.discrete.height)));
      continue;
    }
    // Stepwise and continuous describe every size in one answer.
    const struct v4l2_frmsize_stepwise &s = size.stepwise;
    // A step of 0 is stored as 1, which in_steps and nearest_step both take to mean every value in
    // the range.
    add_size(format, {int32_t(s.min_width), int32_t(s.max_width), int32_t(s.step_width ? s.step_width : 1),
                      int32_t(s.min_height), int32_t(s.max_height), int32_t(s.step_height ? s.step_height : 1)});
    return;
  }
}

void name_fourcc(uint32_t fourcc, char *out, size_t size) {
  // The first character sits in the lowest byte: YUYV is 0x56595559, giving 0x59 'Y', 0x55 'U',
  // 0x59 'Y', 0x56 'V'. The 0x7f mask drops the top bit, which V4L2 sets in the last byte for
  // big-endian variants, and keeps each char non-negative for the comparison with a blank below.
  char text[5] = {char(fourcc & 0x7f), char(fourcc >> 8 & 0x7f), char(fourcc >> 16 & 0x7f), char(fourcc >> 24 & 0x7f),
                  0};
  for (int i = 0; i < 4; i++)
    if (text[i] < ' ') text[i] = '?';
  // Trailing blanks pad short codes ("Y16 ", "GREY").
  for (int i = 3; i > 0 && text[i] == ' '; i--) text[i] = 0;
  snprintf(out, size, "%s", text);
}

// Whether `value` is one of the sizes min, min + step, ... max.
bool in_steps(int32_t value, int32_t min, int32_t max, int32_t step) {
  // With 160 to 1920 in steps of 16, 640 passes because 480 is 30 whole steps, while 650 fails
  // with 490. Testing step <= 1 first also keeps a zero step out of the modulo.
  return value >= min && value <= max && (step <= 1 || (value - min) % step == 0);
}

// The value of min, min + step, ... max nearest to `value`.
int32_t nearest_step(int32_t value, int32_t min, int32_t max, int32_t step) {
  if (value <= min) return min;
  if (step <= 1) return value < max ? value : max;
  // Adding half a step rounds to the nearest one: for min 160, step 16 and value 645 this is (485
  // + 8) / 16 = 30, hence 640. The 64-bit arithmetic keeps the sum from overflowing for values
  // near the int32_t limit.
  int64_t steps = (int64_t(value) - min + step / 2) / step;
  // The maximum need not lie on a step. From 100 to 205 in steps of 50 the last step is 2, so a
  // request of 10000 gives 200, not 205.
  int64_t last = (int64_t(max) - min) / step;  // the last step within the range
  return int32_t(min + (steps < last ? steps : last) * step);
}

int32_t distance(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

// One value of a caps field: an int, an int range or a list of ints, each
// call giving the next (index from 0); false past the last.
bool caps_dimension(const GValue *value, guint index, int32_t *min, int32_t *max, int32_t *step) {
  if (!value) return false;
  if (G_VALUE_HOLDS_INT(value)) {
    if (index) return false;
    *min = *max = g_value_get_int(value);
    *step = 1;
    return true;
  }
  if (GST_VALUE_HOLDS_INT_RANGE(value)) {
    if (index) return false;
    *min = gst_value_get_int_range_min(value);
    *max = gst_value_get_int_range_max(value);
    *step = gst_value_get_int_range_step(value);
    return true;
  }
  if (GST_VALUE_HOLDS_LIST(value) && index < gst_value_list_get_size(value)) {
    const GValue *item = gst_value_list_get_value(value, index);
    // A list item may itself be an int or a range, so it is read by the same function, at index 0
    // because an int or a range has just one entry.
    return caps_dimension(item, 0, min, max, step);
  }
  return false;
}

// Stores every pairing of a width entry with a height entry: two widths and three heights make six
// sizes. If either field is missing or of another type, nothing is added.
void read_caps_sizes(const GstStructure *structure, struct camera_format *format) {
  int32_t wmin, wmax, wstep, hmin, hmax, hstep;
  const GValue *width = gst_structure_get_value(structure, "width");
  const GValue *height = gst_structure_get_value(structure, "height");
  for (guint w = 0; caps_dimension(width, w, &wmin, &wmax, &wstep); w++)
    for (guint h = 0; caps_dimension(height, h, &hmin, &hmax, &hstep); h++)
      add_size(format, {wmin, wmax, wstep, hmin, hmax, hstep});
}

// The same format with the same name, already in the offer: a caps
// structure per size or rate repeats it.
struct camera_format *find_format(struct camera_offer *offer, enum camera_format_kind kind, const char *name) {
  for (int i = 0; i < offer->n_formats; i++)
    if (offer->formats[i].kind == kind && strcmp(offer->formats[i].name, name) == 0) return &offer->formats[i];
  return NULL;
}

struct camera_format *add_format(struct camera_offer *offer, enum camera_format_kind kind, GstVideoFormat raw,
                                 const char *name) {
  // Looked up before the capacity check, so a full offer can still gather more sizes for a format
  // it already has.
  if (struct camera_format *known = find_format(offer, kind, name)) return known;
  if (offer->n_formats >= kMaxCameraFormats) return NULL;
  struct camera_format *format = &offer->formats[offer->n_formats++];
  format->kind = kind;
  format->raw = raw;
  snprintf(format->name, sizeof format->name, "%s", name);
  return format;
}

void add_caps_structure(struct camera_offer *offer, const GstStructure *structure) {
  const char *media = gst_structure_get_name(structure);
  if (strcmp(media, "video/x-raw") == 0) {
    const GValue *formats = gst_structure_get_value(structure, "format");
    // A lone string and a missing field both count as one item; the missing one then yields no
    // name and is skipped, so raw caps without a format add nothing.
    guint n = formats && GST_VALUE_HOLDS_LIST(formats) ? gst_value_list_get_size(formats) : 1;
    for (guint i = 0; i < n; i++) {
      const GValue *item = formats && GST_VALUE_HOLDS_LIST(formats) ? gst_value_list_get_value(formats, i) : formats;
      const char *name = item && G_VALUE_HOLDS_STRING(item) ? g_value_get_string(item) : NULL;
      if (!name) continue;
      GstVideoFormat raw = gst_video_format_from_string(name);
      // A name GStreamer cannot map to a raw format is still recorded, but as kCameraOther, which
      // format_route never shows. It remains visible in the description.
      struct camera_format *format =
          add_format(offer, raw == GST_VIDEO_FORMAT_UNKNOWN ? kCameraOther : kCameraRaw, raw, name);
      if (format) read_caps_sizes(structure, format);
    }
    return;
  }
  bool jpeg = strcmp(media, "image/jpeg") == 0;
  // JPEG gets the short name that name_fourcc produces for V4L2's MJPEG code, so both sources
  // describe it alike. Other media types keep their caps name.
  struct camera_format *format =
      add_format(offer, jpeg ? kCameraJpeg : kCameraOther, GST_VIDEO_FORMAT_UNKNOWN, jpeg ? "MJPG" : media);
  if (format) read_caps_sizes(structure, format);
}

struct camera_offer *offer_from_device(GstDevice *device) {
  // Zeroed memory matters: n_formats and every n_sizes must start at 0, as add_format does not
  // reset them.
  struct camera_offer *offer = static_cast<struct camera_offer *>(calloc(1, sizeof(struct camera_offer)));
  if (!offer) return NULL;
  const char *name = NULL;
  GstStructure *properties = gst_device_get_properties(device);
  if (properties) name = gst_structure_get_string(properties, "node.name");
  gchar *display_name = gst_device_get_display_name(device);
  // The node name still belongs to the properties structure, so it is copied here before that
  // structure is freed.
  snprintf(offer->name, sizeof offer->name, "%s", name ? name : display_name ? display_name : "PipeWire camera");
  g_free(display_name);
  if (properties) gst_structure_free(properties);
  if (GstCaps *caps = gst_device_get_caps(device)) {
    for (guint i = 0; i < gst_caps_get_size(caps); i++) add_caps_structure(offer, gst_caps_get_structure(caps, i));
    gst_caps_unref(caps);
  }
  return offer;
}

void append(char *out, size_t size, size_t *used, const char *format, ...) G_GNUC_PRINTF(4, 5);
// Appends at *used and moves it on. vsnprintf returns the length it wanted, not what fitted, so
// *used is capped at size: with size 10, 8 used and 5 more wanted, it becomes 10 and later calls
// do nothing. The text stays terminated, merely cut.
void append(char *out, size_t size, size_t *used, const char *format, ...) {
  if (*used >= size) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out + *used, size - *used, format, args);
  va_end(args);
  if (n > 0) *used = *used + size_t(n) < size ? *used + size_t(n) : size;
}

}  // namespace

void sink_formats_from_shm(struct sink_formats *sink, const uint32_t *shm_formats, int n) {
  static const uint32_t kAlways[] = {WL_SHM_FORMAT_XRGB8888, WL_SHM_FORMAT_ARGB8888};
  if (n <= 0) {
    shm_formats = kAlways;
    n = 2;
  }
  sink->n = 0;
  for (int i = 0; i < n && sink->n < kMaxSinkFormats; i++) {
    // Codes without a GStreamer equivalent are skipped and take no slot, so sink->n can end up
    // smaller than n.
    GstVideoFormat format = gst_wl_shm_format_to_video_format(static_cast<enum wl_shm_format>(shm_formats[i]));
    if (format != GST_VIDEO_FORMAT_UNKNOWN) sink->formats[sink->n++] = format;
  }
}

struct camera_offer *probe_v4l2_camera(const char *path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct v4l2_capability caps;
  memset(&caps, 0, sizeof caps);
  uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_QUERYCAP, &caps) == 0) {
    // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this very node, while capabilities
    // covers the whole device and may include functions of its other nodes.
    uint32_t device_caps = caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
    // Multi-planar is used just when single-planar capture is absent. The type has to match the
    // node, as VIDIOC_ENUM_FMT lists formats per buffer type.
    if (!(device_caps & V4L2_CAP_VIDEO_CAPTURE) && (device_caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE))
      type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  }
  struct camera_offer *offer = static_cast<struct camera_offer *>(calloc(1, sizeof(struct camera_offer)));
  if (!offer) {
    close(fd);
    return NULL;
  }
  snprintf(offer->name, sizeof offer->name, "%s", path);
  for (uint32_t index = 0; offer->n_formats < kMaxCameraFormats; index++) {
    struct v4l2_fmtdesc desc;
    memset(&desc, 0, sizeof desc);
    desc.index = index;
    desc.type = type;
    if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) {
      // EINVAL ends the list; anything else at the start means the node
      // cannot tell, which is not the same as having nothing.
      if (index == 0 && errno != EINVAL) {
        // Only a failure on the first index discards the offer; a later one keeps the formats
        // gathered so far.
        free(offer);
        offer = NULL;
      }
      break;
    }
    char name[8];
    name_fourcc(desc.pixelformat, name, sizeof name);
    enum camera_format_kind kind = kCameraOther;
    GstVideoFormat raw = GST_VIDEO_FORMAT_UNKNOWN;
    if (desc.pixelformat == V4L2_PIX_FMT_MJPEG || desc.pixelformat == V4L2_PIX_FMT_JPEG) kind = kCameraJpeg;
    for (const auto &known : kV4l2RawFormats)
      if (known.fourcc == desc.pixelformat) kind = kCameraRaw, raw = known.format;
    struct camera_format *format = add_format(offer, kind, raw, name);
    // A format whose name is already in the offer comes back with its sizes, so they are not read
    // and stored a second time.
    if (format && format->n_sizes == 0) read_v4l2_sizes(fd, desc.pixelformat, format);
  }
  close(fd);
  return offer;
}

int probe_pipewire_cameras(struct camera_offer **cameras, int max) {
  GstDeviceProvider *provider = gst_device_provider_factory_get_by_name("pipewiredeviceprovider");
  if (!provider) return 0;
  // Not started: a provider that is not running probes once, on this
  // thread. A started one (a thread of its own, stopped again at once)
  // frees its registry twice when the service is slow to answer.
  int n = 0;
  GList *devices = gst_device_provider_get_devices(provider);
  for (GList *item = devices; item; item = item->next) {
    GstDevice *device = GST_DEVICE(item->data);
    // Devices beyond max are passed over, but the loop still runs on; the whole list and its
    // references are released below.
    if (n < max && gst_device_has_classes(device, "Video/Source"))
      if (struct camera_offer *offer = offer_from_device(device)) cameras[n++] = offer;
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(provider);
  return n;
}

// One free is enough because names, formats and sizes all live inside the single allocation.
void destroy_camera_offer(struct camera_offer *offer) { free(offer); }

// An empty sink list sends every raw format to kRouteConvert.
enum camera_route format_route(const struct camera_format *format, const struct sink_formats *sink) {
  switch (format->kind) {
    case kCameraRaw:
      for (int i = 0; i < sink->n; i++)
        if (sink->formats[i] == format->raw) return kRouteDirect;
      return kRouteConvert;
    case kCameraJpeg:
      return kRouteDecode;
    default:
      return kRouteNone;
  }
}

enum camera_route camera_route(const struct camera_offer *offer, const struct sink_formats *sink) {
  enum camera_route best = kRouteNone;
  for (int i = 0; i < offer->n_formats; i++) {
    enum camera_route route = format_route(&offer->formats[i], sink);
    // Comparing routes with < relies on camera_route being declared from cheapest to kRouteNone.
    if (route < best) best = route;
  }
  return best;
}

bool format_offers_size(const struct camera_format *format, int32_t width, int32_t height) {
  if (format->n_sizes == 0 || width <= 0 || height <= 0) return true;
  for (int i = 0; i < format->n_sizes; i++) {
    const struct camera_size &s = format->sizes[i];
    // Width and height must fit the same entry; a width from one size and a height from another do
    // not make an offered size.
    if (in_steps(width, s.min_width, s.max_width, s.step_width) &&
        in_steps(height, s.min_height, s.max_height, s.step_height))
      return true;
  }
  return false;
}

int choose_camera_format(const struct camera_offer *offer, const struct sink_formats *sink, int32_t width,
                         int32_t height) {
  int chosen = -1;
  enum camera_route best = kRouteNone;
  for (int i = 0; i < offer->n_formats; i++) {
    enum camera_route route = format_route(&offer->formats[i], sink);
    // The strict comparison keeps the earlier format on a tie and never picks kRouteNone. Given
    // MJPG 1280x720, 640x480 followed by YUYV 640x480, with YUYV taken by the sink, a request for
    // 640x480 first picks MJPG and then replaces it with YUYV; for 1280x720 MJPG stays.
    if (route < best && format_offers_size(&offer->formats[i], width, height)) chosen = i, best = route;
  }
  return chosen;
}

bool nearest_camera_size(const struct camera_offer *offer, const struct sink_formats *sink, int32_t width,
                         int32_t height, int32_t *out_width, int32_t *out_height) {
  bool found = false;
  int64_t best = 0;
  for (int i = 0; i < offer->n_formats; i++) {
    const struct camera_format *format = &offer->formats[i];
    if (format_route(format, sink) == kRouteNone) continue;
    // Such a format accepts the request as it is, so the search ends with the exact size, whatever
    // was found before.
    if (format->n_sizes == 0) {
      *out_width = width, *out_height = height;
      return true;
    }
    for (int j = 0; j < format->n_sizes; j++) {
      const struct camera_size &s = format->sizes[j];
      int32_t w = nearest_step(width, s.min_width, s.max_width, s.step_width);
      int32_t h = nearest_step(height, s.min_height, s.max_height, s.step_height);
      // For a request of 800x600, 640x480 scores 160 + 120 = 280 and 1280x720 scores 480 + 120 =
      // 600, so the smaller wins. The sum is 64-bit, as two int32_t differences could overflow
      // together.
      int64_t d = int64_t(distance(w, width)) + distance(h, height);
      if (!found || d < best) found = true, best = d, *out_width = w, *out_height = h;
    }
  }
  return found;
}

void describe_camera_offer(const struct camera_offer *offer, char *out, size_t size) {
  size_t used = 0;
  if (size) out[0] = 0;
  if (offer->n_formats == 0) append(out, size, &used, "no format at all");
  for (int i = 0; i < offer->n_formats; i++) {
    const struct camera_format *format = &offer->formats[i];
    append(out, size, &used, "%s%s", i ? "; " : "", format->name);
    if (format->n_sizes == 0) append(out, size, &used, " (sizes not told)");
    for (int j = 0; j < format->n_sizes; j++) {
      const struct camera_size &s = format->sizes[j];
      append(out, size, &used, "%s", j ? ", " : " ");
      // Only an entry fixed in both directions prints as one size; otherwise both corners are
      // shown, without the step.
      if (s.min_width == s.max_width && s.min_height == s.max_height)
        append(out, size, &used, "%dx%d", s.min_width, s.min_height);
      else
        append(out, size, &used, "%dx%d to %dx%d", s.min_width, s.min_height, s.max_width, s.max_height);
    }
  }
}
