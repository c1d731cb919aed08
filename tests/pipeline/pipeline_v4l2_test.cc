// The real viewer in camera mode, streaming from the V4L2 stand-in under the
// test compositor: the camera's picture in the viewer's window, and what the
// viewer does when the camera stalls, is unplugged and comes back.

#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "test_compositor.h"
#include "v4l2_camera.h"
#include "../support/eventually.h"
#include "../support/promptly.h"

namespace {

using namespace std::chrono_literals;
using testcomp::Event;
using testcomp::Kind;

const std::string kCameraDescription =
    "v4l2src device=/dev/video0 ! video/x-raw,format=BGRx,width=640,height=720 ! waylandsink";
const std::string kUnprobedDescription =
    "v4l2src device=/dev/video0 ! video/x-raw,width=640,height=720 ! waylandsink";
const std::string kLost = "Lost the camera /dev/video0; trying it again every second\n";
const std::string kBack = "The camera /dev/video0 is back\n";

class V4l2Test : public ::testing::Test {
 protected:
  testcomp::Child Start(v4l2cam::Camera &camera, testcomp::Env env = flow::default_env()) {
    camera.add_to(env);
    testcomp::Child child = comp_.spawn(flow::with_still_image(flow::kStillDir, {flow::kLensframe}), env);
    EXPECT_TRUE(child.started()) << child.err();
    return child;
  }

  size_t CameraPixels() const {
    testcomp::Image shot = comp_.compose();
    return shot.empty() ? 0 : shot.count(v4l2cam::kRgb, v4l2cam::kTolerance);
  }
  // The camera's 640x720 picture covers the viewer's 640x720 window.
  bool CameraShown() const { return CameraPixels() >= 640 * 720 * 9 / 10; }
  void SaveShot(const std::string &name) const { comp_.compose().save_png(::testing::TempDir() + name + ".png"); }

