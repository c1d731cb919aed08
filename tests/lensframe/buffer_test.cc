// The viewer's shared-memory buffers: files, reuse, resizing, exhaustion.

#include <ctype.h>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>

#include "viewer.h"

namespace lftest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::vector<std::string> fd_targets(int pid) {
  std::vector<std::string> targets;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string &name : entries(dir)) {
    char target[PATH_MAX];
    ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    if (n > 0) targets.emplace_back(target, n);
  }
  return targets;
}

size_t buffer_destroys(const Record &r, uint32_t buffer, size_t from = 0, size_t to = SIZE_MAX) {
  size_t n = 0;
  for (size_t i = from; i < r.size() && i < to; i++)
    if (r[i].kind == Kind::Destroy && r[i].client == 1 && r[i].interface == "wl_buffer" &&
        (buffer == 0 || r[i].object == buffer))
      n++;
  return n;
}

// Expects an orderly end with status 255 after exactly this line on stderr,
// and no abort.
void ExpectOrderlyFailure(testcomp::Child &app, const std::string &line) {
  ASSERT_TRUE(app.wait_exit(kWait)) << app.err();
  EXPECT_EQ(app.term_signal(), 0) << app.err();
  EXPECT_EQ(app.exit_status(), 255) << app.err();
  EXPECT_EQ(count_lines(app.err(), line), 1u) << app.err();
  EXPECT_THAT(app.err(), Not(HasSubstr("Both buffers busy")));
  EXPECT_THAT(app.err(), Not(HasSubstr("Failed to create the first buffer")));
}

// ---- the buffer file ----

struct RuntimeDirCase {
  const char *name;
  std::optional<std::string> value;
  const char *line;
  const char *mount_options;  // a fresh tmpfs over the directory, if any
};
void PrintTo(const RuntimeDirCase &c, std::ostream *os) { *os << c.name; }

class RuntimeDir : public ViewerTest, public ::testing::WithParamInterface<RuntimeDirCase> {};

