// The real viewer under the test compositor: the sink bound to the viewer's
// connection and surface, the fallback to the still picture after PipeWire
// fails, errors of the still-image pipeline, an interrupt while a rebuild is
// due, and the camera-mode retry cadence.

#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "test_compositor.h"
#include "../support/eventually.h"
#include "../support/promptly.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testcomp::Event;
using testcomp::Kind;

const std::string kWindowLine = "setting window handle and size (0 x 0) w 640, h 720\n";
// A retry a second after a failure comes well before the 5 s the watchdog
// would take, also in a slow build.
const std::chrono::milliseconds kSourceRetryBound = std::min<std::chrono::milliseconds>(1000ms + kAtOnce, 4s);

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

// Whether the viewer's own teardown ran to its end (WAYLAND_DEBUG=client):
// the window manager base it bound first (the sink binds one of its own
// later) is the last object it destroys. A viewer that leaves without its
// pipeline releases nothing.
bool shut_down_in_order(const std::string &wayland_debug) {
  static const std::regex bind(R"(-> wl_registry@\d+\.bind\(\d+, "xdg_wm_base", \d+, new id \[unknown\]@(\d+)\))");
  std::smatch ours;
  if (!std::regex_search(wayland_debug, ours, bind)) return false;
  return wayland_debug.find("-> xdg_wm_base@" + ours[1].str() + ".destroy()") != std::string::npos;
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
  uint32_t toplevel_surface() const { return toplevel_surface_in(comp_.events()); }
  static uint32_t toplevel_surface_in(const testcomp::Record &r) {
    for (const Event &e : r)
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
  auto [connects, parent_of] = flow::connections(record);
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

// Where the picture's pixels are in a snapshot of the window.
struct Extent {
  int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  size_t pixels = 0;
};

Extent picture_extent(const testcomp::Image &shot) {
  Extent e;
  for (int32_t y = 0; y < shot.height; y++)
    for (int32_t x = 0; x < shot.width; x++) {
      uint32_t p = shot.at(x, y);
      int dr = int((p >> 16) & 0xff) - int((flow::kStillRgb >> 16) & 0xff);
      int dg = int((p >> 8) & 0xff) - int((flow::kStillRgb >> 8) & 0xff);
      int db = int(p & 0xff) - int(flow::kStillRgb & 0xff);
      if (std::abs(dr) > flow::kStillTolerance || std::abs(dg) > flow::kStillTolerance ||
          std::abs(db) > flow::kStillTolerance)
        continue;
      e.pixels++;
      e.x0 = std::min(e.x0, x), e.y0 = std::min(e.y0, y);
      e.x1 = std::max(e.x1, x + 1), e.y1 = std::max(e.y1, y + 1);
    }
  return e;
}

// The 640x720 picture fitted into a window of w x h, centred.
bool fills(const Extent &e, int32_t w, int32_t h) {
  double scale = std::min(w / 640.0, h / 720.0);
  int32_t pw = int32_t(640 * scale), ph = int32_t(720 * scale);
  auto near = [](int32_t a, int32_t b) { return std::abs(a - b) <= 4; };
  return near(e.x0, (w - pw) / 2) && near(e.x1, (w + pw) / 2) && near(e.y0, (h - ph) / 2) &&
         near(e.y1, (h + ph) / 2) && e.pixels >= size_t(pw) * ph * 9 / 10;
}

TEST_F(FlowTest, RenderRectangleFollowsConfigures) {
  testcomp::Child child = start();
  ASSERT_TRUE(eventually([&] { return picture_shown(); }, 10s)) << child.out() << child.err();

  struct Step {
    int32_t width, height;
    std::vector<uint32_t> states;
    int32_t expected_width, expected_height;
  };
  for (const Step &step : std::vector<Step>{{1920, 1080, {testcomp::Fullscreen}, 1920, 1080},
                                            {0, 0, {}, 640, 720},
                                            {1000, 500, {}, 1000, 500}}) {
    SCOPED_TRACE(std::to_string(step.expected_width) + "x" + std::to_string(step.expected_height));
    comp_.configure(step.width, step.height, step.states);
    Extent e;
    bool ok = eventually(
        [&] {
          testcomp::Image shot = comp_.compose();
          if (shot.width != step.expected_width || shot.height != step.expected_height) return false;
          e = picture_extent(shot);
          return fills(e, shot.width, shot.height);
        },
        10s);
    save_shot("follows-" + std::to_string(step.expected_width));
    EXPECT_TRUE(ok) << "picture at " << e.x0 << "," << e.y0 << " to " << e.x1 << "," << e.y1 << ", " << e.pixels
                    << " pixels";
  }
  // The same sink throughout: only its rectangle changed.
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

// No configure and no frame callbacks: the compositor sends nothing at all.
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

TEST_F(QuietFlowTest, FallbackAndInterruptNeedNoWaylandTraffic) {
  testcomp::Child child = start(flow::kStillDir, debug_env());
  // The rebuild follows the failure, not the compositor's next event.
  ASSERT_TRUE(eventually([&] { return flow::lines_with(child.out(), "Using pipeline: ").size() == 2; }, 10s))
      << child.out() << child.err();
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  EXPECT_EQ(flow::count_of(child.out(), "gstreamer pipeline running\n"), 1u);

  auto interrupted = std::chrono::steady_clock::now();
  child.interrupt();
  ASSERT_TRUE(child.wait_exit(10s)) << child.out() << child.err();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, kAtOnce);
  EXPECT_EQ(child.term_signal(), 0);
  EXPECT_EQ(child.exit_status(), 0) << child.err();
  // Whatever the new sink created went before the window did.
  ExpectSubsurfacesGoBeforeTheWindow(child.err(), std::nullopt);
}

// When each camera pipeline was made, by the time stamps of GStreamer's own
// log (GST_ELEMENT_FACTORY at level 4): pipeline n's is [n].
std::vector<std::chrono::nanoseconds> creation_times(const std::string &err) {
  std::vector<std::chrono::nanoseconds> at;
  std::regex made("^(\\d+):(\\d\\d):(\\d\\d)\\.(\\d{9}) .*creating element \"v4l2src\"");
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, made)) continue;
    at.push_back(std::chrono::hours(std::stol(m[1])) + std::chrono::minutes(std::stol(m[2])) +
                 std::chrono::seconds(std::stol(m[3])) + std::chrono::nanoseconds(std::stol(m[4])));
  }
  return at;
}

