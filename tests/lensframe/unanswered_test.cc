// A socket where a compositor should be that never answers: a hung
// compositor, or WAYLAND_DISPLAY naming some other program's socket. The
// viewer waits for it only as long as it says, and an interrupt ends the
// wait at once.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "viewer.h"

namespace lftest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// What lensframe(1) promises, written out here rather than taken from the code.
constexpr std::chrono::seconds kPromisedWait{10};

// A listening unix socket that reads nothing, in a private directory that
// also serves as the runtime directory. It either accepts and keeps every
// connection, or never accepts (the connection then waits in the backlog,
// which the client cannot tell apart).
class SilentSocket {
 public:
  explicit SilentSocket(bool accepts) {
    std::string tmpl = ::testing::TempDir() + "lensframe-silent-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    path_ = dir_ + "/wayland-silent";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener_, 8) != 0) return;
    ok_ = true;
    if (!accepts || pipe2(stop_, O_CLOEXEC) != 0) return;
    worker_ = std::thread([this] {
      for (;;) {
        struct pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
        int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        peers_.push_back(peer);
        accepted_ = true;
      }
    });
  }
  ~SilentSocket() {
    if (stop_[1] >= 0) close(stop_[1]);
    if (worker_.joinable()) worker_.join();
    for (int fd : peers_) close(fd);
    if (listener_ >= 0) close(listener_);
    if (stop_[0] >= 0) close(stop_[0]);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  bool ok() const { return ok_; }
  const std::string &dir() const { return dir_; }
  const std::string &path() const { return path_; }
  // A client has connected: accepted, or waiting to be.
  bool connected() {
    if (accepted_) return true;
    if (worker_.joinable()) return false;
    struct pollfd fd = {listener_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

 private:
  std::string dir_, path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> accepted_{false};
  std::thread worker_;
  std::vector<int> peers_;  // worker thread only, then the destructor
};

struct SilentCase {
  const char *name;
  bool accepts;
};
void PrintTo(const SilentCase &c, std::ostream *os) { *os << c.name; }

class SilentCompositor : public ::testing::TestWithParam<SilentCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socket_.ok()) << strerror(errno);
    started_ = Clock::now();
    app_ = testchild::spawn_process(
        {LENSFRAME_BIN},
        {{"WAYLAND_DISPLAY", socket_.path()}, {"WAYLAND_SOCKET", std::nullopt}, {"XDG_RUNTIME_DIR", socket_.dir()}});
    ASSERT_TRUE(app_.started()) << app_.err();
  }

  // Until the viewer has connected and sleeps waiting for an answer.
  bool WaitUntilWaiting() {
    return eventually([&] { return socket_.connected() && main_thread_waits(app_.pid()); }, kWait);
  }

  SilentSocket socket_{GetParam().accepts};
  Clock::time_point started_;
  testcomp::Child app_;
};

TEST_P(SilentCompositor, AnInterruptEndsTheWaitAtOnceWithStatus0) {
  ASSERT_TRUE(WaitUntilWaiting()) << app_.err();
  Clock::time_point interrupted = Clock::now();
  app_.interrupt();
  ASSERT_TRUE(app_.wait_exit(kWait)) << app_.err();
  EXPECT_LT(Clock::now() - interrupted, kAtOnce);
  EXPECT_EQ(app_.term_signal(), 0);
  EXPECT_EQ(app_.exit_status(), 0) << app_.err();
  EXPECT_THAT(app_.err(), Not(HasSubstr("compositor")));
  EXPECT_THAT(app_.out(), Not(HasSubstr("gstreamer pipeline running")));
}

TEST_P(SilentCompositor, IsGivenUpAfterTenSecondsInOneLine) {
  ASSERT_TRUE(WaitUntilWaiting()) << app_.err();
  ASSERT_TRUE(app_.wait_exit(kPromisedWait + kWait)) << app_.err();
  // The wait starts after the spawn, so it cannot have ended sooner.
  EXPECT_GE(Clock::now() - started_, kPromisedWait);
  EXPECT_EQ(app_.term_signal(), 0);
  EXPECT_EQ(app_.exit_status(), 255) << app_.err();
  EXPECT_EQ(count_lines(app_.err(), "The compositor did not answer within 10 s\n"), 1u) << app_.err();
  EXPECT_EQ(count_lines(app_.err(), "compositor"), 1u) << app_.err();
}

INSTANTIATE_TEST_SUITE_P(Viewer, SilentCompositor,
                         ::testing::Values(SilentCase{"accepts_and_reads_nothing", true},
                                           SilentCase{"never_accepts", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lftest
