// Which of a camera's formats and sizes the viewer asks for, given what the
// compositor takes in shared memory, and how it names what a camera offers.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wayland-client-protocol.h>

#include "camera.h"

namespace {

// Test-side description of one camera format, turned into a camera_format by make_offer. An empty
// sizes list stands for a camera that does not tell its sizes, which is not the same as having
// none that fit.
struct Format {
  std::string name;  // a GStreamer raw format, "MJPG", or anything else for a format the viewer cannot show
  std::vector<camera_size> sizes;
};

// A fixed size is a range whose minimum and maximum are equal, so both kinds travel through the
// same camera_size fields. The step of 1 only fills the field, since there is nothing to step
// through.
camera_size size(int width, int height) { return {width, width, 1, height, height, 1}; }
// One step serves both axes, each counted from its own minimum: with a minimum of 160 and a step
// of 8, width 640 is on a step (480 / 8 = 60) and 641 is not.
camera_size range(int w0, int h0, int w1, int h1, int step) { return {w0, w1, step, h0, h1, step}; }

camera_offer make_offer(const std::vector<Format> &formats) {
  // Zeroing matters: n_formats and each n_sizes are used below as the next free index, so they
  // have to start at 0.
  camera_offer offer = {};
  snprintf(offer.name, sizeof offer.name, "/dev/video0");
  for (const Format &f : formats) {
    camera_format &format = offer.formats[offer.n_formats++];
    GstVideoFormat raw = gst_video_format_from_string(f.name.c_str());
    // MJPG is matched by name because it is no GStreamer raw format and the lookup gives UNKNOWN
    // for it. Other unknown names, such as H264, end up as kCameraOther.
    format.kind = f.name == "MJPG" ? kCameraJpeg : raw != GST_VIDEO_FORMAT_UNKNOWN ? kCameraRaw : kCameraOther;
    format.raw = raw;
    snprintf(format.name, sizeof format.name, "%s", f.name.c_str());
    for (const camera_size &s : f.sizes) format.sizes[format.n_sizes++] = s;
  }
  return offer;
}

// What headless weston's pixman renderer announces, in its order.
sink_formats weston_formats() {
  // There is no YUV format in this list, so a YUY2 or NV12 camera needs kRouteConvert here, while
  // BGRx can go straight through.
  const uint32_t shm[] = {WL_SHM_FORMAT_ABGR2101010, WL_SHM_FORMAT_XBGR2101010, WL_SHM_FORMAT_ARGB2101010,
                          WL_SHM_FORMAT_XRGB2101010, WL_SHM_FORMAT_BGRA8888,    WL_SHM_FORMAT_BGRX8888,
                          WL_SHM_FORMAT_RGBA8888,    WL_SHM_FORMAT_RGBX8888,    WL_SHM_FORMAT_ABGR8888,
                          WL_SHM_FORMAT_XBGR8888,    WL_SHM_FORMAT_RGB565,      WL_SHM_FORMAT_XRGB8888,
                          WL_SHM_FORMAT_ARGB8888};
  sink_formats sink;
  sink_formats_from_shm(&sink, shm, sizeof shm / sizeof shm[0]);
  return sink;
}

// A compositor that also takes YUY2 (as weston's GL renderer does).
sink_formats yuv_formats() {
  // The Wayland name YUYV is GStreamer's YUY2; with it in the list, the same YUY2 camera changes
  // from kRouteConvert to kRouteDirect.
  const uint32_t shm[] = {WL_SHM_FORMAT_XRGB8888, WL_SHM_FORMAT_ARGB8888, WL_SHM_FORMAT_YUYV};
  sink_formats sink;
  sink_formats_from_shm(&sink, shm, 3);
  return sink;
}

// One row of the table below: what the camera offers and what is asked, then the expected choice.
// For rows where chosen is nullptr the route is not checked, and kRouteNone just fills the field.
struct ChoiceCase {
  const char *name;
  std::vector<Format> formats;
  bool yuv_compositor;
  int width, height;         // asked; 0 for any
  const char *chosen;        // the format's name, or nullptr for none
  enum camera_route route;
};

class FormatChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FormatChoice, PrefersTheCompositorsOwnThenRawThenCompressed) {
  const ChoiceCase &c = GetParam();
  camera_offer offer = make_offer(c.formats);
  sink_formats sink = c.yuv_compositor ? yuv_formats() : weston_formats();
  int index = choose_camera_format(&offer, &sink, c.width, c.height);
  if (!c.chosen) {
    // The index has to be exactly -1 when nothing fits, and the test ends here because there is no
    // format whose name or route could be compared.
    EXPECT_EQ(index, -1);
    return;
  }
  // Fatal on purpose: the next lines index offer.formats with this value.
  ASSERT_GE(index, 0);
  EXPECT_STREQ(offer.formats[index].name, c.chosen);
  EXPECT_EQ(format_route(&offer.formats[index], &sink), c.route);
}