// Camera mode, no camera at first: retried a second after each failure,
// the first retry included, and a camera that appears is picked up. A bad
// size is named once, not on every retry.
TEST_F(FlowTest, CameraIsRetriedOncePerSecondAndPickedUp) {
  std::string config = ::testing::TempDir() + "v4l2shim-" + std::to_string(getpid());
  std::ofstream(config) << "";
  testcomp::Env env = flow::default_env();
  env["ENABLE_V4L2_PATH"] = "yes";
  env["DEFAULT_DEVICE_WIDTH"] = "wide";
  env["LD_PRELOAD"] = V4L2SHIM;
  env["V4L2SHIM_CONFIG"] = config;
  env["GST_DEBUG"] = "GST_ELEMENT_FACTORY:4";
  testcomp::Child child = start(flow::kStillDir, env);

  ASSERT_TRUE(eventually([&] { return flow::lines_with(child.out(), "Using pipeline: ").size() >= 4; }, 15s))
      << child.out() << child.err();
  std::ofstream(config) << "video0=capture\n";
  const std::string found =
      "Using pipeline: v4l2src device=/dev/video0 ! video/x-raw,format=BGRx,width=640,height=720 ! waylandsink\n";
  ASSERT_TRUE(child.wait_out(found, 10s)) << child.out();
  ASSERT_TRUE(eventually([&] { return creation_times(child.err()).size() >= 5; }, 10s)) << child.err();

  std::vector<std::string> lines = flow::lines_with(child.out(), "Using pipeline: ");
  EXPECT_EQ(lines[0], "v4l2src device=\"\" ! video/x-raw,width=640,height=720 ! waylandsink");
  // Each attempt fails within milliseconds, and the next waits its second:
  // the first retry too, and none waits for the watchdog's 5 s. Timed by the
  // viewer's own clock (GStreamer's log), not by when we read its lines.
  std::vector<std::chrono::nanoseconds> at = creation_times(child.err());
  for (size_t i = 1; i < at.size(); i++) {
    EXPECT_GE(at[i] - at[i - 1], 950ms) << "rebuild " << i;
    EXPECT_LT(at[i] - at[i - 1], kSourceRetryBound) << "rebuild " << i;
  }
  EXPECT_GE(flow::count_of(child.err(), "ERROR from element v4l2src"), 3u);
  EXPECT_EQ(flow::count_of(child.err(), "DEFAULT_DEVICE_WIDTH=\"wide\" is not a positive integer; using 640\n"), 1u)
      << child.err();
  stop(child);
  unlink(config.c_str());
}

