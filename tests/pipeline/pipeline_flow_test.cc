// The real viewer under the test compositor: the sink bound to the viewer's
// connection and surface, the fallback to the still picture after PipeWire
// fails, errors of the still-image pipeline, an interrupt while a rebuild is
// due, and the camera-mode retry cadence.

#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "test_compositor.h"
#include "../support/eventually.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testcomp::Event;
using testcomp::Kind;

const std::string kWindowLine = "setting window handle and size (0 x 0) w 640, h 720\n";

// The viewer's last requests may still sit in the socket when it hangs up,
// and the compositor drops those; WAYLAND_DEBUG=client on the viewer's side
// records every request in the order it was made, the sink's included.
void ExpectSubsurfacesGoBeforeTheWindow(const std::string &wayland_debug, std::optional<size_t> subsurfaces) {
  static const std::regex subsurface_destroy(R"(-> wl_subsurface@\d+\.destroy\(\))");
  static const std::regex toplevel_destroy(R"(-> xdg_toplevel@\d+\.destroy\(\))");
  std::smatch toplevel;
  ASSERT_TRUE(std::regex_search(wayland_debug, toplevel, toplevel_destroy)) << "the window was never destroyed";
  size_t before = 0, after = 0;
  for (auto it = std::sregex_iterator(wayland_debug.begin(), wayland_debug.end(), subsurface_destroy);
       it != std::sregex_iterator(); ++it)
    (size_t(it->position()) < size_t(toplevel.position()) ? before : after)++;
  EXPECT_EQ(after, 0u);
  if (subsurfaces) {
    EXPECT_EQ(before, *subsurfaces);
  }
}

testcomp::Env debug_env() {
  testcomp::Env env = flow::default_env();
  env["WAYLAND_DEBUG"] = "client";
  return env;
}

class FlowTest : public ::testing::Test {
 protected:
  explicit FlowTest(testcomp::Config config = {}) : comp_(config) {}

  testcomp::Child start(const std::string &picture_dir = flow::kStillDir, testcomp::Env env = flow::default_env()) {
    testcomp::Child child = comp_.spawn(flow::with_still_image(picture_dir, {flow::kLensframe}), env);
    EXPECT_TRUE(child.started()) << child.err();
    return child;
  }

  size_t still_pixels() const {
    testcomp::Image shot = comp_.compose();
    if (shot.empty()) return 0;
    return shot.count(flow::kStillRgb, flow::kStillTolerance);
  }

  // The picture covers the viewer's 640x720 window.
  bool picture_shown() const { return still_pixels() >= 640 * 720 * 9 / 10; }

  void save_shot(const std::string &name) const {
    comp_.compose().save_png(::testing::TempDir() + name + ".png");
  }

  // The surface of the viewer's toplevel.
  uint32_t toplevel_surface() const {
    for (const Event &e : comp_.events())
      if (e.kind == Kind::XdgSurface) return e.parent;
    return 0;
  }

  void stop(testcomp::Child &child) {
    child.interrupt();
    ASSERT_TRUE(child.wait_exit(10s)) << child.out() << child.err();
    EXPECT_EQ(child.term_signal(), 0) << child.err();
    // In a sanitizer build the viewer reports here.
    EXPECT_EQ(child.err().find("ThreadSanitizer"), std::string::npos) << child.err();
  }

  testcomp::Compositor comp_;
};

