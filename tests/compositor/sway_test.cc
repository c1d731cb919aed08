// The headless sway of the tests (test_sway.h): the output it was asked for, nothing of
// another identity once it stops, a restart at the same SWAYSOCK, nothing left after it.
#include <png.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_sway.h"

namespace {

using namespace std::chrono_literals;

// Reads the size from the header without decoding the pixels. On failure it returns false and
// leaves width and height as they were.
bool png_size(const std::string &path, int *width, int *height) {
  png_image image = {};
  // libpng's simplified API demands a zeroed structure with the version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  *width = int(image.width), *height = int(image.height);
  // The read is begun but never finished, so the state libpng holds for it has to be freed here.
  png_image_free(&image);
  return true;
}

// lstat looks at a link itself, not at its target. A failed call gives uid_t(-1), which cannot
// pass for the runner's id.
uid_t owner_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

TEST(Sway, ServesTheOutputItWasAskedForToClientsOfTheRunner) {
  testsway::Options opts;
  opts.width = 800, opts.height = 600;
  opts.config = "default_orientation vertical\n";
  // Declared outside the block because the path is checked again after the Sway object is
  // destroyed.
  std::string dir;
  {
    testsway::Sway sway(opts);
    ASSERT_TRUE(sway.start()) << sway.failure();
    dir = sway.runtime_dir();
    EXPECT_EQ(owner_of(dir), getuid());

    std::string shot = sway.runtime_dir() + "/shot.png";
    testchild::Result grim = testchild::run({"grim", shot}, sway.env());
    ASSERT_EQ(grim.status, 0) << grim.err;
    int width = 0, height = 0;
    ASSERT_TRUE(png_size(shot, &width, &height));
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);

    testchild::Result layout = sway.swaymsg({"-t", "get_workspaces"});
    ASSERT_EQ(layout.status, 0) << layout.err;
    // The vertical orientation from opts.config shows up as splitv, which proves that sway read
    // the extra configuration.
    EXPECT_NE(layout.out.find("\"layout\": \"splitv\""), std::string::npos) << layout.out;

    // Stopped, it leaves nothing of another identity, in case the runtime directory stays.
    ASSERT_TRUE(sway.stop());
    // Looks at the direct entries only, the screenshot among them; it does not descend into
    // subdirectories.
    for (const auto &entry : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(owner_of(entry.path()), getuid()) << entry.path();
  }
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " is still there";
}

TEST(Sway, TheIdentityAsRootIsNoAccountsOne) {
  // Null means that the user database has no entry for this id, so it is not shared with an
  // account listed there.
  EXPECT_EQ(getpwuid(testsway::spare_id()), nullptr);
}

// Stopped in order or killed outright, sway comes back at the same SWAYSOCK.
class SwayRestart : public ::testing::TestWithParam<int> {};

TEST_P(SwayRestart, ComesBackAtTheSameSwaysock) {
  testsway::Sway sway;
  ASSERT_TRUE(sway.start()) << sway.failure();
  std::string sock = sway.swaysock();
  int first = sway.process().pid();
  // The parameter is the signal. The orderly way goes through stop() and must remove the socket.
  // SIGKILL cannot be caught, so sway cannot tidy up and the socket is not checked; the next
  // start() has to cope with what is left.
  if (GetParam() == SIGTERM) {
    ASSERT_TRUE(sway.stop());
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "sway left its socket";
  } else {
    sway.process().signal(GetParam());
    ASSERT_TRUE(sway.process().wait_exit(10s));
  }
  ASSERT_TRUE(sway.start()) << sway.failure();
  // A new pid shows that a second process is serving, not the first one surviving.
  EXPECT_NE(sway.process().pid(), first);
  EXPECT_EQ(sway.swaysock(), sock);
  testchild::Result version = sway.swaymsg({"-t", "get_version"});
  EXPECT_EQ(version.status, 0) << version.err;
  // An answer over the unchanged path shows that the socket belongs to a live sway and is not a
  // leftover.
  EXPECT_NE(version.out.find("\"variant\": \"sway\""), std::string::npos) << version.out;
}

INSTANTIATE_TEST_SUITE_P(Sway, SwayRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == SIGTERM ? "Stopped" : "Killed");
                         });

}  // namespace