  void Stop(testcomp::Child &child) {
    child.interrupt();
    ASSERT_TRUE(child.wait_exit(10s)) << child.out() << child.err();
    EXPECT_EQ(child.term_signal(), 0) << child.err();
    EXPECT_EQ(child.exit_status(), 0) << child.err();
    EXPECT_EQ(child.err().find("ThreadSanitizer"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("did not stop"), std::string::npos) << child.err();
  }

  testcomp::Compositor comp_;
};

uint32_t toplevel_surface(const testcomp::Record &r) {
  for (const Event &e : r)
    if (e.kind == Kind::XdgSurface) return e.parent;
  return 0;
}

// The first capture device found under /dev, played with no conversion:
// its picture fills the window, drawn by the sink under the viewer's own
// surface on the viewer's own connection, with no failure and no rebuild.
TEST_F(V4l2Test, ShowsTheCamerasPictureInTheViewersWindow) {
  v4l2cam::Camera camera("video1=output " + v4l2cam::kBgrxCamera);
  testcomp::Child child = Start(camera);
  bool shown = eventually([&] { return CameraShown(); }, 10s);
  SaveShot("v4l2-camera");
  ASSERT_TRUE(shown) << CameraPixels() << " camera pixels\n" << child.out() << child.err();

  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "), std::vector<std::string>{kCameraDescription});
  EXPECT_EQ(flow::count_of(child.out(), "setting window handle and size (0 x 0) w 640, h 720\n"), 1u);
  EXPECT_EQ(flow::count_of(child.err(), "ERROR from element"), 0u) << child.err();
  EXPECT_NE(camera.log().find("streamon /dev/video0 XR24 640x720\n"), std::string::npos) << camera.log();
  // A live picture: the camera's next colour shows too.
  camera.set("video1=output " + v4l2cam::kBgrxCamera.substr(0, v4l2cam::kBgrxCamera.rfind(":color=")) +
             ":color=e06020");
  EXPECT_TRUE(eventually([&] { return comp_.compose().count(0xe06020, v4l2cam::kTolerance) >= 640 * 720 * 9 / 10; }, 10s));

  testcomp::Record record = comp_.events();
  auto [connects, parent_of] = flow::connections(record);
  EXPECT_EQ(connects, 1u);
  uint32_t surface = toplevel_surface(record);
  ASSERT_NE(surface, 0u);
  for (auto [child_surface, parent] : parent_of) {
    uint32_t top = parent;
    while (parent_of.count(top)) top = parent_of[top];
    EXPECT_EQ(top, surface) << "subsurface " << child_surface;
  }
  EXPECT_GE(parent_of.size(), 2u) << "the sink's area and video subsurfaces";

  Stop(child);
  EXPECT_NE(camera.log().find("streamoff /dev/video0\n"), std::string::npos) << camera.log();
}

// One row per way a camera fails. The viewer starts with `start`; once its
// picture shows (when `shows` says it will), the listing becomes `fault`;
// the lines in `said` then each appear once on standard error; and the
// camera is retried once a second (once a watchdog's bound for a stall),
// quietly. With `restore`, the listing becomes that and the picture is back,
// with the line that says so.
//
// A camera that lacks the size asked, or every format the viewer can show,
// never shows: no `fault`, and the line naming what it offers in `said`.
struct FaultCase {
  const char *name;
  std::string start;
  bool shows;
  const char *fault;    // the listing once the picture shows, or null
  std::vector<std::string> said;
  std::chrono::milliseconds bound;  // for the fault's lines to appear
  const char *restore;  // the listing that ends the fault, or null
  testcomp::Env env = {};                          // more of the viewer's environment: the size asked
  std::string description = kCameraDescription;  // of every attempt
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class V4l2FaultTest : public V4l2Test, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(V4l2FaultTest, IsSaidOnceAndRetried) {
  const FaultCase &c = GetParam();
  v4l2cam::Camera camera(c.start);
  testcomp::Env env = flow::default_env();
  env["DEFAULT_V4L2_DEVICE"] = "/dev/video0";
  for (const auto &[name, value] : c.env) env[name] = value;
  testcomp::Child child = Start(camera, env);
  if (c.shows) {
    ASSERT_TRUE(eventually([&] { return CameraShown(); }, 10s)) << child.out() << child.err();
  }
  if (c.fault) camera.set(c.fault);

  for (const std::string &line : c.said)
    ASSERT_TRUE(child.wait_err(line, c.bound)) << line << "\n" << child.out() << child.err();
  size_t tries = flow::lines_with(child.out(), "Using pipeline: ").size();
  // Two more attempts (one for a stall, whose watchdog takes 5 s). Those of
  // a camera that was showing have nothing more to say than which pipeline
  // they use: no error of a later source (v4l2src1, ...), no watchdog line.
  size_t watchdog = 0;
  for (const std::string &line : c.said) watchdog += line.rfind("The video source", 0) == 0;
  size_t more = watchdog ? 1 : 2;
  ASSERT_TRUE(eventually([&] { return flow::lines_with(child.out(), "Using pipeline: ").size() >= tries + more; },
                         c.bound + more * 2s))
      << child.out() << child.err();
  if (c.shows) {
    EXPECT_FALSE(std::regex_search(child.err(), std::regex("ERROR from element v4l2src[1-9]"))) << child.err();
    EXPECT_EQ(flow::count_of(child.err(), "The video source"), watchdog) << child.err();
  }
  EXPECT_TRUE(child.running());
  for (const std::string &line : c.said) EXPECT_EQ(flow::count_of(child.err(), line), 1u) << line << child.err();

  if (c.restore) {
    camera.set(c.restore);
    ASSERT_TRUE(child.wait_out(kBack, 10s)) << child.out() << child.err();
    bool shown = eventually([&] { return CameraShown(); }, 10s);
    SaveShot(std::string("v4l2-back-") + c.name);
    EXPECT_TRUE(shown) << CameraPixels() << " camera pixels";
    EXPECT_EQ(flow::count_of(child.out(), kBack), 1u) << child.out();
  } else {
    EXPECT_EQ(flow::count_of(child.out(), kBack), 0u) << child.out();
  }
  EXPECT_EQ(flow::count_of(child.err(), kLost), c.shows ? 1u : 0u) << child.err();
  // A camera is never given up for the still picture.
  // An unplugged camera cannot be asked what it offers: meanwhile it is
  // asked for raw video at the default size, as before it was probed.
  bool unplugged = c.fault && !*c.fault;
  for (const std::string &line : flow::lines_with(child.out(), "Using pipeline: "))
    EXPECT_TRUE(line == c.description || (unplugged && line == kUnprobedDescription)) << line;
  Stop(child);
}

const std::string kStalled = v4l2cam::kBgrxCamera + ":stall";
// A webcam's formats and sizes, more of them in MJPG, none of them 640x720.
const std::string kWebcam = "video0=capture:fmt=YUYV/MJPG:size=640x480/320x240:size.MJPG=1280x720/640x480:color=2060e0";
const std::chrono::milliseconds kStallBound = 5s + 3 * kAtOnce;
const std::chrono::milliseconds kUnplugBound = 3 * kAtOnce;

INSTANTIATE_TEST_SUITE_P(
    Camera, V4l2FaultTest,
    ::testing::Values(
        FaultCase{"stalls", v4l2cam::kBgrxCamera, true, kStalled.c_str(),
                  {"The video source has sent no frame for 5 s\n", kLost}, kStallBound, nullptr},
        FaultCase{"stalls_and_resumes", v4l2cam::kBgrxCamera, true, kStalled.c_str(),
                  {"The video source has sent no frame for 5 s\n", kLost}, kStallBound, v4l2cam::kBgrxCamera.c_str()},
        FaultCase{"is_unplugged", v4l2cam::kBgrxCamera, true, "",
                  {"ERROR from element v4l2src0: Could not read from resource. code 9\n", kLost}, kUnplugBound, nullptr},
        FaultCase{"is_unplugged_and_plugged_in_again", v4l2cam::kBgrxCamera, true, "",
                  {"ERROR from element v4l2src0: Could not read from resource. code 9\n", kLost}, kUnplugBound,
                  v4l2cam::kBgrxCamera.c_str()},
        FaultCase{"lacks_the_size_asked",
                  kWebcam,
                  false,
                  nullptr,
                  {"Camera /dev/video0 does not offer 800x600; it offers YUYV 640x480, 320x240; MJPG 1280x720, "
                   "640x480\n"},
                  kUnplugBound,
                  nullptr,
                  {{"DEFAULT_DEVICE_WIDTH", "800"}, {"DEFAULT_DEVICE_HEIGHT", "600"}},
                  "v4l2src device=/dev/video0 ! video/x-raw,format=YUY2,width=800,height=600 ! videoconvert ! "
                  "waylandsink"},
        FaultCase{"offers_no_format_shown",
                  "video0=capture:fmt=H264:size=640x480",
                  false,
                  nullptr,
                  {"Camera /dev/video0 offers no format the viewer shows (raw video or MJPEG); it offers H264 "
                   "640x480\n"},
                  kUnplugBound,
                  nullptr,
                  {},
                  "v4l2src device=/dev/video0 ! video/x-raw,width=640,height=720 ! waylandsink"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
