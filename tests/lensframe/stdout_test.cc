// A reader of the viewer's standard output that goes away (lensframe | head,
// a log pipe that dies): the lines that cannot be written are lost, the
// viewer is not.

#include <gmock/gmock.h>

#include "viewer.h"

namespace lftest {
namespace {

TEST_F(ViewerTest, OutlivesTheReaderOfItsStandardOutput) {
  testcomp::Config cfg;
  cfg.outputs = {testcomp::OutputConfig{}};
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  ASSERT_TRUE(app_.wait_out("Created shm buffer with width 640, height 720\n", kWait)) << app_.out();
  app_.close_out();

  // Each of these makes the viewer print a line, into a pipe nobody reads.
  ASSERT_TRUE(comp_->set_output_modes(0, {{1280, 720, 60000, true, true}}));
  std::optional<size_t> resized = ConfigureAndDraw(800, 600);
  ASSERT_TRUE(resized) << app_.err();
  EXPECT_EQ(comp_->events()[*resized].width, 800);
  // Answered after both lines were written: still there, still drawing.
  uint32_t serial = comp_->ping(1);
  EXPECT_TRUE(comp_->wait_for_event(Kind::Pong, kWait, 1, [&](const Event &e) { return e.serial == serial; }))
      << "signal " << app_.term_signal();
  size_t frames = buffer_commits(comp_->events()).size();
  EXPECT_TRUE(WaitForFrames(frames + 2)) << app_.err();
  StopCleanly();
}

}  // namespace
}  // namespace lftest
