// The still-picture pipeline in-process, bound to a real window of the
// viewer's own code under the test compositor: pictures of any size arrive
// scaled into the window as one opaque frame, the decoder stops once the
// picture is frozen, and the picture follows a new render rectangle.

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "display.h"
#include "window.h"
#include "pipeline.h"
#include "pipeline_fixture.h"
#include "test_compositor.h"

namespace {

using namespace std::chrono_literals;
using testcomp::Event;
using testcomp::Kind;
using testcomp::Record;

// The same value is spelled out as text in the `foreground-color` of `write_picture`, so the two
// have to change together or no pixel will match.
constexpr uint32_t kColour = 0xd4702a;  // solid orange, near enough after JPEG
constexpr int kTolerance = 24;

// Writes a solid-colour JPEG of the given size with real elements.
bool write_picture(const std::string &path, int width, int height) {
  std::string description = "videotestsrc num-buffers=1 pattern=solid-color foreground-color=0xff" +
                            std::string("d4702a") + " ! video/x-raw,width=" + std::to_string(width) +
                            ",height=" + std::to_string(height) + " ! jpegenc ! filesink location=" + path;
  GstElement *writer = gst_parse_launch(description.c_str(), nullptr);
  if (!writer) return false;
  gst_element_set_state(writer, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(writer);
  // End of stream reaches the bus only after `filesink` has taken the whole picture, so waiting
  // for it means the file is complete before it is read. A null message after 20 s counts as
  // failure, just as an error does.
  GstMessage *end = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (end) gst_message_unref(end);
  gst_object_unref(bus);
  // An element has to be back in the NULL state before its last reference is dropped.
  gst_element_set_state(writer, GST_STATE_NULL);
  gst_object_unref(writer);
  return ok;
}

// Looks at the first element made by `factory`, at any depth in the bin. With no such element the
// answer stays `GST_STATE_VOID_PENDING`, so a wait for `GST_STATE_NULL` cannot pass just because
// the element is absent.
GstState state_of(GstElement *pipeline, const char *factory) {
  GstIterator *it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), factory);
  GValue item = G_VALUE_INIT;
  GstState state = GST_STATE_VOID_PENDING;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    // A zero timeout reads the state as it is now, without waiting for a change in progress.
    gst_element_get_state(GST_ELEMENT(g_value_get_object(&item)), &state, nullptr, 0);
    g_value_unset(&item);
  }
  gst_iterator_free(it);
  return state;
}

// Commits of a buffer of this size on any surface but the viewer's own.
size_t picture_commits(const Record &r, int32_t width, int32_t height, uint32_t own_surface) {
  // The viewer's own surface is left out because its buffer can have the same size as the picture,
  // as with a 640x720 picture in a 640x720 window.
  size_t n = 0;
  for (const Event &e : r)
    if (e.kind == Kind::Commit && e.buffer && e.object != own_surface && e.width == width && e.height == height) n++;
  return n;
}

// Joins the viewer's window, the pipeline under test and an in-process compositor. `SetUp` makes
// the window and notes its surface, `Play` starts a picture in it, and the tests then wait through
// `PumpUntil` and judge by the compositor's record.
class StillPictureTest : public PipelineFixture {
 protected:
  void SetUp() override {
    // Both variables are set before the window is created, so that the Wayland connection goes to
    // the test compositor and not to a desktop session.
    setenv("WAYLAND_DISPLAY", comp_.socket_path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", comp_.runtime_dir().c_str(), 1);
    gst_init(nullptr, nullptr);
    ASSERT_NO_FATAL_FAILURE(CreateWindow());
    while (context_->window->wait_for_configure) ASSERT_GE(wl_display_dispatch(display_->wl_display), 0);
    // The first surface on record is taken as the viewer's own. That holds only while no pipeline
    // exists yet, since the sink adds surfaces of its own, so this has to come before `Play`.
    for (const Event &e : comp_.events())
      if (e.kind == Kind::Surface) {
        own_surface_ = e.object;
        break;
      }
  }

  // Plays the still-picture description on a picture of this size.
  void Play(int width, int height) {
    // The name has to be `still-image.jpg`, which the description looks for in the directory it is
    // given.
    ASSERT_TRUE(write_picture(comp_.runtime_dir() + "/still-image.jpg", width, height));
    char description[1024];
    format_still_picture_description(description, sizeof description, comp_.runtime_dir().c_str(), 640, 720);
    context_->pipeline = gst_parse_launch(description, nullptr);
    ASSERT_NE(context_->pipeline, nullptr) << description;
    stop_decoding_once_frozen(context_->pipeline);
    hook_up_pipeline(context_);
  }

  // Keeps the viewer's own frame chain going while waiting.
  bool PumpUntil(const std::function<bool(const Record &)> &pred) {
    // Each turn dispatches the viewer's Wayland events on this thread, then gives the compositor
    // up to 20 ms to satisfy `pred`. A plain sleep would leave the viewer's callbacks unrun. A
    // broken connection ends the wait at once.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wl_display_roundtrip(display_->wl_display) < 0) return false;
      if (comp_.wait_for(pred, 20ms)) return true;
    }
    return false;
  }

