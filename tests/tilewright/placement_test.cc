// The placement request under a service that keeps the demo waiting: the
// demo gives up at its deadline, says which request failed and why, and
// shows its window, which it still creates only after the request.

#include <algorithm>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "shellclient/shell_client.h"
#include "stalled_service.h"
#include "../support/promptly.h"

namespace {

using namespace std::chrono_literals;
using fakeshell::Stall;
using testcomp::Kind;

// Time for the window to appear once the request has been given up.
constexpr std::chrono::milliseconds kMargin = 8s;

struct StallCase {
  const char *name;
  std::vector<std::string> args;
  const char *rpc;
  Stall stall;
  const char *first_line;
};
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class TilewrightStalledPlacement : public testing::TestWithParam<StallCase> {};

TEST_P(TilewrightStalledPlacement, GivesUpAtTheDeadlineAndShowsTheWindow) {
  const StallCase &c = GetParam();
  testcomp::Compositor comp{tw::config()};
  std::atomic<int> toplevels_at_request{-1};
  fakeshell::StalledService service(c.stall, c.rpc, [&toplevels_at_request, &comp] {
    toplevels_at_request = static_cast<int>(comp.count(Kind::XdgSurface));
  });
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  testcomp::Child app = comp.spawn(tw::command(c.args), tw::qt_env());
  ASSERT_TRUE(app.started()) << app.err();

  auto arrival = service.WaitForArrival(tw::kTimeout);
  ASSERT_TRUE(arrival) << app.err();
  auto toplevel = comp.wait_for_event(Kind::Toplevel, shellclient::kPlacementTimeout + kMargin);
  ASSERT_TRUE(toplevel) << app.err();
  EXPECT_EQ(toplevels_at_request.load(), 0);
  // Not before the deadline, which began before the call arrived: how long
  // before depends on the machine's load, so only half of it is counted.
  EXPECT_GT(toplevel->time, *arrival + shellclient::kPlacementTimeout / 2);
  ASSERT_TRUE(tw::wait_buffer_commit(comp, toplevel->client, tw::surface_of(comp.events(), *toplevel)))
      << app.err();

  ASSERT_TRUE(comp.close());
  ASSERT_TRUE(app.wait_exit(tw::kTimeout)) << app.err();
  EXPECT_EQ(app.exit_status(), 0) << "signal " << app.term_signal();
  const std::string said =
      std::string(c.first_line) + "placement request " + c.rpc + " failed: DEADLINE_EXCEEDED (4): ";
  const std::string err = app.err();
  EXPECT_EQ(err.compare(0, said.size(), said), 0) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

const char kFloatLine[] = "Setting the application as float\n";

INSTANTIATE_TEST_SUITE_P(
    Tilewright, TilewrightStalledPlacement,
    testing::Values(StallCase{"FloatHeld", {"float"}, "SetAppFloat", Stall::kHeld, kFloatLine},
                    StallCase{"FloatSlow", {"float"}, "SetAppFloat", Stall::kSlow, kFloatLine},
                    StallCase{"FloatSilent", {"float"}, "SetAppFloat", Stall::kSilent, kFloatLine},
                    StallCase{"FullHeld", {"full"}, "SetAppFullscreen", Stall::kHeld,
                              "Setting the application as fullscreen\n"},
                    StallCase{"OnOutputSilent", {"on_output", "HDMI-A-1"}, "SetAppOnOutput", Stall::kSilent,
                              "Setting application 'tilewright-client' on output 'HDMI-A-1'\n"}),
    [](const testing::TestParamInfo<StallCase> &info) { return std::string(info.param.name); });

// The bound as the README and tilewright(1) state it, not as the code has it.
constexpr std::chrono::seconds kPromisedBound{2};

TEST(TilewrightPlacement, AHeldRequestIsGivenUpAfterThePromisedTwoSeconds) {
  testcomp::Compositor comp{tw::config()};
  fakeshell::StalledService service(Stall::kHeld, "SetAppFloat");
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  auto spawned = std::chrono::steady_clock::now();
  testcomp::Child app = comp.spawn(tw::command({"float"}), tw::qt_env());
  ASSERT_TRUE(app.started()) << app.err();
  auto arrival = service.WaitForArrival(tw::kTimeout);
  ASSERT_TRUE(arrival) << app.err();
  ASSERT_TRUE(app.wait_err("placement request SetAppFloat failed: DEADLINE_EXCEEDED (4): ", kPromisedBound + tw::kTimeout))
      << app.err();
  auto given_up = std::chrono::steady_clock::now();
  // The call starts after the spawn and before it arrives; the line takes a
  // moment to be printed and read here.
  EXPECT_GE(given_up - spawned, kPromisedBound);
  EXPECT_LT(given_up - *arrival, kPromisedBound + kAtOnce);
  ASSERT_TRUE(comp.wait_for_event(Kind::Toplevel, tw::kTimeout)) << app.err();
  ASSERT_TRUE(comp.close());
  ASSERT_TRUE(app.wait_exit(tw::kTimeout)) << app.err();
}

// A server that refuses is named with its code and message, escaped.
TEST(TilewrightPlacement, ARefusalIsReportedWithItsMessage) {
  fakeshell::FakeShellServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  server.SetStatus("SetAppFullscreen", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not\nyours"));
  testcomp::Compositor comp{tw::config()};
  testcomp::Child app = comp.spawn(tw::command({"full"}), tw::qt_env());
  ASSERT_TRUE(comp.wait_for_event(Kind::Toplevel, tw::kTimeout)) << app.err();
  ASSERT_TRUE(comp.close());
  ASSERT_TRUE(app.wait_exit(tw::kTimeout)) << app.err();
  EXPECT_EQ(app.err(),
            "Setting the application as fullscreen\n"
            "placement request SetAppFullscreen failed: PERMISSION_DENIED (7): not\\nyours\n");
}

}  // namespace
