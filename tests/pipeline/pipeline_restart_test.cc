// The restart step in-process, on a real window of the viewer's own code
// under the test compositor: a burst of errors gives one rebuild, and errors
// of the still-image pipeline give none.

#include <signal.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "lensframe.h"
#include "output_capture.h"
#include "pipeline.h"
#include "test_compositor.h"
#include "../support/eventually.h"


namespace {

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("WAYLAND_DISPLAY", comp_.socket_path().c_str(), 1);
    // No PipeWire service lives in the compositor's private runtime dir.
    setenv("XDG_RUNTIME_DIR", comp_.runtime_dir().c_str(), 1);
    for (const char *name : {"ENABLE_V4L2_PATH", "DEFAULT_V4L2_DEVICE", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"})
      unsetenv(name);
    gst_init(nullptr, nullptr);
    args_ = static_cast<char **>(g_malloc0(2 * sizeof(char *)));
    args_[0] = program_;
    args_[1] = level_;
    display_ = create_display(0, nullptr);
    ASSERT_NE(display_, nullptr);
    context_.window = create_window(display_, 640, 720, "lensframe");
    ASSERT_NE(context_.window, nullptr);
  }
  void TearDown() override {
    stop_pipeline(&context_);
    if (context_.window) destroy_window(context_.window);
    if (display_) destroy_display(display_);
    g_free(args_);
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

  testcomp::Compositor comp_;
  struct display *display_ = nullptr;
  struct bus_context context_ = {};
  char program_[16] = "lensframe";
  char level_[32] = "--gst-debug-level=2";
  int argc_ = 2;
  char **args_ = nullptr;
};

TEST_F(RestartTest, TwoErrorsInARowGiveOneRebuildAndTheStillImageNone) {
  OutputCapture capture;
  context_.pipeline = create_pipeline(&argc_, &args_);
  ASSERT_NE(context_.pipeline, nullptr);
  hook_up_pipeline(&context_);  // no service: the source fails on the way to PLAYING
  ASSERT_TRUE(eventually([] { return pipeline_error_count.load() == 1; }, std::chrono::seconds(10)));
  post_error(context_.pipeline, "pipewiresrc0");
  EXPECT_EQ(pipeline_error_count, 2u);

  for (int i = 0; i < 5; i++) restart_pipeline_if_failed(&context_, &argc_, &args_);
  EXPECT_TRUE(still_image_chosen);
  ASSERT_NE(context_.pipeline, nullptr);
  // Errors of the still-image pipeline are only reported.
  post_error(context_.pipeline, "filesrc0");
  for (int i = 0; i < 5; i++) restart_pipeline_if_failed(&context_, &argc_, &args_);

  EXPECT_TRUE(stop_pipeline(&context_));
  capture.finish();
  std::string out = capture.out(), err = capture.err();
  EXPECT_EQ(flow::lines_with(out, "Using pipeline: "),
            (std::vector<std::string>{flow::kPipeWireDescription, flow::kStillDescription}));
  EXPECT_EQ(flow::count_of(err, "ERROR from element pipewiresrc0: "), 2u) << err;
  EXPECT_GE(flow::count_of(err, "ERROR from element filesrc0: again code 9\nDebugging info: none\n"), 1u) << err;
  EXPECT_NE(args_, nullptr);
}

}  // namespace