// A PipeWire service of the test's own with a green test source, or with
// none ("none").
class PipeWireSource {
 public:
  explicit PipeWireSource(const std::string &color = "0xff00c040")
      : dir_(::testing::TempDir() + "pipewire-" + std::to_string(getpid())) {
    started_ = system((std::string(PW_TEST_SOURCE) + " start " + dir_ + " " + color).c_str()) == 0;
  }
  // Its logs stay for a failed test to be read.
  ~PipeWireSource() {
    stop();
    if (!::testing::Test::HasFailure()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  void stop() { system((std::string(PW_TEST_SOURCE) + " stop " + dir_).c_str()); }
  bool started() const { return started_; }
  const std::string &runtime_dir() const { return dir_; }

 private:
  std::string dir_;
  bool started_;
};

uint32_t first_buffer_commit_surface(const testcomp::Record &r, uint32_t surface) {
  for (const Event &e : r)
    if (e.kind == Kind::Commit && e.object == surface && e.buffer) return e.buffer;
  return 0;
}

// A desktop with PipeWire and no camera: pipewiresrc holds its way to
// PLAYING for half a minute. None of that may hold up the window, and a
// start that old is still stopped, in order.
TEST_F(FlowTest, PipeWireWithoutASourceShowsTheWindowAndAnswersAtOnce) {
  PipeWireSource service("none");
  ASSERT_TRUE(service.started());
  testcomp::Env env = debug_env();
  env["XDG_RUNTIME_DIR"] = service.runtime_dir();
  auto started = std::chrono::steady_clock::now();
  testcomp::Child child = start(flow::kStillDir, env);
  ASSERT_TRUE(comp_.wait_for(
      [&](const testcomp::Record &r) { return first_buffer_commit_surface(r, toplevel_surface_in(r)) != 0; }, 10s))
      << child.out() << child.err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kAtOnce);
  ASSERT_TRUE(child.wait_out("gstreamer pipeline running\n", 10s));

  // Past the point where the viewer counts the source's start as stuck, and
  // well inside the watchdog's bound: the source is still on its way.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - started >= 2500ms; }, 10s));
  ASSERT_EQ(flow::lines_with(child.out(), "Using pipeline: ").size(), 1u) << child.out();
  auto interrupted = std::chrono::steady_clock::now();
  child.interrupt();
  ASSERT_TRUE(child.wait_exit(10s)) << child.out() << child.err();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, kAtOnce);
  EXPECT_EQ(child.term_signal(), 0);
  EXPECT_EQ(child.exit_status(), 0) << child.err();
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "), std::vector<std::string>{flow::kPipeWireDescription});
  EXPECT_EQ(flow::count_of(child.err(), "did not stop"), 0u) << child.err();
  EXPECT_TRUE(shut_down_in_order(child.err())) << child.err();
}

// Every way out in the first second, while pipewiresrc is still inside its
// start: taken at once, in order, with no line but the cause's.
enum class WayOut { Interrupt, Close, CompositorGone };
struct WayOutCase {
  const char *name;
  WayOut how;
  int status;
  const char *line;  // the one line of ours on standard error, or none
};
void PrintTo(const WayOutCase &c, std::ostream *os) { *os << c.name; }

// Ends the viewer the way the case says; it must be gone at once, with the case's status.
class WayOutTest : public FlowTest, public ::testing::WithParamInterface<WayOutCase> {
 protected:
  void TakeWayOut(testcomp::Child &child, const WayOutCase &c) {
    auto acted = std::chrono::steady_clock::now();
    switch (c.how) {
      case WayOut::Interrupt: child.interrupt(); break;
      case WayOut::Close: ASSERT_TRUE(comp_.close()); break;
      case WayOut::CompositorGone: ASSERT_TRUE(comp_.drop_client(1)); break;
    }
    ASSERT_TRUE(child.wait_exit(10s)) << child.out() << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - acted, kAtOnce);
    EXPECT_EQ(child.term_signal(), 0);
    EXPECT_EQ(child.exit_status(), c.status) << child.err();
  }
};

class NoCameraWayOut : public WayOutTest {};

