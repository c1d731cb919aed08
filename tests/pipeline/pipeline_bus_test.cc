// The bus sync handler, the restart rule and the runners on real pipelines,
// in-process, where no window is needed: errors, foreign need-context
// messages, a rebuild that yields no pipeline, stops.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "output_capture.h"
#include "pipeline.h"
#include "pipeline_fixture.h"

namespace {

class BusTest : public PipelineFixture {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    for (const char *name : {"ENABLE_V4L2_PATH", "DEFAULT_V4L2_DEVICE", "DEFAULT_DEVICE_WIDTH", "DEFAULT_DEVICE_HEIGHT"})
      unsetenv(name);
    pipeline_failed = false;
    still_image_chosen = false;
    ASSERT_NO_FATAL_FAILURE(CreateContext());
  }

  // A real pipeline with the handler installed, left in NULL.
  GstElement *install(const char *description) {
    if (context_->pipeline) gst_object_unref(context_->pipeline);
    context_->pipeline = gst_parse_launch(description, nullptr);
    EXPECT_NE(context_->pipeline, nullptr);
    attach_bus(context_);
    return gst_bin_get_by_name(GST_BIN(context_->pipeline), "source");
  }

  static void post_error(GstElement *element, const char *text, const char *debug) {
    GError *error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, text);
    gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, debug));
    g_error_free(error);
  }

  // Messages of the given types that the handler passed on to the bus's queue
  // (the others are discarded).
  size_t queued(GstMessageType type) {
    GstBus *bus = gst_element_get_bus(context_->pipeline);
    size_t n = 0;
    while (GstMessage *message = gst_bus_pop_filtered(bus, type)) {
      n++;
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    return n;
  }

  // Every pipeline wake-up at once, as the loop would after each of them.
  void check_all() { check_pipeline(context_, kPipelineNews | kPipelineMessages | kPipelineDeadline); }
};

struct ErrorCase {
  const char *name;
  const char *debug;
  const char *expected;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class ErrorLines : public BusTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorLines, ArePrintedAndRecorded) {
  GstElement *source = install("fakesrc name=source ! fakesink");
  OutputCapture capture;
  // From a thread of its own, as streaming threads post them.
  std::thread poster([&] { post_error(source, "could not decode", GetParam().debug); });
  poster.join();
  EXPECT_EQ(capture.err(), GetParam().expected);
  EXPECT_EQ(capture.out(), "");
  EXPECT_TRUE(pipeline_failed);
  EXPECT_EQ(context_->failures, 1u);
  EXPECT_EQ(queued(GST_MESSAGE_ERROR), 0u);  // dropped, not queued
  gst_object_unref(source);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorLines,
    ::testing::Values(ErrorCase{"without_debug", nullptr,
                                "ERROR from element source: could not decode code 7\nDebugging info: none\n"},
                      ErrorCase{"with_debug", "frame 3 is short",
                                "ERROR from element source: could not decode code 7\nDebugging info: frame 3 is short\n"}),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

TEST_F(BusTest, ErrorOfARealElementSetsTheFlag) {
  context_->pipeline = gst_parse_launch("filesrc location=/nonexistent/still-image.jpg ! fakesink", nullptr);
  OutputCapture capture;
  hook_up_pipeline(context_);  // returns at once; the start runs on its own thread
  EXPECT_TRUE(eventually([] { return pipeline_failed.load(); }, std::chrono::seconds(10)));
  capture.finish();
  std::string err = capture.err();
  EXPECT_EQ(err.rfind("ERROR from element filesrc0: ", 0), 0u) << err;
  EXPECT_NE(err.find(" code 3\nDebugging info: "), std::string::npos) << err;  // GST_RESOURCE_ERROR_NOT_FOUND
}

TEST_F(BusTest, OtherNeedContextPassesUntouched) {
  GstElement *source = install("fakesrc name=source ! fakesink");
  gst_element_post_message(source, gst_message_new_need_context(GST_OBJECT(source), "gst.gl.GLDisplay"));
  GstBus *bus = gst_element_get_bus(context_->pipeline);
  GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_NEED_CONTEXT);
  ASSERT_NE(message, nullptr);
  const gchar *type = nullptr;
  ASSERT_TRUE(gst_message_parse_context_type(message, &type));
  EXPECT_STREQ(type, "gst.gl.GLDisplay");
  EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(source));
  gst_message_unref(message);
  gst_object_unref(bus);
  EXPECT_EQ(gst_element_get_context(source, "gst.gl.GLDisplay"), nullptr);
  EXPECT_EQ(context_->overlay, nullptr);
  EXPECT_FALSE(pipeline_failed);
  gst_object_unref(source);
}

