// The restart step and the loop's wake-ups in-process, on a real window of
// the viewer's own code under the test compositor: a burst of errors gives
// one rebuild, errors of the still-image pipeline give none, and each of the
// loop's wake-ups does its own job with nothing else to wake it (the
// compositor sends nothing). An error read by another reader of the
// connection is tests/lensframe/shared_reader_test.cc's.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "display.h"
#include "running.h"
#include "window.h"
#include "loop.h"
#include "output_capture.h"
#include "pipeline.h"
#include "pipeline_fixture.h"
#include "test_compositor.h"
#include "../support/eventually.h"

namespace {

using namespace std::chrono_literals;

// No configure and no frame callbacks: nothing from the compositor wakes the loop.
testcomp::Config quiet() {
  testcomp::Config config;
  config.auto_configure = false;
  config.pacing = testcomp::Pacing::None;
  return config;
}

std::atomic<pid_t> loop_thread_id{0};

// run_loop on a thread of its own, ended as an interrupt ends it.
class LoopThread {
 public:
  LoopThread(struct display *display, struct bus_context *context) {
    EXPECT_EQ(pipe2(interrupt_, O_CLOEXEC | O_NONBLOCK), 0);
    running = 1;
    thread_ = std::thread([this, display, context] {
      loop_thread_id = pid_t(syscall(SYS_gettid));
      result_ = run_loop(display, context, interrupt_[0]);
      ended_ = true;
    });
  }
  ~LoopThread() {
    stop();
    close(interrupt_[0]);
    close(interrupt_[1]);
  }
  bool ended() const { return ended_; }
  // The loop's result once it has ended.
  int stop() {
    if (thread_.joinable()) {
      running = 0;
      ssize_t written = write(interrupt_[1], "", 1);
      (void)written;
      thread_.join();
    }
    return result_;
  }

 private:
  int interrupt_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> ended_{false};
  int result_ = 0;
};

class RestartTest : public PipelineFixture {
 protected:
  explicit RestartTest(testcomp::Config config = {}) : comp_(config) {}

  void SetUp() override {
    setenv("WAYLAND_DISPLAY", comp_.socket_path().c_str(), 1);
    // No PipeWire service lives in the compositor's private runtime dir.
    setenv("XDG_RUNTIME_DIR", comp_.runtime_dir().c_str(), 1);
    for (const char *name : {"ENABLE_V4L2_PATH", "DEFAULT_V4L2_DEVICE", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"})
      unsetenv(name);
    gst_init(nullptr, nullptr);
    pipeline_failed = false;
    still_image_chosen = false;
    ASSERT_NO_FATAL_FAILURE(CreateWindow());
  }

  // A real pipeline with the handler installed, left in NULL: no watchdog,
  // no deadline, nothing of its own to wake the loop.
  void install(const char *description) {
    context_->pipeline = gst_parse_launch(description, nullptr);
    ASSERT_NE(context_->pipeline, nullptr);
    attach_bus(context_);
  }

  // Camera mode with no camera: a rebuild waits a second, and cannot play.
  static void camera_mode() {
    setenv("ENABLE_V4L2_PATH", "yes", 1);
    setenv("DEFAULT_V4L2_DEVICE", "/nonexistent", 1);
  }

  static void post_error(GstElement *pipeline, const char *name) {
    GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    ASSERT_NE(element, nullptr);
    std::thread([&] {
      GError *error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "again");
      gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, nullptr));
      g_error_free(error);
    }).join();
    gst_object_unref(element);
  }

  void check_all() { check_pipeline(context_, kPipelineNews | kPipelineMessages | kPipelineDeadline); }

  testcomp::Compositor comp_;
};