TEST_P(NoCameraWayOut, IsTakenAtOnceWithOneLine) {
  const WayOutCase &c = GetParam();
  PipeWireSource service("none");
  ASSERT_TRUE(service.started());
  testcomp::Env env = debug_env();
  env["XDG_RUNTIME_DIR"] = service.runtime_dir();
  testcomp::Child child = start(flow::kStillDir, env);
  ASSERT_TRUE(comp_.wait_for(
      [&](const testcomp::Record &r) { return first_buffer_commit_surface(r, toplevel_surface_in(r)) != 0; }, 10s))
      << child.out() << child.err();
  ASSERT_TRUE(child.wait_out("gstreamer pipeline running\n", 10s));

  TakeWayOut(child, c);
  if (HasFatalFailure()) return;

  std::string err = child.err();
  EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
  // Still the PipeWire pipeline: it was stuck in its start all along.
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "), std::vector<std::string>{flow::kPipeWireDescription});
  for (const char *ours : {"did not stop", "ERROR from element", "The video source", "Lost the connection",
                           "The compositor ended the connection"})
    EXPECT_EQ(flow::count_of(err, ours), c.line && std::string(c.line).find(ours) == 0 ? 1u : 0u) << ours << "\n" << err;
  if (c.how != WayOut::CompositorGone) {
    EXPECT_TRUE(shut_down_in_order(err)) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FirstSecond, NoCameraWayOut,
    ::testing::Values(WayOutCase{"interrupt", WayOut::Interrupt, 0, nullptr},
                      WayOutCase{"close", WayOut::Close, 0, nullptr},
                      WayOutCase{"compositor_gone", WayOut::CompositorGone, 255, "Lost the connection"}),
    [](const auto &info) { return std::string(info.param.name); });

// The PipeWire pipeline, stuck in its start, is stopped when the still
// picture takes over, not half a minute later when pipewiresrc gives up
// (with an error line while the picture shows); and the viewer then stops
// in order.
TEST_F(FlowTest, PipeWireWithoutASourceFallsBackWithinTheWatchdogBound) {
  PipeWireSource service("none");
  ASSERT_TRUE(service.started());
  testcomp::Env env = debug_env();
  env["XDG_RUNTIME_DIR"] = service.runtime_dir();
  env["GST_DEBUG"] = "GST_STATES:4";
  env["GST_DEBUG_NO_COLOR"] = "1";
  auto started = std::chrono::steady_clock::now();
  testcomp::Child child = start(flow::kStillDir, env);
  bool shown = eventually([&] { return picture_shown(); }, 15s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  save_shot("pipewire-no-source");
  ASSERT_TRUE(shown) << child.out() << child.err();
  EXPECT_GE(elapsed, 5s);
  EXPECT_LT(elapsed, 5s + 3 * kAtOnce);
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  EXPECT_EQ(flow::count_of(child.err(), "The video source sent no frame within 5 s\n"), 1u) << child.err();
  EXPECT_TRUE(eventually([&] { return child.err().find("<pipeline0> completed state change to NULL") != std::string::npos; },
                         kAtOnce))
      << child.err();
  stop(child);
  EXPECT_EQ(child.exit_status(), 0) << child.err();
  EXPECT_EQ(flow::count_of(child.err(), "ERROR from element pipewiresrc0"), 0u) << child.err();
  EXPECT_EQ(flow::count_of(child.err(), "did not stop"), 0u) << child.err();
  EXPECT_TRUE(shut_down_in_order(child.err()));
}

// A pipeline that cannot be stopped: the still picture is a pipe that no one
// writes, so its source sits in open(), where no flush reaches it. The
// viewer then leaves without it within its bound, releasing nothing the
// pipeline might still use, with one line: its own after an interrupt, the
// cause's after a lost connection.
class StuckPipelineWayOut : public WayOutTest {};

TEST_P(StuckPipelineWayOut, LeavesWithoutItWithOneLine) {
  const WayOutCase &c = GetParam();
  std::string dir = ::testing::TempDir() + "fifo-picture-" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir + " && mkfifo " + dir + "/still-image.jpg").c_str()), 0);
  testcomp::Child child = start(dir, debug_env());
  ASSERT_TRUE(eventually([&] { return flow::lines_with(child.out(), "Using pipeline: ").size() == 2; }, 10s))
      << child.out() << child.err();

  TakeWayOut(child, c);
  if (HasFatalFailure()) return;
  std::string err = child.err();
  EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
  for (const char *ours : {"The video pipeline did not stop; leaving without it", "Lost the connection"})
    EXPECT_EQ(flow::count_of(err, ours), std::string(c.line) == ours ? 1u : 0u) << ours << "\n" << err;
  EXPECT_FALSE(shut_down_in_order(err)) << "the window went while its pipeline may still use it";
  system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Stuck, StuckPipelineWayOut,
    ::testing::Values(WayOutCase{"interrupt", WayOut::Interrupt, 0, "The video pipeline did not stop; leaving without it"},
                      WayOutCase{"close", WayOut::Close, 0, "The video pipeline did not stop; leaving without it"},
                      WayOutCase{"compositor_gone", WayOut::CompositorGone, 255, "Lost the connection"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlowTest, SourceGoneMidStreamFallsBackToTheStillPicture) {
  PipeWireSource service;
  ASSERT_TRUE(service.started());
  testcomp::Env env = flow::default_env();
  env["XDG_RUNTIME_DIR"] = service.runtime_dir();
  testcomp::Child child = start(flow::kStillDir, env);
  auto green = [&] {
    testcomp::Image shot = comp_.compose();
    return shot.empty() ? 0 : shot.count(0x00c040, 8);
  };
  ASSERT_TRUE(eventually([&] { return green() >= 640 * 480 * 9 / 10; }, 10s)) << child.out() << child.err();

  service.stop();  // the source, the session manager and the daemon
  auto gone = std::chrono::steady_clock::now();
  bool shown = eventually([&] { return picture_shown(); }, 15s);
  save_shot("source-gone");
  ASSERT_TRUE(shown) << child.out() << child.err();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 5s + 3 * kAtOnce);
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  stop(child);
}