const camera_size k480 = size(640, 480), k720 = size(1280, 720);

// Most rows pair two formats so that one rule decides. In size_nobody_has, 640 is found only in
// 640x480 and 720 only in 1280x720, so width and height must come from the same size. The case
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Camera, FormatChoice,
    ::testing::Values(
        ChoiceCase{"own_format_first", {{"YUY2", {k480}}, {"BGRx", {k480}}}, false, 640, 480, "BGRx", kRouteDirect},
        ChoiceCase{"raw_before_jpeg", {{"MJPG", {k480}}, {"YUY2", {k480}}}, false, 640, 480, "YUY2", kRouteConvert},
        ChoiceCase{"yuv_taken_as_is", {{"MJPG", {k480}}, {"YUY2", {k480}}}, true, 640, 480, "YUY2", kRouteDirect},
        ChoiceCase{"jpeg_only", {{"MJPG", {k480}}}, false, 640, 480, "MJPG", kRouteDecode},
        ChoiceCase{"camera_order_among_equals", {{"NV12", {k480}}, {"I420", {k480}}}, false, 0, 0, "NV12",
                   kRouteConvert},
        ChoiceCase{"size_decides", {{"YUY2", {k480}}, {"MJPG", {k480, k720}}}, false, 1280, 720, "MJPG", kRouteDecode},
        ChoiceCase{"size_nobody_has", {{"YUY2", {k480}}, {"MJPG", {k720}}}, false, 640, 720, nullptr, kRouteNone},
        ChoiceCase{"range_in_steps", {{"YUY2", {range(160, 120, 1920, 1080, 8)}}}, false, 640, 720, "YUY2",
                   kRouteConvert},
        ChoiceCase{"range_off_step", {{"YUY2", {range(160, 120, 1920, 1080, 8)}}}, false, 641, 720, nullptr,
                   kRouteNone},
        ChoiceCase{"sizes_not_told", {{"YUY2", {}}}, false, 1000, 1000, "YUY2", kRouteConvert},
        ChoiceCase{"nothing_shown", {{"H264", {k480}}}, false, 640, 480, nullptr, kRouteNone}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CameraSize, NearestToTheAskedSizeAmongFormatsTheViewerShows) {
  sink_formats sink = weston_formats();
  // Here width and height are the expected answer, not the request, which is 640x720 in every
  // case. For the stepped range, 640 is clamped to 600 and then lowered to 160 + 27 * 16 = 592,
  // and 720 to 700 and then 120 + 36 * 16 = 696.
  struct Case {
    std::vector<Format> formats;
    int width, height;
  } cases[] = {
      {{{"YUY2", {size(320, 240), k480, k720}}}, 640, 480},
      {{{"H264", {size(640, 720)}}, {"MJPG", {k720}}}, 1280, 720},  // H264 is not shown: its size does not count
      {{{"YUY2", {range(16, 16, 1280, 960, 16)}}}, 640, 720},
      {{{"YUY2", {range(160, 120, 600, 700, 16)}}}, 592, 696},      // clamped to the range, on its steps
      {{{"BGRx", {size(1920, 1080)}}}, 1920, 1080},
  };
  for (const Case &c : cases) {
    camera_offer offer = make_offer(c.formats);
    int32_t width = 0, height = 0;
    // The message prints the expected size, which tells which case of the loop failed.
    ASSERT_TRUE(nearest_camera_size(&offer, &sink, 640, 720, &width, &height)) << c.width << "x" << c.height;
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
  // With only a format the viewer cannot show, the function reports failure even though that
  // format has a size.
  camera_offer none = make_offer({{"H264", {k480}}});
  int32_t width = 0, height = 0;
  EXPECT_FALSE(nearest_camera_size(&none, &sink, 640, 720, &width, &height));
}

TEST(CameraOffer, IsDescribedFormatByFormat) {
  // YUYV is not a name GStreamer knows, so this entry is of kind kCameraOther, as is H264. Both
  // still appear, because the description lists everything on offer and not just what can be
  // shown.
  camera_offer offer = make_offer({{"YUYV", {k480, size(320, 240)}}, {"MJPG", {range(16, 16, 1920, 1080, 1)}},
                                   {"H264", {}}});
  char text[256];
  describe_camera_offer(&offer, text, sizeof text);
  EXPECT_STREQ(text, "YUYV 640x480, 320x240; MJPG 16x16 to 1920x1080; H264 (sizes not told)");
  // Cut off, never overrun.
  char small[12];
  describe_camera_offer(&offer, small, sizeof small);
  // Eleven characters and the terminating null fill the 12 bytes, so the text stops in the middle
  // of 480.
  EXPECT_STREQ(small, "YUYV 640x48");
  camera_offer empty = make_offer({});
  describe_camera_offer(&empty, text, sizeof text);
  EXPECT_STREQ(text, "no format at all");
}

TEST(SinkFormats, AreWhatWaylandsinkTakesFromTheCompositorsShm) {
  sink_formats weston = weston_formats();
  auto has = [](const sink_formats &sink, GstVideoFormat format) {
    for (int i = 0; i < sink.n; i++)
      if (sink.formats[i] == format) return true;
    return false;
  };
  // The two naming schemes run in opposite directions: wl_shm names a little-endian word from its
  // high bits, GStreamer names bytes in memory order. So XRGB8888 is BGRx, and BGRX8888 is xRGB.
  for (GstVideoFormat format : {GST_VIDEO_FORMAT_BGRx, GST_VIDEO_FORMAT_BGRA, GST_VIDEO_FORMAT_RGBx,
                                GST_VIDEO_FORMAT_xRGB, GST_VIDEO_FORMAT_RGB16})
    EXPECT_TRUE(has(weston, format)) << gst_video_format_to_string(format);
  for (GstVideoFormat format : {GST_VIDEO_FORMAT_YUY2, GST_VIDEO_FORMAT_NV12, GST_VIDEO_FORMAT_I420,
                                GST_VIDEO_FORMAT_RGB})
    EXPECT_FALSE(has(weston, format)) << gst_video_format_to_string(format);
  EXPECT_TRUE(has(yuv_formats(), GST_VIDEO_FORMAT_YUY2));
  // Before the compositor has said: the two formats every one announces.
  sink_formats unknown;
  sink_formats_from_shm(&unknown, nullptr, 0);
  // The exact count together with the two lookups below shows that nothing else is in the fallback
  // list.
  ASSERT_EQ(unknown.n, 2);
  EXPECT_TRUE(has(unknown, GST_VIDEO_FORMAT_BGRx));
  EXPECT_TRUE(has(unknown, GST_VIDEO_FORMAT_BGRA));
}

}  // namespace
