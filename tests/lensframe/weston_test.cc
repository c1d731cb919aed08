// The viewer under a real compositor: headless weston, checked by screenshot.

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <png.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_compositor.h"

namespace {

using namespace std::chrono_literals;

// The bound for one wait, not a delay: every wait that uses it ends as soon as its condition
// holds.
constexpr auto kWait = 20s;

struct Rgba {
  int width = 0, height = 0;
  std::vector<png_byte> bytes;  // 4 per pixel
  // Alpha is ignored. The cast makes the index arithmetic size_t, and the caller must keep x and y
  // inside the picture: at width 1280, pixel (2, 1) starts at byte (1280 + 2) * 4 = 5128.
  bool black(int x, int y) const {
    const png_byte *p = &bytes[(size_t(y) * width + x) * 4];
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
  }
};

bool read_png(const std::string &path, Rgba *out) {
  png_image image;
  // libpng's simplified API needs a zeroed struct with the version set before reading begins.
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // The format is chosen between begin and finish: it makes libpng convert any PNG to four bytes
  // per pixel, and PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGBA;
  out->width = image.width;
  out->height = image.height;
  out->bytes.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out->bytes.data(), 0, nullptr) != 0;
}

// The largest black rectangle made of full-width runs: its width and height.
std::pair<int, int> black_window(const Rgba &shot) {
  // run_x and run_w describe the block being followed, rows its height so far. A picture without a
  // wide enough run gives {0, 0}.
  int best_w = 0, best_h = 0, run_x = -1, run_w = 0, rows = 0;
  for (int y = 0; y < shot.height; y++) {
    int x0 = -1, w = 0;
    // x goes one past the last column, where b is false, so a run touching the right edge is
    // closed too.
    for (int x = 0, start = -1; x <= shot.width; x++) {
      bool b = x < shot.width && shot.black(x, y);
      if (b && start < 0) start = x;
      if (!b && start >= 0) {
        if (x - start > w) x0 = start, w = x - start;
        start = -1;
      }
    }
    // A row continues the block only if its widest run has the same start and width. Runs of 640
    // at x 300 on two rows give rows = 2; a third row with 639 starts again at 1. Runs under 100
    // pixels never count.
    if (w >= 100 && x0 == run_x && w == run_w) {
      rows++;
    } else {
      run_x = x0, run_w = w, rows = w >= 100 ? 1 : 0;
    }
    if (rows > 0 && run_w * rows > best_w * best_h) best_w = run_w, best_h = rows;
  }
  return {best_w, best_h};
}

// Returns an empty string if the directory cannot be opened or holds no PNG; read_png then fails
// on that path.
std::string find_png(const std::string &dir) {
  std::string found;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) found = dir + "/" + name;
    }
    closedir(d);
  }
  return found;
}

class Weston : public ::testing::Test {
 protected:
  void SetUp() override {
    // The black background is what is checked: hide an installed still
    // picture, which the video sink would otherwise draw on top of it.
    struct stat data;
    if (stat("/usr/share/applications/data", &data) == 0) {
      ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
      // Mounts are made private before the tmpfs goes on, or it could propagate out of the new
      // namespace. Processes spawned later inherit this view.
      ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
      ASSERT_EQ(mount("none", "/usr/share/applications/data", "tmpfs", 0, nullptr), 0) << strerror(errno);
    }
    std::string tmpl = ::testing::TempDir() + "lensframe-weston-XXXXXX";
    // mkdtemp fills in the X's in place, so dir_ is set only afterwards and stays empty on
    // failure, which TearDown checks.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0700);
    env_ = {{"XDG_RUNTIME_DIR", dir_}, {"WAYLAND_DISPLAY", "lensframe-weston"}, {"WAYLAND_SOCKET", std::nullopt}};
    // Pixman renders without a GPU, an idle time of 0 keeps the screen from blanking, and --debug
    // lets the screenshooter client capture.
    weston_ = testcomp::spawn_process({"weston", "--backend=headless-backend.so", "--use-pixman",
                                       "--socket=lensframe-weston", "--width=1280", "--height=1024",
                                       "--idle-time=0", "--debug"},
                                      env_);
    ASSERT_TRUE(weston_.started()) << weston_.err();
    struct stat st;
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
      if (stat((dir_ + "/lensframe-weston").c_str(), &st) == 0) {
        up = true;
        break;
      }
      // If weston has died its socket will never appear, so the wait ends early and its error
      // output is reported.
      if (!weston_.running()) break;
      usleep(10000);
    }
    ASSERT_TRUE(up) << weston_.err();
  }
  // googletest runs this even after a failed assertion in SetUp, so weston may not have started.
  void TearDown() override {
    viewer_ = {};
    if (weston_.started()) {
      weston_.signal(SIGTERM);
      weston_.wait_exit(kWait);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (!dir_.empty() && system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }

  std::string dir_;
  testcomp::Env env_;
  testcomp::Child weston_, viewer_;
};

TEST_F(Weston, ShowsABlack640x720Window) {
  viewer_ = testcomp::spawn_process({LENSFRAME_BIN}, env_);
  // This line shows only that the buffer exists, not that it is on screen.
  ASSERT_TRUE(viewer_.wait_out("Created shm buffer with width 640, height 720\n", kWait)) << viewer_.err();

  // weston maps the window at its next repaint: take screenshots until it is there.
  std::pair<int, int> window;
  std::string shots = dir_ + "/shots";
  for (int attempt = 0; attempt < 20 && window != std::make_pair(640, 720); attempt++) {
    // Each attempt gets an empty directory, so find_png cannot pick up an earlier picture.
    std::string cmd = "rm -rf '" + shots + "' && mkdir '" + shots + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    testcomp::SpawnOptions opts;
    opts.cwd = shots;
    testcomp::Child shooter = testcomp::spawn_process({"weston-screenshooter"}, env_, opts);
    ASSERT_TRUE(shooter.wait_exit(kWait)) << shooter.err();
    ASSERT_EQ(shooter.exit_status(), 0) << shooter.err();
    Rgba shot;
    ASSERT_TRUE(read_png(find_png(shots), &shot)) << "no screenshot in " << shots;
    EXPECT_EQ(shot.width, 1280);
    window = black_window(shot);
  }
  EXPECT_EQ(window, std::make_pair(640, 720));

  viewer_.interrupt();
  ASSERT_TRUE(viewer_.wait_exit(kWait));
  EXPECT_EQ(viewer_.exit_status(), 0) << viewer_.err();
}

}  // namespace
