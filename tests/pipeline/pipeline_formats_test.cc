// A camera in each format that webcams and camera nodes send, through
// PipeWire and through V4L2 (the stand-in), on each real desktop compositor: the camera's picture inside the viewer's
// window, read back from the compositor (weston-screenshooter, grim), no
// still picture, and a "Using pipeline" line that names what runs: the
// camera's frames as they are where the compositor takes them, converted or
// decoded where it does not.

#include <dirent.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "test_compositor.h"
#include "test_sway.h"
#include "../support/eventually.h"
#include "../support/extent.h"

namespace {

using namespace std::chrono_literals;

// The test camera's solid green, and how far conversion and JPEG may move it
// (the test camera's JPEG frames come back some 14 levels off in red).
constexpr uint32_t kCameraRgb = 0x00c040;
constexpr int kCameraTolerance = 20;
constexpr int kCameraWidth = 640, kCameraHeight = 480;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The camera's 640x480 fitted into the window, centred, solid; with no
// position known for the window, only its size is checked.
bool fills(const Extent &e, const Rect &window, bool position_known) {
  double scale = std::min(window.width / double(kCameraWidth), window.height / double(kCameraHeight));
  int pw = int(kCameraWidth * scale), ph = int(kCameraHeight * scale);
  auto near = [](int a, int b) { return abs(a - b) <= 4; };
  if (!near(e.x1 - e.x0, pw) || !near(e.y1 - e.y0, ph) || e.pixels < long(pw) * ph * 9 / 10) return false;
  if (!position_known) return true;
  int x0 = window.x + (window.width - pw) / 2, y0 = window.y + (window.height - ph) / 2;
  return near(e.x0, x0) && near(e.y0, y0);
}

std::string describe(const Extent &e, const Rect &r) {
  return "camera colour " + std::to_string(e.x0) + "," + std::to_string(e.y0) + " to " + std::to_string(e.x1) + "," +
         std::to_string(e.y1) + " (" + std::to_string(e.pixels) + " pixels), window " + std::to_string(r.x) + "," +
         std::to_string(r.y) + " " + std::to_string(r.width) + "x" + std::to_string(r.height);
}

// A private PipeWire service with a camera for each of `formats` (comma-separated).
class PipeWireCamera {
 public:
  explicit PipeWireCamera(const std::string &formats)
      : dir_(::testing::TempDir() + "pipewire-" + formats + "-" + std::to_string(getpid())) {
    started_ = system((std::string(PW_TEST_SOURCE) + " start '" + dir_ + "' 0xff00c040 " + formats).c_str()) == 0;
  }
  // Its logs stay for a failed test to be read.
  ~PipeWireCamera() {
    system((std::string(PW_TEST_SOURCE) + " stop '" + dir_ + "'").c_str());
    if (!::testing::Test::HasFailure()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool started() const { return started_; }
  const std::string &runtime_dir() const { return dir_; }

 private:
  std::string dir_;
  bool started_;
};

// A desktop compositor the viewer runs under, and how to read back its screen.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool start(std::string *why) = 0;
  // The viewer's environment: this compositor, and no other PipeWire than the test's.
  virtual testcomp::Env env() = 0;
  // A screenshot at `path`; the viewer's window when the compositor tells where it is.
  virtual bool screenshot(const std::string &path, Rect *window, bool *position_known) = 0;
};

class Weston : public Desktop {
 public:
  Weston() : dir_(::testing::TempDir() + "formats-weston-XXXXXX") {}
  ~Weston() override {
    if (weston_.running()) {
      weston_.signal(SIGTERM);
      weston_.wait_exit(10s);
    }
    if (made_ && !::testing::Test::HasFailure()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool start(std::string *why) override {
    made_ = mkdtemp(dir_.data()) != nullptr;
    if (!made_) return *why = "no scratch directory", false;
    testcomp::Env env = flow::default_env();
    env["XDG_RUNTIME_DIR"] = dir_;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["WAYLAND_SOCKET"] = std::nullopt;
    weston_ = testcomp::spawn_process({"weston", "--backend=headless-backend.so", "--use-pixman", "--socket=weston-0",
                                       "--width=1280", "--height=1024", "--idle-time=0", "--debug"},
                                      env);
    bool up = eventually([&] { return access(socket().c_str(), F_OK) == 0 || !weston_.running(); }, 15s);
    if (!up || !weston_.running()) return *why = weston_.err(), false;
    return true;
  }
  testcomp::Env env() override {
    testcomp::Env env = flow::default_env();
    env["XDG_RUNTIME_DIR"] = dir_;
    env["WAYLAND_DISPLAY"] = socket();
    return env;
  }
  bool screenshot(const std::string &path, Rect *window, bool *position_known) override {
    testcomp::SpawnOptions options;
    options.cwd = dir_;
    testcomp::Env env = this->env();
    env["WAYLAND_DISPLAY"] = "weston-0";
    testcomp::Child shooter = testcomp::spawn_process({"weston-screenshooter"}, env, options);
    if (!shooter.wait_exit(10s) || shooter.exit_status() != 0) return false;
    std::string found;
    if (DIR *listing = opendir(dir_.c_str())) {
      while (struct dirent *entry = readdir(listing))
        if (std::string(entry->d_name).rfind("wayland-screenshot", 0) == 0) found = dir_ + "/" + entry->d_name;
      closedir(listing);
    }
    if (found.empty() || rename(found.c_str(), path.c_str()) != 0) return false;
    // weston places the window where it likes; its size is the viewer's own.
    *window = {0, 0, 640, 720};
    *position_known = false;
    return true;
  }

 private:
  std::string socket() const { return dir_ + "/weston-0"; }
  std::string dir_;
  bool made_ = false;
  testcomp::Child weston_;
};

// The integer after `"key": ` from `from` on in a JSON text.
int json_int(const std::string &json, const std::string &key, size_t from) {
  size_t at = json.find("\"" + key + "\": ", from);
  return at == std::string::npos ? -1 : atoi(json.c_str() + at + key.size() + 4);
}

class Sway : public Desktop {
 public:
  Sway() : sway_(options()) {}
  bool start(std::string *why) override {
    if (sway_.start()) return true;
    return *why = sway_.failure(), false;
  }
  testcomp::Env env() override {
    testcomp::Env env = flow::default_env();
    for (const auto &[name, value] : sway_.env()) env[name] = value;
    return env;
  }
  bool screenshot(const std::string &path, Rect *window, bool *position_known) override {
    // sway tiles the one window over the whole output.
    testchild::Result tree = sway_.swaymsg({"-t", "get_tree"});
    size_t app = tree.out.find("\"app_id\": \"lensframe\"");
    size_t node = app == std::string::npos ? app : tree.out.rfind("\"rect\": {", app);
    if (tree.status != 0 || node == std::string::npos) return false;
    *window = {json_int(tree.out, "x", node), json_int(tree.out, "y", node), json_int(tree.out, "width", node),
               json_int(tree.out, "height", node)};
    *position_known = true;
    testcomp::Child grim = testcomp::spawn_process({"grim", path}, env());
    return grim.wait_exit(10s) && grim.exit_status() == 0;
  }

 private:
  static testsway::Options options() {
    testsway::Options opts;
    opts.config = "default_border none\n";
    return opts;
  }
  testsway::Sway sway_;
};

enum class Source { PipeWire, V4L2 };

struct FormatCase {
  Source source;
  const char *format;       // what the camera sends: pw-test-source's names, or a V4L2 fourcc
  const char *description;  // what the viewer must run for it
};

enum class Compositor { Weston, Sway };

void PrintTo(const FormatCase &c, std::ostream *os) { *os << (c.source == Source::V4L2 ? "v4l2 " : "") << c.format; }
void PrintTo(Compositor c, std::ostream *os) { *os << (c == Compositor::Weston ? "weston" : "sway"); }

class CameraFormats : public ::testing::TestWithParam<std::tuple<Compositor, FormatCase>> {};

TEST_P(CameraFormats, ShowInTheViewersWindow) {
  const auto &[compositor, format] = GetParam();
  std::unique_ptr<PipeWireCamera> pipewire;
  if (format.source == Source::PipeWire) {
    pipewire = std::make_unique<PipeWireCamera>(format.format);
    ASSERT_TRUE(pipewire->started());
  }
  std::unique_ptr<Desktop> desktop;
  if (compositor == Compositor::Weston)
    desktop = std::make_unique<Weston>();
  else
    desktop = std::make_unique<Sway>();
  std::string why;
  ASSERT_TRUE(desktop->start(&why)) << why;

  testcomp::Env env = desktop->env();
  if (pipewire) {
    env["PIPEWIRE_RUNTIME_DIR"] = pipewire->runtime_dir();
  } else {
    // The stand-in camera, 640x480 in the test camera's green; no size asked.
    env["ENABLE_V4L2_PATH"] = "yes";
    env["LD_PRELOAD"] = V4L2SHIM;
    env["V4L2SHIM_DEV"] = std::string("video0=capture:fmt=") + format.format + ":size=640x480:color=00c040";
  }
  testcomp::Child viewer = testcomp::spawn_process(flow::with_still_image(flow::kStillDir, {flow::kLensframe}), env);
  ASSERT_TRUE(viewer.wait_out("setting window handle and size", 15s)) << viewer.out() << viewer.err();

  std::string name = std::string(compositor == Compositor::Weston ? "weston-" : "sway-") +
                     (pipewire ? "" : "v4l2-") + format.format;
  std::string shot = ::testing::TempDir() + "formats-" + name + ".png";
  Rect window;
  Extent extent;
  bool shown = eventually(
      [&] {
        bool position_known = false;
        return desktop->screenshot(shot, &window, &position_known) &&
               read_extent(shot, kCameraRgb, kCameraTolerance, &extent) && fills(extent, window, position_known);
      },
      15s, 100ms);
  EXPECT_TRUE(shown) << describe(extent, window) << "\n" << viewer.out() << viewer.err();
  EXPECT_EQ(flow::lines_with(viewer.out(), "Using pipeline: "), std::vector<std::string>{format.description});
  EXPECT_EQ(viewer.err().find("ERROR from element"), std::string::npos) << viewer.err();
  if (!pipewire) {
    EXPECT_EQ(flow::lines_with(viewer.out(), "Camera /dev/video0: "),
              std::vector<std::string>{"using its size nearest to 640x720, 640x480"});
  }

  viewer.interrupt();
  EXPECT_TRUE(viewer.wait_exit(10s)) << viewer.err();
  EXPECT_EQ(viewer.term_signal(), 0);
  EXPECT_EQ(viewer.exit_status(), 0) << viewer.err();
}

// Neither weston's pixman renderer nor sway's takes YUV or 24-bit RGB in
// shared memory; both take BGRx (XRGB8888).
const FormatCase kFormats[] = {
    {Source::PipeWire, "BGRx", "pipewiresrc ! waylandsink"},
    {Source::PipeWire, "YUY2", "pipewiresrc ! videoconvert ! waylandsink"},
    {Source::PipeWire, "NV12", "pipewiresrc ! videoconvert ! waylandsink"},
    {Source::PipeWire, "I420", "pipewiresrc ! videoconvert ! waylandsink"},
    {Source::PipeWire, "RGB", "pipewiresrc ! videoconvert ! waylandsink"},
    {Source::PipeWire, "MJPG", "pipewiresrc ! jpegdec ! videoconvert ! waylandsink"},
    // Two cameras, either of which the session manager may link: what shows both.
    {Source::PipeWire, "MJPG,YUY2", "pipewiresrc ! video/x-raw;image/jpeg ! decodebin ! videoconvert ! waylandsink"},
    {Source::V4L2, "XR24", "v4l2src device=/dev/video0 ! video/x-raw,format=BGRx,width=640,height=480 ! waylandsink"},
    {Source::V4L2, "YUYV",
     "v4l2src device=/dev/video0 ! video/x-raw,format=YUY2,width=640,height=480 ! videoconvert ! waylandsink"},
    {Source::V4L2, "NV12",
     "v4l2src device=/dev/video0 ! video/x-raw,format=NV12,width=640,height=480 ! videoconvert ! waylandsink"},
    {Source::V4L2, "MJPG",
     "v4l2src device=/dev/video0 ! image/jpeg,width=640,height=480 ! jpegdec ! videoconvert ! waylandsink"},
};

INSTANTIATE_TEST_SUITE_P(Camera, CameraFormats,
                         ::testing::Combine(::testing::Values(Compositor::Weston, Compositor::Sway),
                                            ::testing::ValuesIn(kFormats)),
                         [](const auto &info) {
                           const FormatCase &c = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param) == Compositor::Weston ? "Weston" : "Sway") +
                                  (c.source == Source::V4L2 ? "_V4L2_" : "_PipeWire_") +
                                  std::regex_replace(c.format, std::regex(","), "_");
                         });

}  // namespace
