// Start-up of the viewer: the placement request, the globals it needs and the
// ways start-up can fail.

#include <gmock/gmock.h>

#include "fake_shell_server.h"
#include "kiv_shell.pb.h"
#include "viewer.h"

namespace lftest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- placement request ----

struct FloatCase {
  const char *name;
  std::vector<std::string> args;
  // Whether exactly one SetAppFloat request is expected; otherwise there must be none.
  bool sends;
};
void PrintTo(const FloatCase &c, std::ostream *os) { *os << c.name; }

class FloatArgument : public ViewerTest, public ::testing::WithParamInterface<FloatCase> {};

TEST_P(FloatArgument, SendsThePlacementRequestOnlyForAnExactFirstArgument) {
  fakeshell::FakeShellServer shell;
  ASSERT_TRUE(shell.Start()) << shell.error();
  comp_ = std::make_unique<testcomp::Compositor>();
  // The request must reach the shell before the window exists.
  std::atomic<int> surfaces_at_request{-1};
  testcomp::Compositor *comp = comp_.get();
  // Runs when the request arrives and records how many surfaces the compositor has seen by then.
  // The count is atomic because it is written in the server's callback and read by the test.
  shell.OnRequest([&surfaces_at_request, comp](const fakeshell::Request &) {
    surfaces_at_request = static_cast<int>(comp->count(Kind::Surface));
  });
  std::vector<std::string> argv{LENSFRAME_BIN};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  app_ = comp_->spawn(argv);
  // A frame on screen means start-up is past the point of the request, so the list read next is
  // complete, including when it should be empty.
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();

  std::vector<fakeshell::Request> requests = shell.Requests();
  if (GetParam().sends) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "SetAppFloat");
    const auto *request = requests[0].As<kiv_shell_ipc::FloatRequest>();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->app_id(), "lensframe");
    EXPECT_EQ(request->x_pos(), 30);
    EXPECT_EQ(request->y_pos(), 400);
    // 0 proves two things: the callback ran, since the initial -1 is gone, and no surface existed
    // at that moment.
    EXPECT_EQ(surfaces_at_request.load(), 0);
  } else {
    // The streamed part is evaluated only when the check fails, so requests[0] is not touched on
    // an empty list.
    EXPECT_TRUE(requests.empty()) << requests[0].Line();
  }
  StopCleanly();
}

