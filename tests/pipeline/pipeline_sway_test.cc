// The viewer under a tiling compositor: headless sway, which resizes, floats,
// fullscreens and hides windows as its user asks, read back with grim.
// sway runs as an identity of its own (see test_sway.h); the viewer reaches its
// socket through the file system.

#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "test_compositor.h"
#include "test_sway.h"
#include "v4l2_camera.h"
#include "../support/eventually.h"
#include "../support/extent.h"
#include "../support/promptly.h"

namespace {

using namespace std::chrono_literals;

// A window's place in the coordinates of the whole output. It starts as zeros, so a failure
// message still prints sane numbers when the window was never found.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The 640x720 picture fitted into the window, centred, and nowhere else.
bool fills(const Extent &e, const Rect &window) {
  // The tighter side decides. For a 1280x1024 window the ratios are 2.0 and 1.42, so the picture
  // is 910 wide and about 1024 high, and x runs from 185 to 1095. For 900x500 the scale is 0.69
  // and the width 444.
  double scale = std::min(window.width / 640.0, window.height / 720.0);
  int pw = int(640 * scale), ph = int(720 * scale);
  int x0 = window.x + (window.width - pw) / 2, y0 = window.y + (window.height - ph) / 2;
  // Four pixels of slack absorb the rounding of the scaled size and of the centring.
  auto near = [](int a, int b) { return abs(a - b) <= 4; };
  // The box alone could be met by a few scattered pixels, so nine tenths of its area must match
  // too. One matching pixel far outside the picture stretches the box and fails the edges.
  return near(e.x0, x0) && near(e.x1, x0 + pw) && near(e.y0, y0) && near(e.y1, y0 + ph) &&
         e.pixels >= long(pw) * ph * 9 / 10;
}

std::string describe(const Extent &e, const Rect &r) {
  return "picture " + std::to_string(e.x0) + "," + std::to_string(e.y0) + " to " + std::to_string(e.x1) + "," +
         std::to_string(e.y1) + " (" + std::to_string(e.pixels) + " pixels) in window " + std::to_string(r.x) + "," +
         std::to_string(r.y) + " " + std::to_string(r.width) + "x" + std::to_string(r.height);
}

// The integer after `"key": ` from `from` on in a JSON text.
int json_int(const std::string &json, const std::string &key, size_t from) {
  // The 4 covers the two quotes, the colon and the space: for key x the number starts 5 characters
  // after the match. atoi stops at the first character that is no digit. A missing key gives -1.
  size_t at = json.find("\"" + key + "\": ", from);
  return at == std::string::npos ? -1 : atoi(json.c_str() + at + key.size() + 4);
}

class Sway : public ::testing::Test {
 protected:
  static testsway::Options SwayOptions() {
    testsway::Options opts;
    // Without borders the window's rectangle holds nothing but the viewer's surface, so sizes can
    // be compared exactly.
    opts.config = "default_border none\n"
                  "default_floating_border none\n"
                  "focus_follows_mouse no\n";
    return opts;
  }
  void SetUp() override {
    ASSERT_TRUE(sway_.start()) << sway_.failure();
    env_ = flow::default_env();
    // sway's own variables replace the defaults of the same name. They are asked for after start()
    // has succeeded.
    for (const auto &[name, value] : sway_.env()) env_[name] = value;
  }
  void TearDown() override {
    // Reached with a live viewer when a test stopped early on a failed assertion.
    if (viewer_.running()) viewer_.signal(SIGKILL);
  }

  void StartViewer() {
    viewer_ = testcomp::spawn_process(flow::with_still_image(flow::kStillDir, {flow::kLensframe}), env_);
    // Tests go on only after this line of the viewer's log; its output is printed if the line does
    // not come.
    ASSERT_TRUE(viewer_.wait_out("setting window handle and size", 15s)) << viewer_.out() << viewer_.err();
  }

  // A failing command is recorded without ending the test, and its output is still returned, so
  // polling callers can go on.
  std::string Swaymsg(const std::vector<std::string> &args) {
    testchild::Result msg = sway_.swaymsg(args);
    EXPECT_EQ(msg.status, 0) << msg.out << msg.err;
    return msg.out;
  }

  // The viewer's node in sway's tree: its rectangle and whether it is visible.
  bool ViewerNode(Rect *rect, bool *visible) {
    std::string tree = Swaymsg({"-t", "get_tree"});
    // The search goes from the app_id back to the nearest rectangle before it, which belongs to
    // the same node. The opening quote in the pattern keeps keys that merely end in rect, such as
    // window_rect, from matching.
    size_t app = tree.find("\"app_id\": \"lensframe\"");
    if (app == std::string::npos) return false;
    size_t node = tree.rfind("\"rect\": {", app);
    if (node == std::string::npos) return false;
    *rect = {json_int(tree, "x", node), json_int(tree, "y", node), json_int(tree, "width", node),
             json_int(tree, "height", node)};
    // 11 is the length of the searched text, so the comparison starts at the value. A missing key
    // counts as not visible.
    size_t shown = tree.find("\"visible\": ", app);
    *visible = shown != std::string::npos && tree.compare(shown + 11, 4, "true") == 0;
    return true;
  }