TEST_P(RuntimeDir, WithoutAUsableDirectoryTheViewerSaysWhyAndLeaves) {
  const RuntimeDirCase &c = GetParam();
  std::string dir;
  if (c.mount_options) {
    dir = ::testing::TempDir() + "lensframe-runtime-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    wrapper_ = {WITH_TMPFS, c.mount_options, dir};
  }
  std::optional<std::string> value = c.mount_options ? dir : c.value;
  Start({}, {}, {{"XDG_RUNTIME_DIR", value}});
  std::string line = c.line;
  if (c.mount_options) line.replace(line.find("DIR"), 3, dir);
  ExpectOrderlyFailure(app_, line);
  EXPECT_TRUE(buffer_commits(comp_->events()).empty());
  if (!dir.empty()) rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Viewer, RuntimeDir,
    ::testing::Values(
        RuntimeDirCase{"unset", std::nullopt,
                       "creating a buffer file for 1843200 B failed: XDG_RUNTIME_DIR is not set\n", nullptr},
        RuntimeDirCase{"missing", "/nonexistent-lensframe-runtime",
                       "creating a buffer file for 1843200 B in /nonexistent-lensframe-runtime failed: No such file "
                       "or directory\n",
                       nullptr},
        RuntimeDirCase{"not_a_directory", "/dev/null",
                       "creating a buffer file for 1843200 B in /dev/null failed: Not a directory\n", nullptr},
        // Not a place at all for libwayland either: never / or the working directory.
        RuntimeDirCase{"empty", "", "creating a buffer file for 1843200 B failed: XDG_RUNTIME_DIR is empty\n",
                       nullptr},
        RuntimeDirCase{"relative", ".",
                       "creating a buffer file for 1843200 B failed: XDG_RUNTIME_DIR is not an absolute path: .\n",
                       nullptr},
        RuntimeDirCase{"read_only", std::nullopt,
                       "creating a buffer file for 1843200 B in DIR failed: Read-only file system\n", "ro"},
        // Sized without the space behind it, the file would kill us with
        // SIGBUS at the first pixel.
        RuntimeDirCase{"one_mebibyte_tmpfs", std::nullopt,
                       "creating a buffer file for 1843200 B in DIR failed: No space left on device\n",
                       "size=1m,mode=0700"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ViewerTest, LeavesNoBufferFileAndKeepsNoDescriptor) {
  Start();
  ASSERT_TRUE(WaitForFrames(3)) << app_.err();
  ASSERT_TRUE(ConfigureAndDraw(800, 600));
  ASSERT_TRUE(WaitForFrames(3, buffer_commits(comp_->events()).back())) << app_.err();

  for (const std::string &name : entries(comp_->runtime_dir()))
    EXPECT_EQ(name.rfind("weston-shared-", 0), std::string::npos) << name;
  for (const std::string &target : fd_targets(app_.pid()))
    EXPECT_EQ(target.find("weston-shared-"), std::string::npos) << target;
  // The memory itself is still there, through the mappings alone.
  EXPECT_GE(mapped_buffer_files(app_.pid()), 1u);
  StopCleanly();
}

// ---- reuse and release ----

TEST_F(ViewerTest, ReusesOneBufferWhenReleasedAtOnce) {
  testcomp::Config cfg;
  cfg.release = testcomp::Release::Immediate;
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(10)) << app_.err();
  Record r = comp_->events();
  std::set<uint32_t> used;
  for (size_t i : buffer_commits(r)) used.insert(r[i].buffer);
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(count_lines(app_.out(), "Created shm buffer"), 1u);

  // A configure that keeps the size still moves drawing to a fresh buffer,
  // and the old one is released rather than kept. The configure is answered
  // at once, so the old buffer may still be the compositor's then: it goes
  // once its release comes.
  uint32_t old = *used.begin();
  std::optional<size_t> at = ConfigureAndDraw(0, 0);
  ASSERT_TRUE(at) << app_.err();
  ASSERT_TRUE(WaitForFrames(10, *at)) << app_.err();
  EXPECT_TRUE(comp_->wait_for([&](const Record &rec) { return buffer_destroys(rec, old) > 0; }, kWait));
  r = comp_->events();
  EXPECT_EQ(buffer_destroys(r, old), 1u);
  used.clear();
  for (size_t i : buffer_commits(r, *at)) used.insert(r[i].buffer);
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(count_lines(app_.out(), "Created shm buffer with width 640, height 720\n"), 2u);
  EXPECT_EQ(count_lines(app_.out(), "Created shm buffer"), 2u);
  StopCleanly();
}

TEST_F(ViewerTest, ResizeDrawsAFreshBufferAndFreesOldSlotsOnceReleased) {
  testcomp::Config cfg;
  cfg.pacing = testcomp::Pacing::OnDemand;
  cfg.release = testcomp::Release::Hold;
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  ASSERT_GE(comp_->send_frame_done(), 1u);
  ASSERT_TRUE(WaitForFrames(2)) << app_.err();
  Record r = comp_->events();
  uint32_t a = r[buffer_commits(r)[0]].buffer, b = r[buffer_commits(r)[1]].buffer;
  ASSERT_NE(a, b);  // the first was still held

  // Free both, draw once more: the newest slot is reused, the other stays free.
  ASSERT_GE(comp_->release_buffers(), 2u);  // the video sink may hold some too
  ASSERT_GE(comp_->send_frame_done(), 1u);
  ASSERT_TRUE(WaitForFrames(3)) << app_.err();
  r = comp_->events();
  ASSERT_EQ(r[buffer_commits(r)[2]].buffer, a);

  // Resize while `a` is held and `b` is free: answered at once, no frame callback needed.
  uint32_t serial = comp_->configure(800, 600);
  ASSERT_TRUE(comp_->wait_for_event(Kind::AckConfigure, kWait, 1, [&](const Event &e) { return e.serial == serial; }));
  ASSERT_TRUE(WaitForFrames(4)) << app_.err();
  r = comp_->events();
  size_t resized = buffer_commits(r)[3];
  uint32_t c = r[resized].buffer;
  EXPECT_EQ(r[resized].width, 800);
  EXPECT_EQ(r[resized].height, 600);
  EXPECT_EQ(r[resized].stride, 800 * 4);
  EXPECT_TRUE(r[resized].all_zero);
  const Event *damage = damage_before(r, resized);
  ASSERT_NE(damage, nullptr);
  EXPECT_EQ(damage->width, 800);
  EXPECT_EQ(damage->height, 600);
  EXPECT_TRUE(app_.wait_out("Created shm buffer with width 800, height 600\n", kWait)) << app_.out();
  EXPECT_EQ(buffer_destroys(r, b), 1u) << "the free slot of the old size is gone";
  EXPECT_EQ(buffer_destroys(r, a), 0u) << "a held slot is never freed";

  // Once `a` comes back it is freed by the next frame, which reuses `c`.
  ASSERT_GE(comp_->release_buffers(), 2u);  // the video sink may hold some too
  ASSERT_GE(comp_->send_frame_done(), 1u);
  ASSERT_TRUE(WaitForFrames(5)) << app_.err();
  r = comp_->events();
  size_t after = buffer_commits(r)[4];
  EXPECT_EQ(buffer_destroys(r, a, resized, after), 1u);
  EXPECT_EQ(r[after].buffer, c);
  EXPECT_EQ(count_lines(app_.out(), "Created shm buffer"), 3u);
  StopAfterEvent();
}

TEST_F(ViewerTest, HeldBuffersSkipFramesUntilOneIsReleased) {
  testcomp::Config cfg;
  cfg.release = testcomp::Release::Hold;
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(2)) << app_.err();
  // Frame callbacks keep coming while both slots are held: each is skipped.
  Ids ids = ids_of(comp_->events());
  size_t done_at_two = 0;
  ASSERT_TRUE(comp_->wait_for(
      [&](const Record &r) {
        size_t done = 0;
        for (const Event &e : r)
          if (e.kind == Kind::FrameDone && e.client == 1 && e.object == ids.surface) done++;
        done_at_two = done;
        return done >= 2;
      },
      kWait));
  uint32_t serial = comp_->ping(1);
  ASSERT_TRUE(comp_->wait_for_event(Kind::Pong, kWait, 1, [&](const Event &e) {
    return e.serial == serial && e.object == ids.wm_base;
  }));
  EXPECT_TRUE(app_.running()) << app_.err();
  EXPECT_EQ(buffer_commits(comp_->events()).size(), 2u);
  EXPECT_EQ(count_lines(app_.out(), "Created shm buffer"), 2u);

  // A release draws the skipped frame into the slot that came back.
  ASSERT_GE(comp_->release_buffers(), 2u);
  ASSERT_TRUE(WaitForFrames(3)) << app_.err();
  Record r = comp_->events();
  std::vector<size_t> commits = buffer_commits(r);
  EXPECT_TRUE(r[commits[2]].buffer == r[commits[0]].buffer || r[commits[2]].buffer == r[commits[1]].buffer);
  EXPECT_THAT(app_.err(), Not(HasSubstr("Both buffers busy")));
  StopCleanly();
}