TEST_F(BusTest, OtherMessagesPass) {
  GstElement *source = install("fakesrc name=source ! fakesink");
  gst_element_post_message(source, gst_message_new_application(GST_OBJECT(source), gst_structure_new_empty("ping")));
  GError *warning = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "careful");
  gst_element_post_message(source, gst_message_new_warning(GST_OBJECT(source), warning, nullptr));
  g_error_free(warning);
  EXPECT_EQ(queued(GstMessageType(GST_MESSAGE_APPLICATION | GST_MESSAGE_WARNING)), 2u);
  EXPECT_FALSE(pipeline_failed);
  gst_object_unref(source);
}

TEST_F(BusTest, NoRebuildWithoutAnError) {
  install("fakesrc name=source ! fakesink");
  GstElement *before = context_->pipeline;
  OutputCapture capture;
  for (int i = 0; i < 5; i++) check_all();
  EXPECT_EQ(context_->pipeline, before);
  EXPECT_EQ(capture.out(), "");
}

TEST_F(BusTest, MessagesOfAPipelineOnItsWayOutNoLongerCount) {
  GstElement *source = install("fakesrc name=source ! fakesink");
  GstElement *old = GST_ELEMENT(gst_object_ref(context_->pipeline));
  gst_object_unref(source);
  gst_object_unref(context_->pipeline);
  context_->pipeline = nullptr;
  install("fakesrc name=source ! fakesink");  // the rebuilt pipeline's bus is the current one now
  GstElement *old_source = gst_bin_get_by_name(GST_BIN(old), "source");
  OutputCapture capture;
  std::thread([&] { post_error(old_source, "late", nullptr); }).join();
  gst_element_post_message(old_source, gst_message_new_eos(GST_OBJECT(old_source)));
  capture.finish();
  // Its errors are those of being stopped: not even printed.
  EXPECT_EQ(capture.err(), "");
  EXPECT_EQ(context_->failures, 0u);
  GstBus *old_bus = gst_element_get_bus(old);
  EXPECT_EQ(gst_bus_have_pending(old_bus), FALSE);  // dropped: nobody reads this queue
  gst_object_unref(old_bus);
  gst_object_unref(old_source);
  gst_object_unref(old);
}

// Waits until the context's deadline timer fires, at most `timeout`; what
// the loop's poll would do.
bool deadline_passes(struct bus_context *context, std::chrono::milliseconds timeout) {
  struct pollfd fd = {context->timer_fd, POLLIN, 0};
  return poll(&fd, 1, int(timeout.count())) == 1;
}

TEST_F(BusTest, RebuildThatYieldsNothingCountsAsAFailureAndIsRetried) {
  // Camera mode with the camera source gone from this process's registry.
  GstRegistry *registry = gst_registry_get();
  GstPluginFeature *camera = gst_registry_lookup_feature(registry, "v4l2src");
  ASSERT_NE(camera, nullptr);
  gst_registry_remove_feature(registry, camera);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/video0", 1);
  GstElement *source = install("fakesrc name=source ! fakesink");
  OutputCapture capture;
  post_error(source, "gone", nullptr);
  gst_object_unref(source);
  // Counted from before the failure is taken in, so a slow machine does not eat the margin.
  gint64 failed = g_get_monotonic_time();
  check_pipeline(context_, kPipelineNews);
  GstElement *failing = context_->pipeline;
  EXPECT_EQ(context_->pipeline, failing) << "a camera is retried a second after it failed, not at once";

  // The timer wakes the loop for the retry, which yields nothing: a second failure.
  ASSERT_TRUE(deadline_passes(context_, std::chrono::seconds(5)));
  EXPECT_GE(g_get_monotonic_time() - failed, G_USEC_PER_SEC * 99 / 100);
  check_pipeline(context_, kPipelineDeadline);
  EXPECT_EQ(context_->pipeline, nullptr);
  EXPECT_EQ(context_->failures, 2u);  // the error, then the build
  gint64 retried = g_get_monotonic_time();

  gst_registry_add_feature(registry, camera);
  gst_object_unref(camera);
  ASSERT_TRUE(deadline_passes(context_, std::chrono::seconds(5)));
  EXPECT_GE(g_get_monotonic_time() - retried, G_USEC_PER_SEC * 99 / 100);
  check_pipeline(context_, kPipelineDeadline);
  EXPECT_NE(context_->pipeline, nullptr);
  capture.finish();
  std::string out = capture.out();
  size_t lines = 0;
  for (size_t at = out.find("Using pipeline: "); at != std::string::npos; at = out.find("Using pipeline: ", at + 1)) lines++;
  EXPECT_EQ(lines, 2u) << out;
  std::string err = capture.err();
  EXPECT_NE(err.find("gstreamer pipeline construction failed!\nno element \"v4l2src\"\n"), std::string::npos) << err;
}

