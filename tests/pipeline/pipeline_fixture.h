#pragma once

// What the in-process pipeline tests share: a bus context and, where a test
// needs one, a window of the viewer's own code on its display; after each
// test the pipeline is stopped and all of it released, the viewer's way.

#include <gtest/gtest.h>

#include "display.h"
#include "pipeline.h"
#include "window.h"

class PipelineFixture : public ::testing::Test {
 protected:
  // A loaded machine running sanitizer builds side by side may take its time.
  static constexpr gint64 kTearDownStop = 10 * G_USEC_PER_SEC;

  void CreateContext() {
    context_ = create_bus_context();
    ASSERT_NE(context_, nullptr);
  }
  // The display at WAYLAND_DISPLAY, the context and a 640x720 "lensframe"
  // window bound to it.
  void CreateWindow() {
    display_ = create_display();
    ASSERT_NE(display_, nullptr);
    ASSERT_NO_FATAL_FAILURE(CreateContext());
    context_->window = create_window(display_, 640, 720, "lensframe");
    ASSERT_NE(context_->window, nullptr);
  }

  void TearDown() override {
    if (context_) {
      EXPECT_TRUE(stop_pipeline(context_, kTearDownStop));
      if (context_->window) destroy_window(context_->window);
      destroy_bus_context(context_);
    }
    if (display_) destroy_display(display_);
  }

  struct display *display_ = nullptr;
  struct bus_context *context_ = nullptr;
};
