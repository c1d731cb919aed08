// The default flow under a real desktop compositor: headless weston, with
// weston-screenshooter reading back what is on screen.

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

TEST(WestonFlow, StillPictureIsOnScreenInTheViewersWindow) {
  std::string dir_template = ::testing::TempDir() + "pipeline-weston-XXXXXX";
  // mkdtemp writes the real name over the X's in place, so the path is copied only afterwards.
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::string dir = dir_template;
  testcomp::Env env = flow::default_env();
  env["XDG_RUNTIME_DIR"] = dir;
  // No display is named while weston starts; its own socket name is filled in once it is up.
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["WAYLAND_SOCKET"] = std::nullopt;

  // The fixed socket name gives the test a path to poll, an idle time of 0 keeps the screen from
  // blanking, and --debug lets weston-screenshooter capture the output.
  testcomp::Child weston = testcomp::spawn_process(
      {"weston", "--backend=headless-backend.so", "--use-pixman", "--socket=weston-0", "--width=1280",
       "--height=1024", "--idle-time=0", "--debug"},
      env);
  // Also ends when weston dies, so a failed start is reported at once with its log and not after
  // 15s.
  ASSERT_TRUE(eventually([&] { return access((dir + "/weston-0").c_str(), F_OK) == 0 || !weston.running(); }, 15s));
  ASSERT_TRUE(weston.running()) << weston.err();

  env["WAYLAND_DISPLAY"] = "weston-0";
  testcomp::Child viewer =
      testcomp::spawn_process(flow::with_still_image(flow::kStillDir, {flow::kLensframe}), env);
  // The full line is matched, so the viewer must have opened its window at exactly 640x720.
  ASSERT_TRUE(viewer.wait_out("setting window handle and size (0 x 0) w 640, h 720\n", 15s))
      << viewer.out() << viewer.err();

  // Kept outside the lambda so the last count, or -1 for an unreadable PNG, appears in the failure
  // message.
  long seen = 0;
  bool shown = eventually(
      [&] {
        std::string shot = screenshot(dir, env);
        if (shot.empty()) return false;
        seen = count_in_png(shot, flow::kStillRgb, flow::kStillTolerance);
        // Nine tenths of the unscaled picture: 414720 of 460800 pixels.
        if (seen >= 640 * 720 * 9 / 10) {
          rename(shot.c_str(), (::testing::TempDir() + "weston-still-image.png").c_str());
          return true;
        }
        // Leaves the directory without screenshots, so the next lookup can find only the new one.
        unlink(shot.c_str());
        return false;
      },
      20s);
  EXPECT_TRUE(shown) << seen << " picture pixels on screen";
  // Exactly these two pipelines, in this order: a missing, extra or swapped line fails the
  // comparison.
  EXPECT_EQ(flow::lines_with(viewer.out(), "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));

  // The viewer goes first, while its display is still there, so its exit is due to the interrupt
  // and not to a lost connection.
  viewer.interrupt();
  EXPECT_TRUE(viewer.wait_exit(10s));
  EXPECT_EQ(viewer.term_signal(), 0);
  weston.signal(SIGTERM);
  EXPECT_TRUE(weston.wait_exit(10s));
  // Runs after both processes were waited for, as the directory holds weston's socket.
  system(("rm -rf " + dir).c_str());
}

}  // namespace