TEST_F(BusTest, TheLoopDrainsWhatThePipelinePassesOn) {
  GstElement *source = install("fakesrc name=source ! fakesink");
  for (int i = 0; i < 200; i++)
    gst_element_post_message(source, gst_message_new_application(GST_OBJECT(source), gst_structure_new_empty("qos")));
  check_all();
  GstBus *bus = gst_element_get_bus(context_->pipeline);
  EXPECT_EQ(gst_bus_have_pending(bus), FALSE);
  gst_object_unref(bus);
  gst_object_unref(source);
  EXPECT_FALSE(pipeline_failed);
}

TEST_F(BusTest, AWatchedSourceThatEndsIsAFailure) {
  setenv("ENABLE_V4L2_PATH", "yes", 1);  // a rebuild waits a second: none happens here
  setenv("DEFAULT_V4L2_DEVICE", "/nonexistent", 1);
  context_->pipeline = gst_parse_launch("videotestsrc num-buffers=3 ! fakesink sync=false", nullptr);
  ASSERT_NE(context_->pipeline, nullptr);
  OutputCapture capture;
  hook_up_pipeline(context_);
  ASSERT_NE(context_->watch, nullptr);
  EXPECT_TRUE(eventually(
      [&] {
        check_all();
        return context_->failures.load() == 1;
      },
      std::chrono::seconds(10)));
  // Reported once, and the watchdog has nothing more to wait for.
  for (int i = 0; i < 3; i++) check_all();
  EXPECT_EQ(context_->failures, 1u);
  capture.finish();
  EXPECT_EQ(capture.err(), "The video source has ended\n");
  EXPECT_TRUE(pipeline_failed);
  EXPECT_TRUE(stop_pipeline(context_));
}

TEST_F(BusTest, StopWithoutPipelineDoesNothing) {
  EXPECT_TRUE(stop_pipeline(context_));
  EXPECT_EQ(context_->pipeline, nullptr);
}

GstState state_of(GstElement *element) {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(element, &state, nullptr, 0);
  return state;
}

// Plays the context's pipeline and runs the loop's pipeline work each time
// the deadline timer fires, until `done` holds or `timeout` passes.
bool play_until(struct bus_context *context, const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (deadline_passes(context, std::min(left, std::chrono::milliseconds(100))))
      check_pipeline(context, kPipelineDeadline);
  }
  return true;
}

// When the source's thread was first held (set there, so no stack of ours).
std::atomic<gint64> held_since{0};