  // Waits until the window has the given size and a screenshot shows the
  // picture (the still one unless told) fitted into it.
  void ExpectPictureFillsTheWindow(const std::string &name, int width, int height, uint32_t rgb = flow::kStillRgb,
                                   int tolerance = flow::kStillTolerance) {
    std::string shot = sway_.runtime_dir() + "/" + name + ".png";
    Rect rect;
    Extent extent;
    bool ok = eventually(
        [&] {
          bool visible = false;
          if (!ViewerNode(&rect, &visible) || !visible || rect.width != width || rect.height != height) return false;
          testcomp::Child grim = testcomp::spawn_process({"grim", shot}, env_);
          if (!grim.wait_exit(10s) || grim.exit_status() != 0) return false;
          return read_extent(shot, rgb, tolerance, &extent) && fills(extent, rect);
        },
        15s, 100ms);
    rename(shot.c_str(), (::testing::TempDir() + "sway-" + name + ".png").c_str());
    EXPECT_TRUE(ok) << describe(extent, rect);
  }

  testsway::Sway sway_{SwayOptions()};
  testcomp::Env env_;
  testcomp::Child viewer_;
};

TEST_F(Sway, PictureStaysInsideTheWindowAsItIsTiledFloatedAndFullscreened) {
  StartViewer();
  // The only tiled window, without borders, takes the whole 1280x1024 output.
  ExpectPictureFillsTheWindow("tiled", 1280, 1024);
  // One command list, one transaction: sway applies both to the window together.
  Swaymsg({"[app_id=lensframe]", "floating", "enable,", "resize", "set", "900", "500"});
  ExpectPictureFillsTheWindow("floating", 900, 500);
  Swaymsg({"[app_id=lensframe]", "fullscreen", "enable"});
  ExpectPictureFillsTheWindow("fullscreen", 1280, 1024);

  viewer_.interrupt();
  ASSERT_TRUE(viewer_.wait_exit(10s)) << viewer_.err();
  // No terminating signal means the viewer handled the interrupt and exited by itself.
  EXPECT_EQ(viewer_.term_signal(), 0);
  EXPECT_EQ(viewer_.exit_status(), 0) << viewer_.err();
}

// A V4L2 camera sending BGRx, which sway takes as it is: its 640x720 picture
// fills the tiled window, goes when the camera is unplugged and is back,
// fitted in the same way, once it is plugged in again.
TEST_F(Sway, CamerasPictureFillsTheWindowAndIsBackAfterAReplug) {
  v4l2cam::Camera camera(v4l2cam::kBgrxCamera);
  camera.add_to(env_);
  StartViewer();
  ExpectPictureFillsTheWindow("camera", 1280, 1024, v4l2cam::kRgb, v4l2cam::kTolerance);
  camera.set("");
  ASSERT_TRUE(viewer_.wait_err("Lost the camera /dev/video0; trying it again every second\n", 10s)) << viewer_.err();
  camera.set(v4l2cam::kBgrxCamera);
  ASSERT_TRUE(viewer_.wait_out("The camera /dev/video0 is back\n", 10s)) << viewer_.out() << viewer_.err();
  ExpectPictureFillsTheWindow("camera-back", 1280, 1024, v4l2cam::kRgb, v4l2cam::kTolerance);
  EXPECT_EQ(viewer_.out().find("still-image"), std::string::npos) << viewer_.out();

  viewer_.interrupt();
  ASSERT_TRUE(viewer_.wait_exit(10s)) << viewer_.err();
  EXPECT_EQ(viewer_.term_signal(), 0);
  EXPECT_EQ(viewer_.exit_status(), 0) << viewer_.err();
}

// A compositor need not send frame callbacks to a hidden surface, so the viewer must not depend on
// the next one to notice an interrupt.
TEST_F(Sway, HiddenOnAnotherWorkspaceAnInterruptStillEndsItAtOnce) {
  StartViewer();
  Swaymsg({"workspace", "2"});
  Rect rect;
  bool visible = true;
  // The node must still be found and be invisible; a window that has gone from the tree does not
  // pass as hidden.
  ASSERT_TRUE(eventually([&] { return ViewerNode(&rect, &visible) && !visible; }, 10s));

  // Taken before the interrupt so the measured time includes its delivery. The 10s wait only
  // bounds a hang; kAtOnce is the real limit.
  auto interrupted = std::chrono::steady_clock::now();
  viewer_.interrupt();
  ASSERT_TRUE(viewer_.wait_exit(10s)) << viewer_.err();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, kAtOnce);
  EXPECT_EQ(viewer_.term_signal(), 0);
  EXPECT_EQ(viewer_.exit_status(), 0) << viewer_.err();
}

}  // namespace