TEST_F(FlowTest, FallsBackToTheStillPictureInTheViewersWindow) {
  testcomp::Child child = start(flow::kStillDir, debug_env());
  ASSERT_TRUE(child.wait_out(kWindowLine, 10s)) << child.out() << child.err();
  bool shown = eventually([&] { return picture_shown(); }, 10s);
  save_shot("fallback");
  EXPECT_TRUE(shown) << still_pixels() << " picture pixels";

  std::string out = child.out(), err = child.err();
  EXPECT_EQ(flow::lines_with(out, "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  EXPECT_EQ(flow::count_of(out, "gstreamer pipeline running\n"), 1u);
  EXPECT_EQ(flow::count_of(out, "setting window handle"), 1u);
  EXPECT_NE(err.find("ERROR from element pipewiresrc0: can't connect code 1\nDebugging info: "), std::string::npos)
      << err;

  // One connection: the sink drew through the viewer's own, under its surface.
  testcomp::Record record = comp_.events();
  size_t connects = 0;
  std::map<uint32_t, uint32_t> parent_of;
  for (const Event &e : record) {
    if (e.kind == Kind::Connect) connects++;
    if (e.kind == Kind::Subsurface) parent_of[e.object] = e.parent;
  }
  EXPECT_EQ(connects, 1u);
  uint32_t surface = toplevel_surface();
  ASSERT_NE(surface, 0u);
  size_t under_viewer = 0;
  for (auto [child_surface, parent] : parent_of) {
    uint32_t top = parent;
    while (parent_of.count(top)) top = parent_of[top];
    if (top == surface) under_viewer++;
  }
  EXPECT_GE(under_viewer, 2u) << "the sink's area and video subsurfaces";
  EXPECT_EQ(under_viewer, parent_of.size());

  stop(child);
  // The pipeline goes before the window: the sink's subsurfaces are destroyed first.
  ExpectSubsurfacesGoBeforeTheWindow(child.err(), parent_of.size());
}

TEST_F(FlowTest, RenderRectangleIsSetOncePerSink) {
  testcomp::Child child = start();
  ASSERT_TRUE(eventually([&] { return picture_shown(); }, 10s)) << child.out() << child.err();
  uint32_t surface = toplevel_surface();
  comp_.configure(1000, 900);
  // The viewer redraws its own surface at the new size...
  ASSERT_TRUE(comp_.wait_for_event(Kind::Commit, 10s, 1, [&](const Event &e) {
    return e.object == surface && e.width == 1000 && e.height == 900;
  }));
  // ...and a few frames later the sink's one frame is still in the rectangle it was given.
  size_t resized_at = comp_.events().size();
  ASSERT_TRUE(comp_.wait_for(
      [&](const testcomp::Record &r) {
        size_t frames = 0;
        for (size_t i = resized_at; i < r.size(); i++)
          if (r[i].kind == Kind::Commit && r[i].buffer && r[i].object == surface) frames++;
        return frames >= 10;
      },
      10s));
  EXPECT_GE(still_pixels(), 640u * 720 * 9 / 10);
  for (const Event &e : comp_.events())
    if (e.kind == Kind::ViewportDestination) {
      EXPECT_LE(e.width, 640) << testcomp::to_string(e);
      EXPECT_LE(e.height, 720) << testcomp::to_string(e);
    }
  EXPECT_EQ(flow::count_of(child.out(), "setting window handle"), 1u);
  stop(child);
}

TEST_F(FlowTest, StillImageErrorIsPrintedWithoutRebuild) {
  std::string dir = ::testing::TempDir() + "broken-picture-" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  std::ofstream(dir + "/still-image.jpg") << "this is not a picture\n";

  testcomp::Child child = start(dir);
  ASSERT_TRUE(eventually([&] { return flow::count_of(child.err(), "ERROR from element") >= 2; }, 10s))
      << child.out() << child.err();
  // The loop still runs: it answers pings, and each answer passes the restart check.
  for (int i = 0; i < 3; i++) {
    uint32_t serial = comp_.ping();
    ASSERT_TRUE(comp_.wait_for_event(Kind::Pong, 5s, 1, [&](const Event &e) { return e.serial == serial; }));
  }
  EXPECT_TRUE(child.running());
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  stop(child);
  system(("rm -rf " + dir).c_str());
}

// Whether the process's main thread sleeps in poll (as wl_display_dispatch
// does when idle). The kernel's wait channel names the function it sleeps
// in, which is the host's poll also under an emulator, where
// /proc/PID/syscall would show the host's call numbers; that file is the
// fallback for kernels that do not name wait channels.
bool main_thread_polls(int pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::string where;
  std::ifstream(proc + "/wchan") >> where;
  if (!where.empty() && where != "0") return where.find("poll") != std::string::npos;
  std::ifstream in(proc + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// No configure and no frame callbacks: the viewer's loop sits in its first
// dispatch with the PipeWire failure already recorded.
testcomp::Config quiet_config() {
  testcomp::Config config;
  config.auto_configure = false;
  config.pacing = testcomp::Pacing::None;
  return config;
}

class QuietFlowTest : public FlowTest {
 protected:
  QuietFlowTest() : FlowTest(quiet_config()) {}
};

TEST_F(QuietFlowTest, InterruptWhileARebuildIsDueStillRebuilds) {
  testcomp::Child child = start(flow::kStillDir, debug_env());
  ASSERT_TRUE(child.wait_out("gstreamer pipeline running\n", 10s)) << child.out() << child.err();
  ASSERT_TRUE(child.wait_err("ERROR from element pipewiresrc0", 10s)) << child.err();
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: ").size(), 1u);
  // The line comes just before the loop: wait until the loop's dispatch blocks,
  // or the interrupt could come first and skip the loop altogether.
  ASSERT_TRUE(eventually([&] { return main_thread_polls(child.pid()); }, 10s));

  child.interrupt();
  comp_.ping();  // the event that ends the dispatch
  ASSERT_TRUE(child.wait_exit(10s)) << child.out() << child.err();
  EXPECT_EQ(child.term_signal(), 0);
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  EXPECT_EQ(flow::count_of(child.out(), "gstreamer pipeline running\n"), 1u);

  // Whatever the new sink created went before the window did.
  ExpectSubsurfacesGoBeforeTheWindow(child.err(), std::nullopt);
}

// Camera mode, no camera at first: retried once per new error and at most
// once a second, and a camera that appears is picked up.
TEST_F(FlowTest, CameraIsRetriedOncePerSecondAndPickedUp) {
  std::string config = ::testing::TempDir() + "v4l2shim-" + std::to_string(getpid());
  std::ofstream(config) << "";
  testcomp::Env env = flow::default_env();
  env["ENABLE_V4L2_PATH"] = "yes";
  env["LD_PRELOAD"] = V4L2SHIM;
  env["V4L2SHIM_CONFIG"] = config;
  testcomp::Child child = start(flow::kStillDir, env);

  using clock = std::chrono::steady_clock;
  std::vector<clock::time_point> seen;
  auto track = [&] {
    size_t n = flow::lines_with(child.out(), "Using pipeline: ").size();
    while (seen.size() < n) seen.push_back(clock::now());
    return n;
  };
  ASSERT_TRUE(eventually([&] { return track() >= 4; }, 10s)) << child.out() << child.err();
  std::ofstream(config) << "video0=capture\n";
  const std::string found = "Using pipeline: v4l2src device=/dev/video0 ! video/x-raw,width=640,height=720 ! waylandsink\n";
  ASSERT_TRUE(eventually([&] { track(); return child.out().find(found) != std::string::npos; }, 10s))
      << child.out();

  std::vector<std::string> lines = flow::lines_with(child.out(), "Using pipeline: ");
  EXPECT_EQ(lines[0], "v4l2src device=\"\" ! video/x-raw,width=640,height=720 ! waylandsink");
  // The first rebuild follows the first error at once; later ones wait their second.
  for (size_t i = 2; i < seen.size(); i++)
    EXPECT_GE(seen[i] - seen[i - 1], 950ms) << "rebuild " << i;
  EXPECT_GE(flow::count_of(child.err(), "ERROR from element v4l2src"), 3u);
  stop(child);
  unlink(config.c_str());
}

// A PipeWire service of the test's own with a green test source.
class PipeWireSource {
 public:
  PipeWireSource() : dir_(::testing::TempDir() + "pipewire-" + std::to_string(getpid())) {
    started_ = system((std::string(PW_TEST_SOURCE) + " start " + dir_ + " 0xff00c040").c_str()) == 0;
  }
  // Its logs stay for a failed test to be read.
  ~PipeWireSource() {
    system((std::string(PW_TEST_SOURCE) + " stop " + dir_).c_str());
    if (!::testing::Test::HasFailure()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool started() const { return started_; }
  const std::string &runtime_dir() const { return dir_; }

 private:
  std::string dir_;
  bool started_;
};

TEST_F(FlowTest, PlaysThePipeWireSourceWithoutRebuild) {
  PipeWireSource source;
  ASSERT_TRUE(source.started());
  testcomp::Env env = flow::default_env();
  env["XDG_RUNTIME_DIR"] = source.runtime_dir();  // where pipewiresrc finds the service
  testcomp::Child child = start(flow::kStillDir, env);
  ASSERT_TRUE(child.wait_out(kWindowLine, 10s)) << child.out() << child.err();

  // 640x480 video letterboxed into the 640x720 window.
  auto green = [&] {
    testcomp::Image shot = comp_.compose();
    return shot.empty() ? 0 : shot.count(0x00c040, 8);
  };
  bool shown = eventually([&] { return green() >= 640 * 480 * 9 / 10; }, 10s);
  save_shot("pipewire");
  EXPECT_TRUE(shown) << green() << " source pixels";
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "), std::vector<std::string>{flow::kPipeWireDescription});
  EXPECT_EQ(child.err().find("ERROR from element"), std::string::npos) << child.err();
  stop(child);
}

}  // namespace
