// Slot records that cannot be allocated. The test is linked with
// --wrap=calloc, so only the calls made by our own objects (the viewer's
// library among them) go through __wrap_calloc; libwayland and GLib are
// untouched.

#include <stdlib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "buffer.h"
#include "display.h"
#include "window.h"
#include "test_compositor.h"

extern "C" void *__real_calloc(size_t nmemb, size_t size);

namespace {
// Calls on this thread to let through before failing, and how many to fail.
thread_local int pass_first = 0, fail_next = 0;
}  // namespace

extern "C" void *__wrap_calloc(size_t nmemb, size_t size) {
  if (pass_first > 0) {
    pass_first--;
  } else if (fail_next > 0) {
    fail_next--;
    return nullptr;
  }
  return __real_calloc(nmemb, size);
}

namespace {

using namespace std::chrono_literals;

size_t slots(struct window *window) { return size_t(wl_list_length(&window->buffer_list)); }

class SlotAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    comp_ = std::make_unique<testcomp::Compositor>();
    setenv("WAYLAND_DISPLAY", comp_->socket_path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", comp_->runtime_dir().c_str(), 1);
    display_ = create_display();
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    pass_first = fail_next = 0;
    destroy_window(window_);
    destroy_display(display_);
  }

  std::unique_ptr<testcomp::Compositor> comp_;
  struct display *display_ = nullptr;
  struct window *window_ = nullptr;
};

TEST_F(SlotAllocation, FailedSlotsAreLeftOut) {
  pass_first = 1;  // the window record
  fail_next = 1;   // its first slot
  window_ = create_window(display_, 640, 720, "lensframe");
  ASSERT_NE(window_, nullptr);
  EXPECT_EQ(slots(window_), 1u);

  fail_next = 2;
  add_buffer_slots(window_);
  EXPECT_EQ(slots(window_), 1u);
  struct buffer *buffer;
  wl_list_for_each(buffer, &window_->buffer_list, link) {
    EXPECT_EQ(buffer->width, 640);
    EXPECT_EQ(buffer->height, 720);
    EXPECT_EQ(buffer->wl_buffer, nullptr);
  }
}

TEST_F(SlotAllocation, WindowWithoutItsFirstSlotsStillDraws) {
  pass_first = 1;
  fail_next = 2;
  window_ = create_window(display_, 640, 720, "lensframe");
  ASSERT_NE(window_, nullptr);
  EXPECT_EQ(slots(window_), 0u);

  // The first configure adds two fresh slots and draws into one of them.
  while (window_->wait_for_configure) ASSERT_GE(wl_display_dispatch(display_->wl_display), 0);
  wl_display_flush(display_->wl_display);
  EXPECT_EQ(slots(window_), 2u);
  EXPECT_TRUE(comp_->wait_for(
      [](const testcomp::Record &r) {
        for (const testcomp::Event &e : r)
          if (e.kind == testcomp::Kind::Commit && e.buffer && e.width == 640 && e.height == 720 && e.all_zero)
            return true;
        return false;
      },
      10s));
}

}  // namespace
