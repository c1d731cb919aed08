// The placement request under a service that keeps the viewer waiting: the
// viewer gives up at its deadline, says so in one line, and shows its window.

#include <gmock/gmock.h>

#include <atomic>

#include "shellclient/shell_client.h"
#include "stalled_service.h"
#include "viewer.h"

namespace lftest {
namespace {

using ::testing::HasSubstr;
using fakeshell::Stall;

// Time for the window to appear once the request has been given up.
constexpr std::chrono::milliseconds kMargin = 8s;

class StalledPlacement : public ViewerTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledPlacement, GivesUpAtTheDeadlineAndShowsTheWindow) {
  comp_ = std::make_unique<testcomp::Compositor>();
  testcomp::Compositor *comp = comp_.get();
  std::atomic<int> surfaces_at_request{-1};
  fakeshell::StalledService service(GetParam(), "SetAppFloat", [&surfaces_at_request, comp] {
    surfaces_at_request = static_cast<int>(comp->count(Kind::Surface));
  });
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  app_ = comp_->spawn({LENSFRAME_BIN, "float"});

  auto arrival = service.WaitForArrival(kWait);
  ASSERT_TRUE(arrival) << app_.err();
  auto surface = comp_->wait_for_event(Kind::Surface, shellclient::kPlacementTimeout + kMargin);
  ASSERT_TRUE(surface) << app_.err();
  EXPECT_EQ(surfaces_at_request.load(), 0);
  // Not before the deadline, which began before the call arrived: how long
  // before depends on the machine's load, so only half of it is counted.
  EXPECT_GT(surface->time, *arrival + shellclient::kPlacementTimeout / 2);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  EXPECT_TRUE(app_.wait_err("placement request SetAppFloat failed: DEADLINE_EXCEEDED (4): ", kWait)) << app_.err();
  EXPECT_EQ(count_lines(app_.err(), "placement request"), 1u) << app_.err();
  EXPECT_TRUE(app_.wait_out("gstreamer pipeline running\n", kWait)) << app_.out();
  StopCleanly();
}

INSTANTIATE_TEST_SUITE_P(Viewer, StalledPlacement, ::testing::Values(Stall::kHeld, Stall::kSlow, Stall::kSilent),
                         [](const auto &info) { return std::string(fakeshell::to_string(info.param)); });

// The bound as the README and lensframe(1) state it, not as the code has it.
constexpr std::chrono::seconds kPromisedBound{2};

TEST_F(ViewerTest, AHeldRequestIsGivenUpAfterThePromisedTwoSeconds) {
  comp_ = std::make_unique<testcomp::Compositor>();
  fakeshell::StalledService service(Stall::kHeld, "SetAppFloat");
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  auto spawned = std::chrono::steady_clock::now();
  app_ = comp_->spawn({LENSFRAME_BIN, "float"});
  auto arrival = service.WaitForArrival(kWait);
  ASSERT_TRUE(arrival) << app_.err();
  ASSERT_TRUE(app_.wait_err("placement request SetAppFloat failed: DEADLINE_EXCEEDED (4): ", kPromisedBound + kWait))
      << app_.err();
  auto given_up = std::chrono::steady_clock::now();
  // The call starts after the spawn and before it arrives, so the line falls
  // between these two, give or take the time to print it and read it here.
  EXPECT_GE(given_up - spawned, kPromisedBound);
  EXPECT_LT(given_up - *arrival, kPromisedBound + kAtOnce);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  StopCleanly();
}

TEST_F(ViewerTest, AnUnreachableServiceIsReportedInOneLine) {
  Start({}, {"float"});  // nothing listens on the shell's port here
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  EXPECT_EQ(count_lines(app_.err(), "placement request SetAppFloat failed: UNAVAILABLE (14): "), 1u) << app_.err();
  StopCleanly();
}

TEST_F(ViewerTest, AServiceThatRefusesIsReportedWithItsMessage) {
  fakeshell::FakeShellServer shell;
  ASSERT_TRUE(shell.Start()) << shell.error();
  shell.SetStatus("SetAppFloat", grpc::Status(grpc::StatusCode::NOT_FOUND, "no window\x1b[2J yet"));
  Start({}, {"float"});
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  EXPECT_TRUE(app_.wait_err("placement request SetAppFloat failed: NOT_FOUND (5): no window\\x1b[2J yet\n", kWait))
      << app_.err();
  ASSERT_EQ(shell.Requests().size(), 1u);
  EXPECT_NE(shell.Requests()[0].deadline, std::chrono::system_clock::time_point::max());
  StopCleanly();
}

TEST_F(ViewerTest, AServiceThatAnswersInTimePrintsNoLine) {
  fakeshell::FakeShellServer shell;
  ASSERT_TRUE(shell.Start()) << shell.error();
  Start({}, {"float"});
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  EXPECT_EQ(shell.Requests().size(), 1u);
  StopCleanly();
  EXPECT_THAT(app_.err(), ::testing::Not(HasSubstr("placement request")));
}

}  // namespace
}  // namespace lftest