// A source that keeps sending frames is never taken for a failed one, however
// long it plays; one that stops is, 5 s after its last frame.
TEST_F(BusTest, TheWatchdogCountsFromTheLastFrame) {
  setenv("ENABLE_V4L2_PATH", "yes", 1);  // a rebuild would wait a second: none happens here
  setenv("DEFAULT_V4L2_DEVICE", "/nonexistent", 1);
  context_->pipeline = gst_parse_launch("videotestsrc name=source is-live=true ! video/x-raw,framerate=30/1 ! fakesink sync=true", nullptr);
  ASSERT_NE(context_->pipeline, nullptr);
  OutputCapture capture;
  hook_up_pipeline(context_);
  ASSERT_NE(context_->watch, nullptr);
  gint64 started = g_get_monotonic_time();
  play_until(context_, [&] { return g_get_monotonic_time() - started >= kSourceTimeout + G_USEC_PER_SEC; },
             std::chrono::seconds(20));
  EXPECT_EQ(context_->failures, 0u) << capture.err();

  // The source's thread holds its next frame from now on.
  GstElement *source = gst_bin_get_by_name(GST_BIN(context_->pipeline), "source");
  GstPad *pad = gst_element_get_static_pad(source, "src");
  held_since = 0;
  gulong probe = gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
      [](GstPad *, GstPadProbeInfo *, gpointer) {
        gint64 none = 0;
        held_since.compare_exchange_strong(none, g_get_monotonic_time());
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  ASSERT_TRUE(play_until(context_, [&] { return context_->failures.load() > 0; }, std::chrono::seconds(20)));
  gint64 failed = g_get_monotonic_time();
  ASSERT_NE(held_since.load(), 0);
  // The last frame reached the sink shortly before the source's thread was held.
  EXPECT_GE(failed - held_since.load(), kSourceTimeout - G_USEC_PER_SEC / 10);
  EXPECT_EQ(context_->failures, 1u);
  capture.finish();
  EXPECT_EQ(capture.err(), "The video source has sent no frame for 5 s\n");
  gst_pad_remove_probe(pad, probe);
  gst_object_unref(pad);
  gst_object_unref(source);
}

// A pipeline that has played for longer than any start takes is stopped,
// and waited for, like any other.
TEST_F(BusTest, AStopAfterALongPlayIsWaitedFor) {
  context_->pipeline = gst_parse_launch("videotestsrc is-live=true ! fakesink sync=true", nullptr);
  ASSERT_NE(context_->pipeline, nullptr);
  GstElement *pipeline = GST_ELEMENT(gst_object_ref(context_->pipeline));
  hook_up_pipeline(context_);
  ASSERT_TRUE(eventually([&] { return state_of(pipeline) == GST_STATE_PLAYING; }, std::chrono::seconds(10)));
  gint64 started = context_->started_at;
  ASSERT_TRUE(eventually([&] { return g_get_monotonic_time() - started >= 5 * G_USEC_PER_SEC / 2; },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(stop_pipeline(context_, 10 * G_USEC_PER_SEC));
  EXPECT_EQ(state_of(pipeline), GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// A source stuck in its start where no flush reaches it (opening a pipe that
// no one writes) is given up on after the bound, and its thread still ends
// once the source is let go.
TEST_F(BusTest, AStartThatCannotBeCutShortIsLeftBehind) {
  std::string fifo = ::testing::TempDir() + "lensframe-fifo-" + std::to_string(getpid());
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  context_->pipeline = gst_parse_launch(("filesrc location=" + fifo + " ! fakesink").c_str(), nullptr);
  ASSERT_NE(context_->pipeline, nullptr);
  OutputCapture capture;
  hook_up_pipeline(context_);
  EXPECT_FALSE(stop_pipeline(context_, G_USEC_PER_SEC / 5));
  // A writer lets the source's open return; the source ends at once.
  int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  close(writer);
  EXPECT_TRUE(stop_pipeline(context_, 10 * G_USEC_PER_SEC));
  unlink(fifo.c_str());
}

// ---- the restart rule ----

struct RuleStep {
  gint64 at_ms;      // when the step happens
  unsigned failures; // the failure count then
  gint64 wait_ms;    // the wait a new failure gets (a camera's second, or none)
  bool due;          // whether a rebuild is due at that moment
};

struct RuleCase {
  const char *name;
  std::vector<RuleStep> steps;  // a step that finds a rebuild due makes it
  bool still_image;
};
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

class RestartRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RestartRule, RebuildsOnlyForANewFailure) {
  still_image_chosen = GetParam().still_image;
  struct restart_rule rule = {0, -1};
  for (const RuleStep &step : GetParam().steps) {
    gint64 now = step.at_ms * 1000;
    note_failures(&rule, step.failures, now, step.wait_ms * 1000);
    SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms with " + std::to_string(step.failures) + " failures");
    EXPECT_EQ(rebuild_due(&rule, now), step.due);
    if (rebuild_due(&rule, now)) note_rebuild(&rule, step.failures);
  }
  still_image_chosen = false;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestartRule,
    ::testing::Values(
        RuleCase{"no_failure_no_rebuild", {{0, 0, 0, false}, {60000, 0, 0, false}}, false},
        RuleCase{"a_failure_once",
                 {{0, 0, 0, false}, {10, 1, 0, true}, {20, 1, 0, false}, {3600000, 1, 0, false}},
                 false},
        RuleCase{"two_errors_in_a_row_one_rebuild", {{10, 2, 0, true}, {11, 2, 0, false}}, false},
        // A camera that plays after a failure is left alone, though the flag stays set.
        RuleCase{"camera_left_alone_once_it_plays",
                 {{5, 1, 1000, false}, {1005, 1, 1000, true}, {2005, 1, 1000, false}, {600000, 1, 1000, false}},
                 false},
        // A second from the failure, not from the first attempt, nor sooner for a second error.
        RuleCase{"camera_a_second_after_its_failure",
                 {{1, 1, 1000, false}, {500, 2, 1000, false}, {1000, 2, 1000, false}, {1001, 2, 1000, true},
                  {1002, 3, 1000, false}, {2001, 3, 1000, false}, {2002, 3, 1000, true}},
                 false},
        RuleCase{"a_late_failure_waits_its_own_second",
                 {{0, 1, 1000, false}, {1000, 1, 1000, true}, {60000, 2, 1000, false}, {60999, 2, 1000, false},
                  {61000, 2, 1000, true}},
                 false},
        RuleCase{"never_after_the_still_image", {{0, 1, 0, false}, {5000, 7, 0, false}}, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