// Position and spelling both count: "float" after "full" sends nothing, nor do "Float" and
// "floatx", while further arguments after a leading "float" change nothing.
INSTANTIATE_TEST_SUITE_P(
    Viewer, FloatArgument,
    ::testing::Values(FloatCase{"none", {}, false}, FloatCase{"float", {"float"}, true},
                      FloatCase{"capitalised", {"Float"}, false}, FloatCase{"longer", {"floatx"}, false},
                      FloatCase{"empty", {""}, false}, FloatCase{"second", {"full", "float"}, false},
                      FloatCase{"extra_arguments", {"float", "extra", "--x=1"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ViewerTest, UnreachableShellServiceDoesNotStopStartUp) {
  // Nothing listens on the shell's port in this namespace.
  Start({}, {"float"});
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  // Printed before the first frame, but read from the pipe on a thread of our own.
  EXPECT_TRUE(app_.wait_out("gstreamer pipeline running\n", kWait)) << app_.out();
  StopCleanly();
}

// ---- globals ----

TEST_F(ViewerTest, BindsItsFourGlobalsAtVersionOne) {
  testcomp::Config cfg;
  // The compositor offers more than version 1 of these three, so a bind at version 1 is the
  // viewer's own choice and not the most it could get.
  cfg.compositor_version = 5;
  cfg.xdg_wm_base_version = 5;
  cfg.output_version = 4;
  cfg.outputs = {testcomp::OutputConfig{}};
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();

  std::map<std::string, uint32_t> versions;
  for (const Event &bind : own_binds(comp_->events())) versions[bind.interface] = bind.version;
  std::map<std::string, uint32_t> expected = {
      {"wl_compositor", 1}, {"wl_output", 1}, {"wl_shm", 1}, {"xdg_wm_base", 1}};
  // Comparing whole maps also catches an interface that is missing or one bound beyond the four.
  EXPECT_EQ(versions, expected);
  StopCleanly();
}

struct OutputCase {
  const char *name;
  std::vector<testcomp::OutputConfig> outputs;
  // The complete "Found output" lines in the order printed; empty when no such line may appear.
  std::vector<std::string> lines;
};
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

// Builds an output that differs from the default configuration only in its modes.
testcomp::OutputConfig output_with(std::vector<testcomp::OutputMode> modes) {
  testcomp::OutputConfig out;
  out.modes = std::move(modes);
  return out;
}

class OutputReport : public ViewerTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputReport, PrintsTheCurrentModeOfTheLastOutput) {
  testcomp::Config cfg;
  cfg.outputs = GetParam().outputs;
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  // Read from the pipe on a thread of our own: everything printed before the
  // frame is in once the frame's own line is.
  ASSERT_TRUE(app_.wait_out("Created shm buffer", kWait)) << app_.out();
  EXPECT_EQ(lines_with(app_.out(), "Found output"), GetParam().lines) << app_.out();
  StopCleanly();
}

// The first flag of a mode marks it as current, and that alone decides the line: in several_modes
// 1280x1024 has it and is reported, while 640x480 has only the second flag and is not. With two
// outputs there is a single line, for the current mode of the last one, and none for 1024x768.
INSTANTIATE_TEST_SUITE_P(
    Viewer, OutputReport,
    ::testing::Values(
        OutputCase{"no_output", {}, {}},
        OutputCase{"one_mode", {output_with({{1920, 1080, 60000, true, true}})},
                   {"Found output with width 1920 and height 1080"}},
        OutputCase{"several_modes",
                   {output_with({{800, 600, 60000, false, false},
                                 {1280, 1024, 60000, true, false},
                                 {640, 480, 75000, false, true}})},
                   {"Found output with width 1280 and height 1024"}},
        OutputCase{"two_outputs",
                   {output_with({{1024, 768, 60000, true, true}}),
                    output_with({{640, 480, 60000, false, false},
                                 {1920, 1200, 60000, true, true},
                                 {1280, 720, 60000, false, false}})},
                   {"Found output with width 1920 and height 1200"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ViewerTest, ReportsALaterModeChangeOfItsOutput) {
  testcomp::Config cfg;
  cfg.outputs = {output_with({{1920, 1080, 60000, true, true}})};
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  // The old mode is sent again without its current flag, so it must not produce a line of its own.
  ASSERT_TRUE(comp_->set_output_modes(0, {{1920, 1080, 60000, false, true}, {1280, 720, 60000, true, false}}));
  EXPECT_TRUE(app_.wait_out("Found output with width 1280 and height 720\n", kWait)) << app_.out();
  // One line from start-up and one from the change.
  EXPECT_EQ(lines_with(app_.out(), "Found output").size(), 2u);
  StopCleanly();
}

TEST_F(ViewerTest, ForgetsAnOutputTheCompositorRemoves) {
  testcomp::Config cfg;
  cfg.outputs = {output_with({{1024, 768, 60000, true, true}})};
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  // The first line has to be in before the output goes, so that the final list has a known start.
  ASSERT_TRUE(app_.wait_out("Found output with width 1024 and height 768\n", kWait)) << app_.out();
  ASSERT_EQ(comp_->remove_globals("wl_output"), 1u);
  // The removed output's resource still hears of a mode change: nobody listens.
  ASSERT_TRUE(comp_->set_output_modes(0, {{800, 600, 60000, true, true}}));
  comp_->add_output(output_with({{1280, 1024, 60000, true, true}}));
  EXPECT_TRUE(app_.wait_out("Found output with width 1280 and height 1024\n", kWait)) << app_.out();
  // A ping after both: everything before it has been handled.
  uint32_t serial = comp_->ping(1);
  ASSERT_TRUE(comp_->wait_for_event(Kind::Pong, kWait, 1, [&](const Event &e) { return e.serial == serial; }));
  // The exact list shows that the 800x600 change sent to the removed output printed nothing.
  EXPECT_EQ(lines_with(app_.out(), "Found output"),
            (std::vector<std::string>{"Found output with width 1024 and height 768",
                                      "Found output with width 1280 and height 1024"}));
  StopCleanly();
}

struct TwoOutputsCase {
  const char *name;
  size_t removed;  // 0: announced first, 1: announced last (the one reported)
  // The line expected from the output that stays, after its mode change.
  const char *line;
};
void PrintTo(const TwoOutputsCase &c, std::ostream *os) { *os << c.name; }

class OneOfTwoOutputs : public ViewerTest, public ::testing::WithParamInterface<TwoOutputsCase> {};

TEST_P(OneOfTwoOutputs, GoesAwayAndTheOneLeftIsReported) {
  testcomp::Config cfg;
  cfg.outputs = {output_with({{1024, 768, 60000, true, true}}), output_with({{1920, 1200, 60000, true, true}})};
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  ASSERT_TRUE(app_.wait_out("Found output with width 1920 and height 1200\n", kWait)) << app_.out();
  // The index still names the same output after the removal, so both outputs can be addressed
  // below by their original positions.
  ASSERT_TRUE(comp_->remove_output(GetParam().removed));
  // Both outputs change their mode: the removed one first, so that once the
  // line of the one left is in, the other would have been too.
  size_t left = 1 - GetParam().removed;
  ASSERT_TRUE(comp_->set_output_modes(GetParam().removed, {{800, 600, 60000, true, true}}));
  // The new size depends on which output stays, so the line tells them apart: with 1 removed, left
  // is 0 and gets 1280x720; with 0 removed, left is 1 and gets 1600x900.
  ASSERT_TRUE(comp_->set_output_modes(left, {{left ? 1600 : 1280, left ? 900 : 720, 60000, true, true}}));
  EXPECT_TRUE(app_.wait_out(std::string(GetParam().line) + "\n", kWait)) << app_.out();
  uint32_t serial = comp_->ping(1);
  ASSERT_TRUE(comp_->wait_for_event(Kind::Pong, kWait, 1, [&](const Event &e) { return e.serial == serial; }));
  // A line for 800x600 here would mean the viewer still listens to the removed output.
  EXPECT_EQ(lines_with(app_.out(), "Found output"),
            (std::vector<std::string>{"Found output with width 1920 and height 1200", GetParam().line}));
  StopCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Viewer, OneOfTwoOutputs,
    ::testing::Values(TwoOutputsCase{"reported_one_removed", 1, "Found output with width 1280 and height 720"},
                      TwoOutputsCase{"other_one_removed", 0, "Found output with width 1600 and height 900"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- pings ----

TEST_F(ViewerTest, AnswersPingsDuringStartUpAndWhileRunning) {
  testcomp::Config cfg;
  cfg.auto_configure = false;  // nothing else for the viewer to do while it starts
  Start(cfg);
  // A ping goes out on the xdg_wm_base object, so the viewer must have bound it first. The object
  // id is kept to check that the pong comes back on the same one.
  auto bound = comp_->wait_for_event(Kind::Bind, kWait, 1,
                                     [](const Event &e) { return e.interface == "xdg_wm_base"; });
  ASSERT_TRUE(bound) << app_.err();
  uint32_t wm_base = bound->object;
  uint32_t early = comp_->ping(1);
  ASSERT_NE(early, 0u);
  // Matching the serial keeps the pong to another ping from satisfying the wait.
  EXPECT_TRUE(comp_->wait_for_event(Kind::Pong, kWait, 1,
                                    [&](const Event &e) { return e.serial == early && e.object == wm_base; }));

  // Sent by hand because automatic configuring is off; the viewer draws nothing until it comes. A
  // size of 0 by 0 leaves the choice to the client.
  comp_->configure(0, 0);
  // Waiting for a second frame puts the pings below into normal running, past the first draw.
  ASSERT_TRUE(WaitForFrames(2)) << app_.err();
  for (int i = 0; i < 3; i++) {
    uint32_t serial = comp_->ping(1);
    EXPECT_TRUE(comp_->wait_for_event(Kind::Pong, kWait, 1,
                                      [&](const Event &e) { return e.serial == serial && e.object == wm_base; }))
        << "ping " << serial;
  }
  StopCleanly();
}

// ---- start-up failures ----

struct FailureCase {
  const char *name;
  // A plain function pointer, which the lambdas below convert to because they capture nothing.
  void (*setup)(testcomp::Config &);
  bool missing_socket;
  const char *message;
  size_t roundtrips;  // wl_display.sync requests made before giving up
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class StartUpFailure : public ViewerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartUpFailure, PrintsOneLineAndEndsWith255WithoutAWindow) {
  const FailureCase &c = GetParam();
  testcomp::Config cfg;
  c.setup(cfg);
  comp_ = std::make_unique<testcomp::Compositor>(cfg);
  // Makes libwayland log the client's requests to stderr, which is where the sync calls are
  // counted below.
  testcomp::Env env = {{"WAYLAND_DEBUG", "client"}};
  // libwayland uses an absolute path as it stands, without putting the runtime directory in front.
  // The compositor itself still runs, so only the name is wrong.
  if (c.missing_socket) env["WAYLAND_DISPLAY"] = comp_->runtime_dir() + "/no-such-socket";
  app_ = comp_->spawn({LENSFRAME_BIN}, env);
  ASSERT_TRUE(app_.wait_exit(kWait)) << app_.err();
  EXPECT_EQ(app_.term_signal(), 0);
  // 255 is what -1 becomes in the eight bits of an exit status; the check before it rules out
  // death by signal.
  EXPECT_EQ(app_.exit_status(), 255) << app_.err();

  std::string err = app_.err();
  EXPECT_EQ(count_lines(err, c.message), 1u) << err;
  // Each round trip makes one sync request on the display, whose object id is fixed at 1, so the
  // count shows how far start-up got.
  EXPECT_EQ(count_lines(err, "wl_display@1.sync("), c.roundtrips) << err;
  EXPECT_THAT(app_.out(), Not(HasSubstr("gstreamer pipeline running")));
  EXPECT_EQ(comp_->count(Kind::Surface), 0u);
}

// The counts follow the protocol: globals are announced during the first round trip, so a missing
// wl_shm ends start-up after 1. Formats arrive only after wl_shm is bound, which takes a second,
// and the missing xdg_wm_base and wl_compositor are also reported after 2. Without a connection
// there is no round trip at all.
INSTANTIATE_TEST_SUITE_P(
    Viewer, StartUpFailure,
    ::testing::Values(
        FailureCase{"no_connection", [](testcomp::Config &) {}, true,
                    "Failed to connect to the Wayland display: No such file or directory\n", 0},
        FailureCase{"no_shm", [](testcomp::Config &c) { c.shm = false; }, false, "No wl_shm global\n", 1},
        FailureCase{"argb_only", [](testcomp::Config &c) { c.shm_formats = {testcomp::kArgb8888}; }, false,
                    "WL_SHM_FORMAT_XRGB32 not available\n", 2},
        FailureCase{"no_formats", [](testcomp::Config &c) { c.shm_formats = {}; }, false,
                    "WL_SHM_FORMAT_XRGB32 not available\n", 2},
        FailureCase{"no_xdg_wm_base", [](testcomp::Config &c) { c.xdg_wm_base_version = 0; }, false,
                    "No xdg_wm_base global\n", 2},
        FailureCase{"no_compositor", [](testcomp::Config &c) { c.compositor_version = 0; }, false,
                    "No wl_compositor global\n", 2}),
    [](const auto &info) { return std::string(info.param.name); });

// The counterpart of argb_only: there the lone format is refused, here the lone XRGB format must
// carry the viewer to its first frame.
TEST_F(ViewerTest, XrgbAnnouncedAloneIsEnough) {
  testcomp::Config cfg;
  cfg.shm_formats = {testcomp::kXrgb8888};
  Start(cfg);
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  StopCleanly();
}

}  // namespace
}  // namespace lftest