  size_t PicturePixels() const { return comp_.compose().count(kColour, kTolerance); }

  testcomp::Compositor comp_;
  uint32_t own_surface_ = 0;
};

// The expected frame is the picture times the smallest of 1, 640/width and 720/height. For
// 800x2000 that is 720/2000 = 0.36, giving 288x720.
struct SizeCase {
  const char *name;
  int width, height;                // the picture
  int32_t shown_width, shown_height;  // the frame that reaches the compositor
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

// `WithParamInterface` adds only the parameter, as the fixture already brings in the `Test` base,
// which `TestWithParam` would add a second time.
class StillPictureSize : public StillPictureTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StillPictureSize, ArrivesAsOneOpaqueFrameScaledIntoTheWindow) {
  const SizeCase &c = GetParam();
  Play(c.width, c.height);
  ASSERT_TRUE(PumpUntil([&](const Record &r) { return picture_commits(r, c.shown_width, c.shown_height, own_surface_) > 0; }));
  for (const Event &e : comp_.events()) {
    if (e.kind == Kind::Commit && e.buffer && e.width == c.shown_width && e.height == c.shown_height &&
        e.object != own_surface_) {
      // This format has no alpha channel, so nothing behind the picture can show through.
      EXPECT_EQ(e.format, testcomp::kXrgb8888) << to_string(e);
    }
  }

  // The decoder and its source stop; the frozen frame stays.
  EXPECT_TRUE(PumpUntil([&](const Record &) {
    return state_of(context_->pipeline, "decodebin") == GST_STATE_NULL &&
           state_of(context_->pipeline, "filesrc") == GST_STATE_NULL;
  }));
  // The sink scales the frame into the window, keeping its shape.
  double scale = std::min(640.0 / c.shown_width, 720.0 / c.shown_height);
  // A 320x240 frame is enlarged by min(2, 3) = 2 to 640x480, so at least 276480 of its 307200
  // pixels must match. The spare tenth allows for blurred edges and JPEG error.
  EXPECT_GE(PicturePixels(), size_t(c.shown_width * scale * c.shown_height * scale * 0.9));
  EXPECT_EQ(picture_commits(comp_.events(), c.shown_width, c.shown_height, own_surface_), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, StillPictureSize,
    ::testing::Values(SizeCase{"window_sized", 640, 720, 640, 720},
                      SizeCase{"smaller_is_not_scaled_up", 320, 240, 320, 240},
                      SizeCase{"wide", 3200, 1800, 640, 360},
                      SizeCase{"tall", 800, 2000, 288, 720},
                      SizeCase{"huge_square", 4000, 4000, 640, 640}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StillPictureTest, TheFrozenFrameFollowsAFullscreenConfigure) {
  Play(640, 720);
  ASSERT_TRUE(PumpUntil([&](const Record &r) { return picture_commits(r, 640, 720, own_surface_) > 0; }));
  // Decoding has to be over before the resize, so that what follows shows the frozen frame alone
  // coping with the new size.
  ASSERT_TRUE(PumpUntil([&](const Record &) { return state_of(context_->pipeline, "decodebin") == GST_STATE_NULL; }));

  comp_.configure(1280, 1024, {testcomp::Fullscreen});
  // The new rectangle is set only once the window itself has committed a buffer of the fullscreen
  // size.
  ASSERT_TRUE(PumpUntil([&](const Record &r) {
    for (const Event &e : r)
      if (e.kind == Kind::Commit && e.object == own_surface_ && e.width == 1280 && e.height == 1024) return true;
    return false;
  }));
  ASSERT_NE(context_->overlay, nullptr);
  gst_video_overlay_set_render_rectangle(context_->overlay, 0, 0, 1280, 1024);
  // 640x720 fills the height: 910x1024, centred.
  EXPECT_TRUE(PumpUntil([&](const Record &r) {
    // The scale is 1024/720, about 1.422, and 640 times that is 910.2; two pixels either way allow
    // for rounding. The viewport does the enlarging, so the buffer can stay 640x720.
    for (const Event &e : r)
      if (e.kind == Kind::ViewportDestination && e.width >= 908 && e.width <= 912 && e.height == 1024) return true;
    return false;
  }));
  EXPECT_GE(PicturePixels(), size_t(910 * 1024 * 0.9));
  EXPECT_EQ(picture_commits(comp_.events(), 640, 720, own_surface_), 1u) << "no new frame was needed";
}

// The whole text is compared, so any change to the pipeline shows here. The ranges starting at 1
// let `videoscale` pick a size within the bounds, and square pixels make it keep the picture's
// shape.
TEST(StillPictureDescription, IsScaledIntoTheGivenBounds) {
  char description[1024];
  format_still_picture_description(description, sizeof description, "/pictures", 1280, 1024);
  EXPECT_EQ(std::string(description),
            "filesrc location=/pictures/still-image.jpg ! decodebin ! videoscale ! "
            "video/x-raw,width=[1,1280],height=[1,1024],pixel-aspect-ratio=1/1 ! imagefreeze ! videoconvert ! "
            "video/x-raw,format=BGRx,framerate=0/1 ! waylandsink");
}

}  // namespace