TEST_F(RestartTest, TwoErrorsInARowGiveOneRebuildAndTheStillImageNone) {
  OutputCapture capture;
  context_->pipeline = create_pipeline(&context_->source);
  ASSERT_NE(context_->pipeline, nullptr);
  hook_up_pipeline(context_);  // no service: the source fails on the way to PLAYING
  ASSERT_TRUE(eventually([&] { return context_->failures.load() == 1; }, 10s));
  post_error(context_->pipeline, "pipewiresrc0");
  EXPECT_EQ(context_->failures, 2u);

  for (int i = 0; i < 5; i++) check_all();
  EXPECT_TRUE(still_image_chosen);
  // Errors of the still-image pipeline are only reported. Here the picture is
  // missing, so on a slow machine it has already failed as it started and
  // been stopped by those looks; else an error is posted to it.
  const bool posted = context_->pipeline != nullptr;
  if (posted) post_error(context_->pipeline, "filesrc0");
  for (int i = 0; i < 5; i++) check_all();

  EXPECT_TRUE(stop_pipeline(context_));
  capture.finish();
  std::string out = capture.out(), err = capture.err();
  EXPECT_EQ(flow::lines_with(out, "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  EXPECT_EQ(flow::count_of(err, "ERROR from element pipewiresrc0: "), 2u) << err;
  EXPECT_GE(flow::count_of(err, posted ? "ERROR from element filesrc0: again code 9\nDebugging info: none\n"
                                        : "ERROR from element filesrc0: "),
            1u)
      << err;
}

TEST_F(RestartTest, TheStillPictureIsScaledIntoTheWindowAsItIsAtTheRebuild) {
  while (context_->window->wait_for_configure) ASSERT_GE(wl_display_dispatch(display_->wl_display), 0);
  comp_.configure(1280, 1024, {testcomp::Fullscreen});
  ASSERT_GE(wl_display_roundtrip(display_->wl_display), 0);
  ASSERT_EQ(context_->window->geometry.width, 1280);
  OutputCapture capture;
  install("fakesrc name=source ! fakesink");
  post_error(context_->pipeline, "source");
  check_pipeline(context_, kPipelineNews);
  EXPECT_TRUE(still_image_chosen);
  EXPECT_NE(capture.peek_out().find("Using pipeline: filesrc location=" + flow::kFixedStillDir +
                                    "/still-image.jpg ! decodebin ! videoscale ! "
                                    "video/x-raw,width=[1,1280],height=[1,1024],pixel-aspect-ratio=1/1 ! "),
            std::string::npos)
      << capture.peek_out();
}

class QuietRestartTest : public RestartTest {
 protected:
  QuietRestartTest() : RestartTest(quiet()) {}
};

// The handler's wake-up: an error, with no deadline pending and nothing from
// the compositor, is acted on at once.
TEST_F(QuietRestartTest, AnErrorWakesTheLoopForItsRebuild) {
  install("fakesrc name=source ! fakesink");
  OutputCapture capture;
  LoopThread loop(display_, context_);
  post_error(context_->pipeline, "source");
  EXPECT_TRUE(eventually([&] { return flow::count_of(capture.peek_out(), "Using pipeline: ") == 1; }, 10s))
      << capture.peek_out() << capture.peek_err();
  EXPECT_EQ(loop.stop(), 0);
  EXPECT_NE(capture.peek_out().find("Using pipeline: " + flow::kStillDescription), std::string::npos);
}

// The bus's wake-up: a watched source that ends is seen as ended when it
// ends, long before its watchdog could take it for one that sends nothing.
TEST_F(QuietRestartTest, AnEndOfStreamWakesTheLoop) {
  camera_mode();
  context_->pipeline = gst_parse_launch("videotestsrc num-buffers=3 ! fakesink sync=false", nullptr);
  ASSERT_NE(context_->pipeline, nullptr);
  OutputCapture capture;
  hook_up_pipeline(context_);
  LoopThread loop(display_, context_);
  ASSERT_TRUE(eventually([&] { return context_->failures.load() > 0; }, 15s)) << capture.peek_err();
  EXPECT_EQ(loop.stop(), 0);
  capture.finish();
  EXPECT_EQ(capture.err(), "The video source has ended\n");
}

// The timer's wake-up: a source that never sends a frame is found out at
// the watchdog's deadline, and the camera that follows it is built a
// second after that failure, with nothing else waking the loop for either.
TEST_F(QuietRestartTest, DeadlinesWakeTheLoop) {
  camera_mode();
  context_->pipeline = gst_parse_launch("appsrc is-live=true ! fakesink", nullptr);
  ASSERT_NE(context_->pipeline, nullptr);
  OutputCapture capture;
  hook_up_pipeline(context_);
  gint64 started = context_->started_at;
  LoopThread loop(display_, context_);
  ASSERT_TRUE(eventually([&] { return context_->failures.load() > 0; }, 15s)) << capture.peek_err();
  gint64 failed = g_get_monotonic_time();
  EXPECT_GE(failed - started, kSourceTimeout);
  ASSERT_TRUE(eventually([&] { return flow::count_of(capture.peek_out(), "Using pipeline: ") == 1; }, 10s))
      << capture.peek_out() << capture.peek_err();
  EXPECT_GE(g_get_monotonic_time() - failed, kCameraRetry * 9 / 10);
  EXPECT_EQ(loop.stop(), 0);
  capture.finish();
  EXPECT_EQ(capture.err().rfind("The video source sent no frame within 5 s\n", 0), 0u) << capture.err();
  EXPECT_EQ(flow::lines_with(capture.out(), "Using pipeline: "),
            std::vector<std::string>{"v4l2src device=/nonexistent ! video/x-raw,width=640,height=720 ! waylandsink"});
}

// A request the sink's thread cannot send fails the connection for every
// thread, with nothing on the socket to say so: libwayland's log is what
// wakes the loop, which then ends on the failure at once.
TEST_F(QuietRestartTest, AConnectionFailedByAnotherThreadEndsTheLoop) {
  ASSERT_GE(wl_display_roundtrip(display_->wl_display), 0);
  OutputCapture capture;
  LoopThread loop(display_, context_);
  // Until the loop sleeps: then only the failure can wake it.
  ASSERT_TRUE(eventually(
      [] {
        std::ifstream status("/proc/self/task/" + std::to_string(loop_thread_id.load()) + "/wchan");
        std::string where;
        status >> where;
        return where.find("poll") != std::string::npos;
      },
      10s));
  // An invalid descriptor cannot be marshalled: a fatal error of the connection.
  std::thread([&] {
    if (struct wl_shm_pool *pool = wl_shm_create_pool(display_->shm, -1, 4096)) wl_shm_pool_destroy(pool);
  }).join();
  bool ended = eventually([&] { return loop.ended(); }, 10s);
  EXPECT_TRUE(ended) << "the loop sleeps on a connection that has failed";
  EXPECT_EQ(loop.stop(), -1);
  capture.finish();
  EXPECT_NE(capture.err().find("Lost the connection to the compositor: Bad file descriptor\n"), std::string::npos)
      << capture.err();
}

}  // namespace
