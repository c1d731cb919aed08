// The viewer's loop shares its connection with a second reader, as it does
// with the video sink's display thread: a protocol error that the other
// thread reads (and handles, dispatching its own queue) must still end the
// loop at once, naming the error.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "display.h"
#include "running.h"
#include "loop.h"
#include "pipeline.h"
#include "test_compositor.h"
#include "../pipeline/output_capture.h"
#include "../pipeline/pipeline_fixture.h"
#include "../support/eventually.h"
#include "../support/promptly.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the connection on a queue of its own until the connection fails,
// the way waylandsink's display thread does.
class SinkLikeReader {
 public:
  explicit SinkLikeReader(struct wl_display *display) : display_(display) {
    queue_ = wl_display_create_queue(display_);
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~SinkLikeReader() {
    if (stop_[1] >= 0) close(stop_[1]);
    if (thread_.joinable()) thread_.join();
    if (stop_[0] >= 0) close(stop_[0]);
    wl_event_queue_destroy(queue_);
  }
  // True once this thread has seen the connection fail.
  bool failed() const { return failed_; }

 private:
  void Run() {
    for (;;) {
      while (wl_display_prepare_read_queue(display_, queue_) != 0)
        if (wl_display_dispatch_queue_pending(display_, queue_) < 0) return Fail();
      wl_display_flush(display_);
      struct pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents) {
        wl_display_cancel_read(display_);
        return;
      }
      if (wl_display_read_events(display_) < 0) return Fail();
      if (wl_display_dispatch_queue_pending(display_, queue_) < 0) return Fail();
    }
  }
  void Fail() { failed_ = true; }

  struct wl_display *display_;
  struct wl_event_queue *queue_ = nullptr;
  int stop_[2] = {-1, -1};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// libwayland logs a protocol error, then records it. This handler lets the
// line through to the loop's own and then holds the thread that logged well
// past any fixed look-again before it lets libwayland record the error.
constexpr auto kRecordedLate = 600ms;
std::atomic<bool> error_logged{false};

void log_then_record_late(const char *format, va_list args) {
  on_wayland_log(format, args);
  error_logged = true;
  std::this_thread::sleep_for(kRecordedLate);
}

bool thread_sleeps_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  in >> where;
  return where.find("poll") != std::string::npos;
}

class SharedConnection : public PipelineFixture {
 protected:
  void SetUp() override {
    setenv("WAYLAND_DISPLAY", comp_.socket_path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", comp_.runtime_dir().c_str(), 1);
    unsetenv("WAYLAND_SOCKET");
    display_ = create_display();
    ASSERT_NE(display_, nullptr);
    ASSERT_NO_FATAL_FAILURE(CreateContext());
  }
  void TearDown() override {
    reader_.reset();
    PipelineFixture::TearDown();
  }

  // Runs the loop on a thread of its own, as the viewer's main thread would;
  // the future holds its result.
  std::future<int> StartLoop(std::atomic<pid_t> *tid) {
    return std::async(std::launch::async, [this, tid] {
      *tid = static_cast<pid_t>(syscall(SYS_gettid));
      return run_loop(display_, context_, -1);
    });
  }

  void ExpectTheProtocolErrorNamed(OutputCapture &capture) {
    const std::string &err = capture.err();
    const std::string line = "The compositor ended the connection: protocol error 1 on xdg_wm_base@";
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
    EXPECT_EQ(err.find("Lost the connection"), std::string::npos) << err;
  }

  // The loop must end by itself within a moment of `start`, naming the error.
  void ExpectTheLoopEndsAtOnce(std::future<int> &loop, Clock::time_point start, OutputCapture &capture) {
    if (loop.wait_for(10s) != std::future_status::ready) {
      running = 0;  // let it go, or the future would wait for it for ever
      FAIL() << "the loop sleeps on a dead connection";
    }
    EXPECT_LT(Clock::now() - start, kAtOnce);
    EXPECT_EQ(loop.get(), -1);
    ExpectTheProtocolErrorNamed(capture);
  }

  testcomp::Compositor comp_;
  std::unique_ptr<SinkLikeReader> reader_;
};

TEST_F(SharedConnection, AnErrorTheOtherThreadHandledBeforeTheLoopRunsEndsItAtOnce) {
  reader_ = std::make_unique<SinkLikeReader>(display_->wl_display);
  ASSERT_TRUE(comp_.protocol_error(1));
  // The compositor closes the socket only once we write again: after this,
  // nothing on it will ever wake the loop.
  ASSERT_TRUE(eventually([&] { return reader_->failed(); }, 10s));

  OutputCapture capture;
  Clock::time_point start = Clock::now();
  std::atomic<pid_t> tid{0};
  std::future<int> loop = StartLoop(&tid);
  ExpectTheLoopEndsAtOnce(loop, start, capture);
}

TEST_F(SharedConnection, AnErrorThatArrivesWhileTheLoopSleepsEndsItAtOnce) {
  reader_ = std::make_unique<SinkLikeReader>(display_->wl_display);
  OutputCapture capture;
  std::atomic<pid_t> tid{0};
  std::future<int> loop = StartLoop(&tid);
  ASSERT_TRUE(eventually([&] { return tid != 0 && thread_sleeps_in_poll(tid); }, 10s));

  Clock::time_point start = Clock::now();
  ASSERT_TRUE(comp_.protocol_error(1));
  ExpectTheLoopEndsAtOnce(loop, start, capture);
}

// The loop has been woken by the line, found nothing recorded yet, and must
// go on looking until the record is there rather than sleep on a connection
// that will never say another word.
TEST_F(SharedConnection, AnErrorTheOtherThreadRecordsLateStillEndsTheLoop) {
  watch_wayland_log();
  wl_log_set_handler_client(log_then_record_late);
  reader_ = std::make_unique<SinkLikeReader>(display_->wl_display);
  ASSERT_TRUE(comp_.protocol_error(1));
  // Only the other thread reads until the loop starts: it is the one that logs.
  ASSERT_TRUE(eventually([&] { return error_logged.load(); }, 10s));
  ASSERT_EQ(wl_display_get_error(display_->wl_display), 0) << "recorded before the loop could look";

  OutputCapture capture;
  Clock::time_point start = Clock::now();
  std::atomic<pid_t> tid{0};
  std::future<int> loop = StartLoop(&tid);
  if (loop.wait_for(10s) != std::future_status::ready) {
    running = 0;
    FAIL() << "the loop stopped looking before the error was recorded";
  }
  EXPECT_LT(Clock::now() - start, kRecordedLate + kAtOnce);
  EXPECT_EQ(loop.get(), -1);
  ExpectTheProtocolErrorNamed(capture);
}

}  // namespace