// No pipewiresrc at all: a plugin path with every plugin but PipeWire's.
TEST_F(FlowTest, MissingPipeWirePluginFallsBackToTheStillPicture) {
  std::string dir = ::testing::TempDir() + "plugins-" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir + "/plugins").c_str()), 0);
  std::string link = "for f in " + std::string(GST_PLUGINS_DIR) + "/*.so; do case $f in *pipewire*) ;; *) ln -s \"$f\" " +
                     dir + "/plugins/ ;; esac; done";
  ASSERT_EQ(system(link.c_str()), 0);
  testcomp::Env env = flow::default_env();
  env["GST_PLUGIN_SYSTEM_PATH_1_0"] = dir + "/plugins";
  env["GST_PLUGIN_PATH_1_0"] = std::nullopt;
  env["GST_PLUGIN_PATH"] = std::nullopt;
  env["GST_REGISTRY_1_0"] = dir + "/registry.bin";
  testcomp::Child child = start(flow::kStillDir, env);
  bool shown = eventually([&] { return picture_shown(); }, 20s);
  save_shot("no-pipewire-plugin");
  EXPECT_TRUE(shown) << child.out() << child.err();
  EXPECT_EQ(flow::lines_with(child.out(), "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  EXPECT_NE(child.err().find("gstreamer pipeline construction failed!\nno element \"pipewiresrc\"\n"),
            std::string::npos)
      << child.err();
  stop(child);
  EXPECT_EQ(child.exit_status(), 0) << child.err();
  system(("rm -rf " + dir).c_str());
}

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

// The still picture has no source to watch: however long it stays up, no
// watchdog fires on it, nothing is rebuilt and nothing more is said.
TEST_F(FlowTest, TheStillPictureStaysWellPastTheSourceWatchdogWithoutAnotherLine) {
  testcomp::Child child = start();
  ASSERT_TRUE(eventually([&] { return picture_shown(); }, 10s)) << child.out() << child.err();
  ASSERT_TRUE(eventually([&] { return flow::lines_with(child.out(), "Using pipeline: ").size() == 2; }, kAtOnce))
      << child.out();
  const std::string out = child.out(), err = child.err();

  // Twice the 5 s after which the watchdog gives up on a silent source.
  bool changed = eventually([&] { return !picture_shown() || child.out() != out || child.err() != err; }, 10s, 100ms);
  save_shot("still-picture-kept");
  EXPECT_FALSE(changed) << "picture shown: " << picture_shown() << "\nnew output: " << child.out().substr(out.size())
                        << "\nnew errors: " << child.err().substr(err.size());
  EXPECT_TRUE(child.running());
  stop(child);
  EXPECT_EQ(child.exit_status(), 0) << child.err();
}

}  // namespace
