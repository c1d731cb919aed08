// The size and format asked of a V4L2 camera (the streaming stand-in), under
// the test compositor: with no size set, the camera's nearest to 640x720,
// said in one line; a size it offers, as asked, in the format that has it
// (raw before JPEG). A size it lacks and a camera
// with no format the viewer shows are rows of the V4L2 fault table.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "test_compositor.h"
#include "../support/eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kCameraRgb = 0x00c040;

struct SizeCase {
  const char *name;
  const char *node;                          // the stand-in's listing
  std::optional<std::string> width, height;  // DEFAULT_DEVICE_WIDTH / HEIGHT
  const char *description;                   // the one "Using pipeline" line
  const char *camera_line;                   // the one "Camera /dev/video0..." line, or none
  int shown_width, shown_height;             // the picture inside the 640x720 window
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class V4l2Camera : public ::testing::TestWithParam<SizeCase> {
 protected:
  testcomp::Compositor comp_;
};

TEST_P(V4l2Camera, IsAskedForASizeItOffers) {
  const SizeCase &c = GetParam();
  testcomp::Env env = flow::default_env();
  env["ENABLE_V4L2_PATH"] = "yes";
  env["LD_PRELOAD"] = V4L2SHIM;
  env["V4L2SHIM_DEV"] = c.node;
  env["DEFAULT_DEVICE_WIDTH"] = c.width;
  env["DEFAULT_DEVICE_HEIGHT"] = c.height;
  testcomp::Child viewer = comp_.spawn(flow::with_still_image(flow::kStillDir, {flow::kLensframe}), env);
  ASSERT_TRUE(viewer.started()) << viewer.err();

  long want = long(c.shown_width) * c.shown_height * 9 / 10;
  bool shown = eventually(
      [&] {
        testcomp::Image shot = comp_.compose();
        return !shot.empty() && long(shot.count(kCameraRgb, 12)) >= want;
      },
      10s);
  comp_.compose().save_png(::testing::TempDir() + "v4l2-" + c.name + ".png");
  EXPECT_TRUE(shown) << viewer.out() << viewer.err();
  EXPECT_EQ(flow::lines_with(viewer.out(), "Using pipeline: "), std::vector<std::string>{c.description});
  EXPECT_EQ(viewer.err().find("ERROR from element"), std::string::npos) << viewer.err();
  std::vector<std::string> camera_lines;
  if (c.camera_line) camera_lines.push_back(c.camera_line);
  EXPECT_EQ(flow::lines_with(viewer.out(), "Camera /dev/video0"), camera_lines) << viewer.out();
  EXPECT_EQ(flow::count_of(viewer.err(), "Camera /dev/video0"), 0u) << viewer.err();

  viewer.interrupt();
  ASSERT_TRUE(viewer.wait_exit(10s)) << viewer.err();
  EXPECT_EQ(viewer.term_signal(), 0);
  EXPECT_EQ(viewer.exit_status(), 0) << viewer.err();
}

// A webcam: its larger size only in MJPG.
const char kWebcam[] = "video0=capture:fmt=YUYV/MJPG:size=640x480/320x240:size.MJPG=1280x720/640x480:color=00c040";

INSTANTIATE_TEST_SUITE_P(
    Sizes, V4l2Camera,
    ::testing::Values(
        SizeCase{"nearest_to_the_default", kWebcam, std::nullopt, std::nullopt,
                 "v4l2src device=/dev/video0 ! video/x-raw,format=YUY2,width=640,height=480 ! videoconvert ! waylandsink",
                 ": using its size nearest to 640x720, 640x480", 640, 480},
        SizeCase{"asked_and_offered_in_mjpg_only", kWebcam, "1280", "720",
                 "v4l2src device=/dev/video0 ! image/jpeg,width=1280,height=720 ! jpegdec ! videoconvert ! waylandsink",
                 nullptr, 640, 360},
        SizeCase{"asked_and_offered_raw", kWebcam, "320", "240",
                 "v4l2src device=/dev/video0 ! video/x-raw,format=YUY2,width=320,height=240 ! videoconvert ! waylandsink",
                 nullptr, 640, 480}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
