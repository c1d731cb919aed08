// tilewright's window under the test compositor: app id, first buffer, the
// picture stretched to whatever size the window has, and the end on close.

#include <algorithm>
#include <cstdlib>
#include <string>

#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using testcomp::Kind;

int channel_diff(uint32_t a, uint32_t b) {
  int d = 0;
  for (int shift : {0, 8, 16}) d = std::max(d, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
  return d;
}

// The embedded picture stretched to width x height, ignoring its aspect ratio.
QImage picture_scaled(int width, int height) {
  QImage picture(QStringLiteral(":/images/KIV_HMI_Blue_Background_NoCar-01.png"));
  return picture.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_RGB32);
}

// Compares the shot with the stretched picture on a grid that reaches the
// edges, at points where the picture is smooth: a scaler's filter may differ
// on the faint lines, but not on the gradient. Returns how many points were
// compared; a mismatch fails the test.
int expect_picture_fills(const testcomp::Image &shot, int width, int height) {
  EXPECT_EQ(shot.width, width);
  EXPECT_EQ(shot.height, height);
  if (shot.width != width || shot.height != height) return 0;
  const QImage want = picture_scaled(width, height);
  int compared = 0;
  const int steps = 12;
  for (int i = 0; i <= steps; ++i) {
    for (int j = 0; j <= steps; ++j) {
      const int x = 3 + (width - 7) * i / steps;
      const int y = 3 + (height - 7) * j / steps;
      int spread = 0;
      for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) spread = std::max(spread, channel_diff(want.pixel(x + dx, y + dy), want.pixel(x, y)));
      if (spread > 4) continue;
      ++compared;
      EXPECT_LE(channel_diff(shot.at(x, y), want.pixel(x, y)), 6)
          << "at " << x << "," << y << std::hex << ": shot " << shot.at(x, y) << " picture " << want.pixel(x, y);
    }
  }
  return compared;
}

class TilewrightOnScreen : public testing::Test {
 protected:
  // Starts tilewright and waits for its toplevel's first buffer.
  void Start(const std::vector<std::string> &args = {}) {
    app_ = comp_.spawn(tw::command(args), tw::qt_env());
    ASSERT_TRUE(app_.started()) << app_.err();
    auto toplevel = comp_.wait_for_event(Kind::Toplevel, tw::kTimeout);
    ASSERT_TRUE(toplevel) << app_.err();
    toplevel_ = *toplevel;
    surface_ = tw::surface_of(comp_.events(), toplevel_);
    ASSERT_NE(surface_, 0u);
    auto first = tw::wait_buffer_commit(comp_, toplevel_.client, surface_);
    ASSERT_TRUE(first) << app_.err();
    first_ = *first;
  }

  void CloseAndExpectStatus0() {
    ASSERT_TRUE(comp_.close());
    ASSERT_TRUE(app_.wait_exit(tw::kTimeout)) << app_.err();
    EXPECT_EQ(app_.exit_status(), 0) << "signal " << app_.term_signal() << "\n" << app_.err();
  }

  testcomp::Compositor comp_{tw::config()};
  testcomp::Child app_;
  testcomp::Event toplevel_, first_;
  uint32_t surface_ = 0;
};

TEST_F(TilewrightOnScreen, FramelessToplevelNamedByTheAppIdWithAn800x600FirstBuffer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto app_id = comp_.wait_for_event(Kind::SetAppId, tw::kTimeout);
  ASSERT_TRUE(app_id);
  EXPECT_EQ(app_id->text, "tilewright-client");
  EXPECT_EQ(app_id->object, toplevel_.object);
  // A decorated window would draw its frame into a larger buffer or onto
  // subsurfaces of its own.
  EXPECT_EQ(first_.width, 800);
  EXPECT_EQ(first_.height, 600);
  EXPECT_EQ(comp_.count(Kind::Subsurface), 0u);
  EXPECT_EQ(comp_.count(Kind::Toplevel), 1u);
  CloseAndExpectStatus0();
}

TEST_F(TilewrightOnScreen, ShowsThePictureSqueezedTo800x600) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const testcomp::Image shot = comp_.compose();
  EXPECT_GE(expect_picture_fills(shot, 800, 600), 40);
  if (HasFailure()) shot.save_png(testing::TempDir() + "tilewright-800x600.png");
  CloseAndExpectStatus0();
}

TEST_F(TilewrightOnScreen, PictureFollowsAConfiguredSize) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t serial = comp_.configure(1024, 400);
  ASSERT_NE(serial, 0u);
  ASSERT_TRUE(comp_.wait_for_event(Kind::AckConfigure, tw::kTimeout, 1,
                                   [&](const testcomp::Event &e) { return e.serial == serial; }));
  auto resized = comp_.wait_for_event(Kind::Commit, tw::kTimeout, 1, [&](const testcomp::Event &e) {
    return e.client == toplevel_.client && e.object == surface_ && e.buffer != 0 && e.width == 1024 &&
           e.height == 400;
  });
  ASSERT_TRUE(resized) << app_.err();
  const testcomp::Image shot = comp_.compose();
  EXPECT_GE(expect_picture_fills(shot, 1024, 400), 40);
  if (HasFailure()) shot.save_png(testing::TempDir() + "tilewright-1024x400.png");
  CloseAndExpectStatus0();
}

// A failed request changes nothing about what is shown but one line.
TEST_F(TilewrightOnScreen, FloatWithNoServerListeningStillShowsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(Start({"float"}));
  EXPECT_EQ(first_.width, 800);
  EXPECT_EQ(first_.height, 600);
  CloseAndExpectStatus0();
  // The one line that says why, and nothing else.
  const std::string err = app_.err();
  const std::string said = "Setting the application as float\nplacement request SetAppFloat failed: UNAVAILABLE (14): ";
  EXPECT_EQ(err.compare(0, said.size(), said), 0) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

}  // namespace
