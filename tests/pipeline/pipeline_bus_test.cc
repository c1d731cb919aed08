// The bus sync handler and the restart step on real pipelines, in-process,
// where no window is needed: errors, foreign need-context messages, and a
// rebuild that yields no pipeline.

#include <stdlib.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "output_capture.h"
#include "pipeline.h"

namespace {

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    for (const char *name : {"ENABLE_V4L2_PATH", "DEFAULT_V4L2_DEVICE", "DEFAULT_DEVICE_WIDTH", "DEFAULT_DEVICE_HEIGHT"})
      unsetenv(name);
    pipeline_failed = false;
    still_image_chosen = false;
    pipeline_error_count = 0;
    args_ = static_cast<char **>(g_malloc0(2 * sizeof(char *)));
    args_[0] = program_;
    args_[1] = level_;
  }
  void TearDown() override {
    stop_pipeline(&context_);
    g_free(args_);
  }

  // A real pipeline with the handler installed, left in NULL.
  GstElement *install(const char *description) {
    context_.pipeline = gst_parse_launch(description, nullptr);
    EXPECT_NE(context_.pipeline, nullptr);
    attach_bus(&context_);
    return gst_bin_get_by_name(GST_BIN(context_.pipeline), "source");
  }

  static void post_error(GstElement *element, const char *text, const char *debug) {
    GError *error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, text);
    gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, debug));
    g_error_free(error);
  }

  // Messages of the given types that the handler passed on to the bus's queue
  // (the others are discarded).
  size_t queued(GstMessageType type) {
    GstBus *bus = gst_element_get_bus(context_.pipeline);
    size_t n = 0;
    while (GstMessage *message = gst_bus_pop_filtered(bus, type)) {
      n++;
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    return n;
  }

  struct bus_context context_ = {};
  char program_[16] = "lensframe";
  char level_[32] = "--gst-debug-level=2";
  int argc_ = 2;
  char **args_ = nullptr;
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
  EXPECT_EQ(pipeline_error_count, 1u);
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
  context_.pipeline = gst_parse_launch("filesrc location=/nonexistent/still-image.jpg ! fakesink", nullptr);
  OutputCapture capture;
  hook_up_pipeline(&context_);  // returns at once; the start runs on its own thread
  EXPECT_TRUE(eventually([] { return pipeline_failed.load(); }, std::chrono::seconds(10)));
  capture.finish();
  std::string err = capture.err();
  EXPECT_EQ(err.rfind("ERROR from element filesrc0: ", 0), 0u) << err;
  EXPECT_NE(err.find(" code 3\nDebugging info: "), std::string::npos) << err;  // GST_RESOURCE_ERROR_NOT_FOUND
}

TEST_F(BusTest, OtherNeedContextPassesUntouched) {
  GstElement *source = install("fakesrc name=source ! fakesink");
  gst_element_post_message(source, gst_message_new_need_context(GST_OBJECT(source), "gst.gl.GLDisplay"));
  GstBus *bus = gst_element_get_bus(context_.pipeline);
  GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_NEED_CONTEXT);
  ASSERT_NE(message, nullptr);
  const gchar *type = nullptr;
  ASSERT_TRUE(gst_message_parse_context_type(message, &type));
  EXPECT_STREQ(type, "gst.gl.GLDisplay");
  EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(source));
  gst_message_unref(message);
  gst_object_unref(bus);
  EXPECT_EQ(gst_element_get_context(source, "gst.gl.GLDisplay"), nullptr);
  EXPECT_EQ(context_.overlay, nullptr);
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
  GstElement *before = context_.pipeline;
  OutputCapture capture;
  for (int i = 0; i < 5; i++) restart_pipeline_if_failed(&context_, &argc_, &args_);
  EXPECT_EQ(context_.pipeline, before);
  EXPECT_EQ(capture.out(), "");
}

TEST_F(BusTest, MessagesOfAPipelineOnItsWayOutNoLongerCount) {
  GstElement *source = install("fakesrc name=source ! fakesink");
  GstElement *old = GST_ELEMENT(gst_object_ref(context_.pipeline));
  gst_object_unref(source);
  install("fakesrc name=source ! fakesink");  // the rebuilt pipeline's bus is the current one now
  GstElement *old_source = gst_bin_get_by_name(GST_BIN(old), "source");
  OutputCapture capture;
  std::thread([&] { post_error(old_source, "late", nullptr); }).join();
  gst_element_post_message(old_source, gst_message_new_eos(GST_OBJECT(old_source)));
  capture.finish();
  EXPECT_EQ(capture.err(), "ERROR from element source: late code 7\nDebugging info: none\n");
  EXPECT_EQ(pipeline_error_count, 0u);
  GstBus *old_bus = gst_element_get_bus(old);
  EXPECT_EQ(gst_bus_have_pending(old_bus), FALSE);  // dropped: nobody reads this queue
  gst_object_unref(old_bus);
  gst_object_unref(old_source);
  gst_object_unref(old);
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
  // Counted from before the attempt, so a slow machine's attempt does not eat the margin.
  gint64 attempted = g_get_monotonic_time();
  restart_pipeline_if_failed(&context_, &argc_, &args_);
  EXPECT_EQ(context_.pipeline, nullptr);
  EXPECT_EQ(pipeline_error_count, 2u);  // the error, then the build
  // Retried a second later, not before.
  gint64 retry = pipeline_deadline(&context_);
  EXPECT_GE(retry - attempted, G_USEC_PER_SEC * 9 / 10);
  restart_pipeline_if_failed(&context_, &argc_, &args_);
  gst_registry_add_feature(registry, camera);
  gst_object_unref(camera);
  while (g_get_monotonic_time() < retry) g_usleep(10000);
  restart_pipeline_if_failed(&context_, &argc_, &args_);
  EXPECT_NE(context_.pipeline, nullptr);
  EXPECT_TRUE(stop_pipeline(&context_));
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
  check_pipeline(&context_);
  GstBus *bus = gst_element_get_bus(context_.pipeline);
  EXPECT_EQ(gst_bus_have_pending(bus), FALSE);
  gst_object_unref(bus);
  gst_object_unref(source);
  EXPECT_FALSE(pipeline_failed);
}

TEST_F(BusTest, AWatchedSourceThatEndsIsAFailure) {
  context_.pipeline = gst_parse_launch("videotestsrc num-buffers=3 ! fakesink sync=false", nullptr);
  ASSERT_NE(context_.pipeline, nullptr);
  OutputCapture capture;
  hook_up_pipeline(&context_);
  ASSERT_NE(context_.watch, nullptr);
  EXPECT_TRUE(eventually(
      [&] {
        check_pipeline(&context_);
        return pipeline_error_count.load() == 1;
      },
      std::chrono::seconds(10)));
  // Reported once, and the watchdog has nothing more to wait for.
  for (int i = 0; i < 3; i++) check_pipeline(&context_);
  EXPECT_EQ(pipeline_error_count, 1u);
  capture.finish();
  EXPECT_EQ(capture.err(), "The video source has ended\n");
  EXPECT_TRUE(pipeline_failed);
  EXPECT_TRUE(stop_pipeline(&context_));
}

TEST_F(BusTest, StopWithoutPipelineDoesNothing) {
  stop_pipeline(&context_);
  EXPECT_EQ(context_.pipeline, nullptr);
}

}  // namespace
