// The viewer under a real desktop compositor: headless weston, with
// weston-screenshooter reading back what is on screen: the still picture of
// the default flow, and a V4L2 camera's picture.

#include <dirent.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "test_compositor.h"
#include "v4l2_camera.h"
#include "../support/eventually.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Pixels of a PNG within `tolerance` of rgb per channel; -1 if it cannot be read.
long count_in_png(const std::string &path, uint32_t rgb, int tolerance) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return -1;
  image.format = PNG_FORMAT_RGB;
  // Sized after the format is set, as the macro depends on it: three bytes for each pixel.
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return -1;
  int want[3] = {int(rgb >> 16 & 0xff), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
  long n = 0;
  // Steps by whole pixels; the i + 2 bound keeps all three channel reads inside the buffer.
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    bool near = true;
    for (int c = 0; c < 3; c++) near = near && abs(int(pixels[i + c]) - want[c]) <= tolerance;
    n += near;
  }
  return n;
}

// Takes one screenshot into `dir` and returns its path, or "" on failure.
std::string screenshot(const std::string &dir, const testcomp::Env &env) {
  testcomp::SpawnOptions options;
  // The screenshooter runs inside `dir`, where the search below expects its file.
  options.cwd = dir;
  testcomp::Child shooter = testcomp::spawn_process({"weston-screenshooter"}, env, options);
  if (!shooter.wait_exit(10s) || shooter.exit_status() != 0) return "";
  // With several matching files the last one listed wins, in no fixed order, so the caller removes
  // each rejected screenshot before taking another. It stays empty if nothing matches.
  std::string found;
  if (DIR *listing = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(listing))
      if (std::string(entry->d_name).rfind("wayland-screenshot", 0) == 0) found = dir + "/" + entry->d_name;
    closedir(listing);
  }
  return found;
}

// Headless weston in a runtime directory of the test's own.
class WestonFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_template = ::testing::TempDir() + "pipeline-weston-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
    env_ = flow::default_env();
    env_["XDG_RUNTIME_DIR"] = dir_;
    env_["WAYLAND_DISPLAY"] = std::nullopt;
    env_["WAYLAND_SOCKET"] = std::nullopt;
    weston_ = testcomp::spawn_process(
        {"weston", "--backend=headless-backend.so", "--use-pixman", "--socket=weston-0", "--width=1280",
         "--height=1024", "--idle-time=0", "--debug"},
        env_);
    ASSERT_TRUE(eventually([&] { return access((dir_ + "/weston-0").c_str(), F_OK) == 0 || !weston_.running(); }, 15s));
    ASSERT_TRUE(weston_.running()) << weston_.err();
    env_["WAYLAND_DISPLAY"] = "weston-0";
  }
  void TearDown() override {
    if (viewer_.running()) {
      viewer_.interrupt();
      EXPECT_TRUE(viewer_.wait_exit(10s));
      EXPECT_EQ(viewer_.term_signal(), 0);
    }
    weston_.signal(SIGTERM);
    EXPECT_TRUE(weston_.wait_exit(10s));
    system(("rm -rf " + dir_).c_str());
  }

  void StartViewer(const testcomp::Env &extra = {}) {
    testcomp::Env env = env_;
    for (const auto &[name, value] : extra) env[name] = value;
    viewer_ = testcomp::spawn_process(flow::with_still_image(flow::kStillDir, {flow::kLensframe}), env);
    ASSERT_TRUE(viewer_.wait_out("setting window handle and size (0 x 0) w 640, h 720\n", 15s))
        << viewer_.out() << viewer_.err();
  }

  // Until a screenshot shows `pixels` of the colour; the last one is kept as `name`.
  void ExpectOnScreen(uint32_t rgb, int tolerance, long pixels, const std::string &name) {
    long seen = 0;
    bool shown = eventually(
        [&] {
          std::string shot = screenshot(dir_, env_);
          if (shot.empty()) return false;
          seen = count_in_png(shot, rgb, tolerance);
          if (seen >= pixels) {
            rename(shot.c_str(), (::testing::TempDir() + name + ".png").c_str());
            return true;
          }
          unlink(shot.c_str());
          return false;
        },
        20s);
    EXPECT_TRUE(shown) << seen << " pixels of the picture on screen\n" << viewer_.out() << viewer_.err();
  }

  std::string dir_;
  testcomp::Env env_;
  testcomp::Child weston_, viewer_;
};

TEST_F(WestonFlow, StillPictureIsOnScreenInTheViewersWindow) {
  StartViewer();
  ExpectOnScreen(flow::kStillRgb, flow::kStillTolerance, 640 * 720 * 9 / 10, "weston-still-image");
  EXPECT_EQ(flow::lines_with(viewer_.out(), "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
}

// A V4L2 camera sending BGRx, which weston takes as it is, shown with no
// fallback; unplugged, its picture goes, and plugged in again, it is back.
TEST_F(WestonFlow, CamerasPictureIsOnScreenAndBackAfterAReplug) {
  v4l2cam::Camera camera(v4l2cam::kBgrxCamera);
  testcomp::Env env;
  camera.add_to(env);
  StartViewer(env);
  ExpectOnScreen(v4l2cam::kRgb, v4l2cam::kTolerance, 640 * 720 * 9 / 10, "weston-v4l2-camera");
  const std::string description =
      "v4l2src device=/dev/video0 ! video/x-raw,format=BGRx,width=640,height=720 ! waylandsink";
  EXPECT_EQ(flow::lines_with(viewer_.out(), "Using pipeline: "), std::vector<std::string>{description});
  EXPECT_EQ(viewer_.err().find("ERROR from element"), std::string::npos) << viewer_.err();

  camera.set("");
  ASSERT_TRUE(viewer_.wait_err("Lost the camera /dev/video0; trying it again every second\n", 10s)) << viewer_.err();
  // The failed pipeline's sink goes with it at the first retry: the window is black.
  ExpectOnScreen(0x000000, 0, 640 * 720 * 9 / 10, "weston-v4l2-unplugged");
  camera.set(v4l2cam::kBgrxCamera);
  ASSERT_TRUE(viewer_.wait_out("The camera /dev/video0 is back\n", 10s)) << viewer_.out() << viewer_.err();
  ExpectOnScreen(v4l2cam::kRgb, v4l2cam::kTolerance, 640 * 720 * 9 / 10, "weston-v4l2-replugged");
  // While no capture device is under /dev, none is named; never the still picture.
  const std::string none = "v4l2src device=\"\" ! video/x-raw,width=640,height=720 ! waylandsink";
  for (const std::string &line : flow::lines_with(viewer_.out(), "Using pipeline: ")) {
    EXPECT_TRUE(line == description || line == none) << line;
  }
}

}  // namespace
