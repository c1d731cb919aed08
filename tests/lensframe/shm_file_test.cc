// open_shm_file: an unnamed, close-on-exec file of the asked size.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buffer.h"

// Tests open_shm_file by looking at the descriptor it returns and at what is left in the runtime
// directory. The base fixture points XDG_RUNTIME_DIR at a fresh temporary directory and puts the
// old value back afterwards, and two parameterised fixtures build on it for unusable directories
// and for sizes that cannot be had. The environment, the file size limit and the signal action
// belong to the whole process, so whatever a test changes there has to be undone before the next
// one runs.
extern char **environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ShmFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "lensframe-shm-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so dir_ can be set only after it.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char *old = getenv("XDG_RUNTIME_DIR");
    // Copied before setenv below, which may invalidate the pointer from getenv; had_ keeps an
    // unset variable apart from an empty one.
    if (old) saved_ = old;
    had_ = old != nullptr;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    rmdir(dir_.c_str());
  }
  // Skipping names that begin with a dot drops "." and ".."; a directory that cannot be opened
  // counts as 0.
  size_t FilesInDir() {
    size_t n = 0;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n;
  }

  std::string dir_, saved_;
  bool had_ = false;
};

TEST_F(ShmFile, IsUnnamedCloseOnExecAndOfTheAskedSize) {
  int fd = open_shm_file(1843200);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1843200);
  // No links left means the name is gone, while the open descriptor keeps the file alive.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(FilesInDir(), 0u);

  char target[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  // Linux still reports the former path of an unlinked file, with " (deleted)" added, hence a
  // substring match. readlink adds no terminator, so the length comes from n.
  EXPECT_THAT(std::string(target, n), HasSubstr(dir_ + "/weston-shared-"));
  close(fd);
}

TEST_F(ShmFile, IsNotInheritedByAProgramWeStart) {
  int fd = open_shm_file(4096);
  ASSERT_GE(fd, 0) << strerror(errno);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // "self" is resolved by ls, so it lists the descriptors that ls itself holds; -l prints the path
  // behind each.
  const char *argv[] = {"/bin/ls", "-l", "/proc/self/fd/", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // While this write end stays open, the read loop below would never see end of file.
  close(out[1]);
  std::string listing;
  char buf[4096];
  // Drained before waitpid, so that ls cannot block on a full pipe while we wait for it to exit.
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, got);
  close(out[0]);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
  // Keeps the next check from passing on a listing that shows no targets.
  EXPECT_THAT(listing, HasSubstr("/proc/"));  // ls saw its own descriptors
  EXPECT_THAT(listing, Not(HasSubstr("weston-shared-")));
  close(fd);
}

struct FailCase {
  const char *name;
  const char *dir;  // nullptr: unset
  int error;
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class ShmFileFailure : public ShmFile, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ShmFileFailure, ReturnsMinusOneWithErrno) {
  if (GetParam().dir)
    setenv("XDG_RUNTIME_DIR", GetParam().dir, 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  // Cleared so that a value left by an earlier call cannot pass for the expected one.
  errno = 0;
  EXPECT_EQ(open_shm_file(4096), -1);
  EXPECT_EQ(errno, GetParam().error);
}

// /dev/null exists but is no directory, so a lookup beneath it gives ENOTDIR. "." does exist, so
// its ENOENT cannot stem from a missing path.
INSTANTIATE_TEST_SUITE_P(Lensframe, ShmFileFailure,
                         ::testing::Values(FailCase{"unset", nullptr, ENOENT},
                                           FailCase{"missing", "/nonexistent-lensframe-runtime", ENOENT},
                                           FailCase{"not_a_directory", "/dev/null", ENOTDIR},
                                           // as libwayland has it: no file in / or the working directory
                                           FailCase{"empty", "", ENOENT}, FailCase{"relative", ".", ENOENT}),
                         [](const auto &info) { return std::string(info.param.name); });

// "Too large" must not depend on the file system under XDG_RUNTIME_DIR
// (tmpfs takes sizes up to 2^63 - 1 that ext4 refuses): a file size limit
// of our own makes the same size too large everywhere. A size beyond off_t
// is refused on every file system.
struct TooLargeCase {
  const char *name;
  uint64_t size;
  rlim_t limit;  // RLIM_INFINITY: none of our own
};
void PrintTo(const TooLargeCase &c, std::ostream *os) { *os << c.name; }

class ShmFileTooLarge : public ShmFile, public ::testing::WithParamInterface<TooLargeCase> {};

TEST_P(ShmFileTooLarge, FailsAndLeavesNothing) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);  // EFBIG instead of the signal
  // Only the soft limit is lowered; with the hard limit kept, the old value can be restored
  // without privilege.
  struct rlimit limited = {GetParam().limit, saved.rlim_max};
  if (GetParam().limit != RLIM_INFINITY) {
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }

  errno = 0;
  int fd = open_shm_file(GetParam().size);
  // Saved first, as the two restoring calls may overwrite errno.
  int error = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(fd, -1);
  if (fd >= 0) close(fd);
  EXPECT_NE(error, 0);
  // A file created before its size was refused must not keep its name.
  EXPECT_EQ(FilesInDir(), 0u);
}

// The first case asks for 2097152 bytes under a limit of 1048576; the second exceeds 2^63 - 1, the
// most a 64-bit off_t holds.
INSTANTIATE_TEST_SUITE_P(Lensframe, ShmFileTooLarge,
                         ::testing::Values(TooLargeCase{"over_the_file_size_limit", 2u << 20, 1u << 20},
                                           TooLargeCase{"beyond_off_t", UINT64_MAX, RLIM_INFINITY}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