TEST_F(ViewerTest, SameSizeConfiguresKeepTheSlotsBounded) {
  Start();
  ASSERT_TRUE(WaitForFrames(2)) << app_.err();
  for (int i = 0; i < 60; i++) ASSERT_TRUE(ConfigureAndDraw(0, 0)) << "configure " << i << ": " << app_.err();
  ASSERT_TRUE(WaitForFrames(3, buffer_commits(comp_->events()).back())) << app_.err();

  Record r = comp_->events();
  size_t created = count_lines(app_.out(), "Created shm buffer");
  EXPECT_GE(created, 60u);
  EXPECT_LE(created - buffer_destroys(r, 0), 4u) << "live buffers";
  EXPECT_LE(mapped_buffer_files(app_.pid()), 4u);
  for (size_t i : buffer_commits(r)) {
    EXPECT_TRUE(r[i].all_zero) << to_string(r[i]);
    EXPECT_EQ(r[i].format, testcomp::kXrgb8888);
    EXPECT_EQ(r[i].stride, r[i].width * 4);
  }
  StopCleanly();
}

// Resident kilobytes of the viewer's own mappings of its buffer files: pages
// it has written or read itself (the compositor's reads do not count here).
long buffer_pages_resident_kib(int pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long kib = 0;
  bool in_buffer = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find("/weston-shared-") != std::string::npos) in_buffer = true;
    else if (!line.empty() && isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
      in_buffer = false;  // the header of another mapping
    else if (in_buffer && line.rfind("Rss:", 0) == 0)
      kib += atol(line.c_str() + 4);
  }
  return kib;
}

// The frames stay black and keep coming, but the viewer never rewrites the
// pixels: a fresh buffer file already reads as black.
TEST_F(ViewerTest, FramesAreBlackWithoutTheViewerTouchingThePixels) {
  Start();
  ASSERT_TRUE(WaitForFrames(20)) << app_.err();
  ASSERT_TRUE(ConfigureAndDraw(800, 600));
  ASSERT_TRUE(WaitForFrames(20, buffer_commits(comp_->events()).back())) << app_.err();
  Record r = comp_->events();
  for (size_t i : buffer_commits(r)) EXPECT_TRUE(r[i].all_zero) << to_string(r[i]);
  ASSERT_GE(mapped_buffer_files(app_.pid()), 1u);
  EXPECT_EQ(buffer_pages_resident_kib(app_.pid()), 0);
  StopCleanly();
}

// ---- sizes that cannot be allocated ----

struct HugeCase {
  const char *name;
  int32_t width, height;
};
void PrintTo(const HugeCase &c, std::ostream *os) { *os << c.name; }

class HugeConfigure : public ViewerTest, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(HugeConfigure, EndsInOrderWithTheRealReason) {
  Start();
  ASSERT_TRUE(WaitForFrames(2)) << app_.err();
  comp_->configure(GetParam().width, GetParam().height);
  uint64_t size = uint64_t(GetParam().width) * 4 * uint64_t(GetParam().height);
  ExpectOrderlyFailure(app_, "Cannot draw a window of " + std::to_string(GetParam().width) + "x" +
                                 std::to_string(GetParam().height) + ": its buffer of " + std::to_string(size) +
                                 " B would be over 2 GiB\n");
  for (size_t i : buffer_commits(comp_->events())) EXPECT_EQ(comp_->events()[i].width, 640);
}

INSTANTIATE_TEST_SUITE_P(Viewer, HugeConfigure,
                         ::testing::Values(HugeCase{"just_over_2GiB", 65536, 8192},
                                           HugeCase{"square", 46341, 46341},
                                           HugeCase{"stride_overflows", INT32_MAX / 2, 2},
                                           HugeCase{"largest", INT32_MAX, INT32_MAX}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lftest
