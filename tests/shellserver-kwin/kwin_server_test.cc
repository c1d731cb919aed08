// shell-server-kwin on a real headless KWin, called over real gRPC on the
// fixed port (each case in a network namespace of its own), with the real
// programs. What a request did is read back from KWin itself (a script of the
// test's own); whether a window was placed before its first frame, from the
// client's own Wayland log.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "../support/toplevels.h"
#include "kiv_shell.grpc.pb.h"
#include "programs.h"
#include "service_calls.h"
#include "test_kwin.h"
#include "test_sway.h"

namespace {

using namespace std::chrono_literals;
using kiv_shell_ipc::KivShellManagerService;
using testkwin::Window;

const std::string kServer = SHELL_SERVER_KWIN;
const std::string kLensframe = LENSFRAME;
const std::string kTilewright = TILEWRIGHT;

// The code is pasted after grpc::StatusCode::, so callers write the bare name, as in
// EXPECT_CODE(status, UNAVAILABLE). A mismatch also prints the message that came with the status.
#define EXPECT_CODE(status, code) \
  EXPECT_EQ((status).error_code(), grpc::StatusCode::code) << (status).error_message()

// One line per window for failure messages; a flag shows up only when it is set.
std::string describe(const std::vector<Window> &windows) {
  std::ostringstream out;
  for (const Window &w : windows)
    out << w.app_id << " " << w.x << "," << w.y << " " << w.width << "x" << w.height << " screen " << w.screen
        << (w.fullscreen ? " full" : "") << (w.minimized ? " min" : "") << (w.active ? " active" : "") << "\n";
  return out.str();
}

// A missing file reads as "", so a check that some text is absent also holds when there is no file
// at all.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

using testservice::configures;
using testservice::StateStream;

// Runs a KWin for each test and gives it the server, client programs and calls to work with. SetUp
// starts KWin but not the server, because some tests first write a rules file, or stop KWin, and
// then call StartServer themselves.
class KwinServer : public ::testing::Test, public testservice::ServiceCalls {
 protected:
  void SetUp() override {
    std::string why;
    // GoogleTest runs TearDown after a skip too, with kwin_ still null; TearDown therefore works
    // on apps_ and server_ alone.
    if (!testkwin::Kwin::available(&why)) GTEST_SKIP() << why;
    kwin_ = std::make_unique<testkwin::Kwin>();
    ASSERT_TRUE(kwin_->start()) << kwin_->failure();
    rules_path_ = kwin_->config_dir() + "/kwinrulesrc";
  }
  // Clients are killed first, then the server is asked to end. Through StopServer, a test that
  // leaves the server running also checks that it exits with status 0 on SIGTERM.
  void TearDown() override {
    for (testchild::Child &app : apps_)
      if (app.running()) app.signal(SIGKILL);
    StopServer();
  }

  void StartServer(const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv = {kServer};
    argv.insert(argv.end(), args.begin(), args.end());
    server_ = testchild::spawn_process(argv, kwin_->env());
    // The line on stderr is the sign that the port is open. Connecting before it would race with
    // the server's start.
    ASSERT_TRUE(server_.wait_err_line("listening on", 10s)) << server_.err();
    Connect("127.0.0.1:14005");
  }
  void StopServer() {
    // Does nothing once the server has ended, so tests that stop or kill it themselves can still
    // go through TearDown.
    if (!server_.running()) return;
    server_.signal(SIGTERM);
    EXPECT_TRUE(server_.wait_exit(10s));
    EXPECT_EQ(server_.exit_status(), 0) << server_.err();
  }

  // The reference points into apps_ and holds until the next Start, since a growing vector may
  // move its elements. A test that needs two programs at once must not keep the first reference
  // across the second call.
  testchild::Child &Start(const std::vector<std::string> &argv) {
    apps_.push_back(testchild::spawn_process(argv, testservice::program_env(kwin_->env())));
    return apps_.back();
  }

  // Asks KWin, not the server, so the result is independent of what the server believes. An empty
  // app_id selects all windows. Tests take .at(0) of the result, which throws and so fails the
  // test when the window is missing.
  std::vector<Window> Windows(const std::string &app_id = "") {
    std::vector<Window> all, some;
    EXPECT_TRUE(kwin_->windows(&all)) << kwin_->failure();
    for (const Window &w : all)
      if (app_id.empty() || w.app_id == app_id) some.push_back(w);
    return some;
  }
  // Polls until exactly one window has the app id and ok, if given, accepts it; two windows with
  // the same id count as not there yet. Windows that the test opened through Toplevels have no
  // process of their own, so pump lets their client run between two looks.
  bool WaitWindow(const std::string &app_id, const std::function<bool(const Window &)> &ok = nullptr,
                  std::chrono::milliseconds timeout = 15s, Toplevels *pump = nullptr) {
    return eventually(
        [&] {
          if (pump) pump->pump();
          auto windows = Windows(app_id);
          return windows.size() == 1 && (!ok || ok(windows[0]));
        },
        timeout, 50ms);
  }

 protected:
  // Declared first and so destroyed last: the server and the client programs go before the KWin
  // they are connected to.
  std::unique_ptr<testkwin::Kwin> kwin_;
  std::string rules_path_;
  testchild::Child server_;
  std::vector<testchild::Child> apps_;
};

// ---- the programs ask before their window exists ----

struct ProgramCase {
  const char *name;
  std::vector<std::string> argv;
  // The id that the window carries, which need not be the program's name: the tilewright cases
  // look for tilewright-client.
  std::string app_id;
  // Asked twice: polled until the window is in place, then once more after the rule has left the
  // file.
  std::function<bool(const Window &)> placed;
  std::string size;  // the only size it is configured at besides 0x0; empty: its own
};
void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

class Programs : public KwinServer, public ::testing::WithParamInterface<ProgramCase> {};

// The program sends its own request, then opens its window. The final position alone would not
// show whether the window first appeared elsewhere and was moved, so the sizes in the client's
// Wayland log are checked as well.
TEST_P(Programs, LandWhereTheyAskedBeforeTheirFirstFrame) {
  const ProgramCase &c = GetParam();
  StartServer();
  testchild::Child &app = Start(c.argv);
  ASSERT_TRUE(WaitWindow(c.app_id, c.placed)) << describe(Windows()) << app.err() << server_.err();
  // A frame drawn before the placement would show as a configure at
  // another size first (0x0 leaves the size to the client).
  ASSERT_TRUE(eventually([&] { return !configures(app.err()).empty(); }, 10s)) << app.err();
  Window placed = Windows(c.app_id).at(0);
  // Without a fixed size, the size that the window settled at is the one allowed. tilewright_full
  // names 1280x1024 instead, so a first configure at a normal window's size fails the case even
  // though the window ends up fullscreen.
  std::string own = c.size.empty() ? std::to_string(placed.width) + "x" + std::to_string(placed.height) : c.size;
  for (const std::string &size : configures(app.err()))
    EXPECT_TRUE(size == "0x0" || size == own) << "configured at " << size << ", placed at " << own;
  // The rule has served and is gone; the window stays where it was put.
  EXPECT_TRUE(eventually([&] { return read_file(rules_path_).find("[shell-server-kwin-") == std::string::npos; }, 5s))
      << read_file(rules_path_);
  EXPECT_TRUE(c.placed(Windows(c.app_id).at(0))) << describe(Windows());
}

// The coordinates are the ones the programs ask for themselves, so they change with the programs.
// The test KWin has two outputs side by side: the first is 1280 wide, so a window on Virtual-1 has
// x at 1280 or more and screen 1.
INSTANTIATE_TEST_SUITE_P(
    KwinServer, Programs,
    ::testing::Values(
        ProgramCase{"lensframe_float", {kLensframe, "float"}, "lensframe",
                    [](const Window &w) { return w.x == 30 && w.y == 400 && w.width == 640 && !w.fullscreen; }, ""},
        ProgramCase{"tilewright_float", {kTilewright, "float"}, "tilewright-client",
                    [](const Window &w) { return w.x == 40 && w.y == 300 && w.width == 800 && !w.fullscreen; }, ""},
        ProgramCase{"tilewright_full", {kTilewright, "full"}, "tilewright-client",
                    [](const Window &w) { return w.fullscreen && w.width == 1280 && w.height == 1024; },
                    "1280x1024"},
        ProgramCase{"tilewright_on_output", {kTilewright, "on_output", "Virtual-1"}, "tilewright-client",
                    [](const Window &w) { return w.x >= 1280 && w.screen == 1; }, ""}),
    [](const ::testing::TestParamInfo<ProgramCase> &p) { return std::string(p.param.name); });

// ---- each request on a window that is there ----

struct RpcCase {
  const char *name;
  // Takes the fixture so that a case can make several calls in a row. A case that needs a first
  // step returns that step's status if it fails, and the test then stops there.
  std::function<grpc::Status(KwinServer &)> call;
  std::function<bool(const Window &)> done;
};
void PrintTo(const RpcCase &c, std::ostream *os) { *os << c.name; }

class ExistingWindow : public KwinServer, public ::testing::WithParamInterface<RpcCase> {};

// The window is read once, right after the answer and without polling. The case therefore also
// requires that a request is answered only when its effect can be seen in KWin.
TEST_P(ExistingWindow, EachRpcTakesEffect) {
  const RpcCase &c = GetParam();
  StartServer();
  // A real client, which takes the sizes KWin configures.
  testchild::Child &app = Start({kTilewright});
  // Waiting for the active window gives each case the same start. Without it, deactivate could
  // meet a window that KWin has not yet finished bringing up.
  ASSERT_TRUE(WaitWindow("tilewright-client", [](const Window &w) { return w.active; })) << describe(Windows()) << app.err() << server_.err();
  grpc::Status status = c.call(*this);
  ASSERT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
  // Read back from KWin itself, not from the server's answer.
  EXPECT_TRUE(c.done(Windows("tilewright-client").at(0))) << describe(Windows());
}

// Where the wanted state could be true from the start, the case first makes it false: normal goes
// fullscreen before it asks for a normal window, and activate_on_output minimizes before it
// activates.
INSTANTIATE_TEST_SUITE_P(
    KwinServer, ExistingWindow,
    ::testing::Values(
        RpcCase{"float", [](KwinServer &s) { return s.Float("tilewright-client", 30, 400); },
                [](const Window &w) { return w.x == 30 && w.y == 400; }},
        RpcCase{"position_negative", [](KwinServer &s) { return s.Position("tilewright-client", -20, 300); },
                [](const Window &w) { return w.x == -20 && w.y == 300; }},
        RpcCase{"scale",
                [](KwinServer &s) {
                  // The position is set first so that the case can tell whether scaling keeps it:
                  // the window must become 640x360 and still stand at 100,120.
                  grpc::Status st = s.Position("tilewright-client", 100, 120);
                  return st.ok() ? s.Scale("tilewright-client", 640, 360) : st;
                },
                [](const Window &w) { return w.width == 640 && w.height == 360 && w.x == 100 && w.y == 120; }},
        RpcCase{"fullscreen", [](KwinServer &s) { return s.Fullscreen("tilewright-client"); },
                [](const Window &w) { return w.fullscreen; }},
        RpcCase{"normal",
                [](KwinServer &s) {
                  grpc::Status st = s.Fullscreen("tilewright-client");
                  return st.ok() ? s.Normal("tilewright-client") : st;
                },
                [](const Window &w) { return !w.fullscreen; }},
        RpcCase{"on_output", [](KwinServer &s) { return s.OnOutput("tilewright-client", "Virtual-1"); },
                [](const Window &w) { return w.screen == 1 && w.x >= 1280; }},
        RpcCase{"deactivate", [](KwinServer &s) { return s.Deactivate("tilewright-client"); },
                [](const Window &w) { return w.minimized; }},
        RpcCase{"activate_on_output",
                [](KwinServer &s) {
                  grpc::Status st = s.Deactivate("tilewright-client");
                  return st.ok() ? s.Activate("tilewright-client", "Virtual-1") : st;
                },
                [](const Window &w) { return !w.minimized && w.active && w.screen == 1; }}),
    [](const ::testing::TestParamInfo<RpcCase> &p) { return std::string(p.param.name); });

TEST_F(KwinServer, GetOutputsListsKwinsOutputsByTheirWaylandNames) {
  StartServer();
  std::vector<std::string> names;
  ASSERT_TRUE(Outputs(&names).ok());
  // Compared as a whole list, so the order counts and a further output would fail the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Virtual-0", "Virtual-1"}));
}

// ---- bad requests ----

struct RefusalCase {
  const char *name;
  std::function<grpc::Status(KwinServer &)> call;
  grpc::StatusCode code;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusals : public KwinServer, public ::testing::WithParamInterface<RefusalCase> {};

// Each bad request is sent while a probe window stands at a known place. Besides the code, the
// test compares that window and the rules file with what they were before, so a request that is
// refused only after it has taken partial effect fails.
TEST_P(Refusals, AnswerWithACodeAndChangeNothing) {
  const RefusalCase &c = GetParam();
  StartServer();
  // Connects to the test's KWin by its own display name, not to whatever display the test itself
  // was started under.
  Toplevels mine(kwin_->env()["WAYLAND_DISPLAY"].value());
  ASSERT_TRUE(mine.ok() && mine.open("probe-app"));
  ASSERT_TRUE(WaitWindow("probe-app", nullptr, 15s, &mine));
  ASSERT_TRUE(Position("probe-app", 10, 20).ok());
  // Read after the Position call, so that whatever this valid request left in the file is part of
  // the state to compare with.
  std::string rules_before = read_file(rules_path_);
  grpc::Status status = c.call(*this);
  EXPECT_EQ(status.error_code(), c.code) << status.error_message();
  EXPECT_FALSE(status.error_message().empty());
  // Keeps the server from quoting long input back whole: the app id of 600 bytes and the output
  // name of 1 MiB would both break this limit.
  EXPECT_LT(status.error_message().size(), 300u) << status.error_message().substr(0, 300);
  Window w = Windows("probe-app").at(0);
  EXPECT_TRUE(w.x == 10 && w.y == 20 && !w.fullscreen && !w.minimized) << describe({w});
  EXPECT_EQ(read_file(rules_path_), rules_before);
}

const std::string kLong(600, 'a');

// Position on an unknown app id is NOT_FOUND, because it needs a window that exists; Float on one
// is accepted and waits for the window. The refusals of Float here are therefore about the id
// itself, either empty or with a line break in it.
INSTANTIATE_TEST_SUITE_P(
    KwinServer, Refusals,
    ::testing::Values(
        RefusalCase{"empty_app_id", [](KwinServer &s) { return s.Float("", 1, 1); }, grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"control_character", [](KwinServer &s) { return s.Float("probe-app\n[General]", 1, 1); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"app_id_too_long", [](KwinServer &s) { return s.Fullscreen(kLong); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"no_such_window", [](KwinServer &s) { return s.Position("no-such-app", 1, 1); },
                    grpc::StatusCode::NOT_FOUND},
        RefusalCase{"no_such_output", [](KwinServer &s) { return s.OnOutput("probe-app", "HDMI-A-9"); },
                    grpc::StatusCode::NOT_FOUND},
        RefusalCase{"empty_output", [](KwinServer &s) { return s.OnOutput("probe-app", ""); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"output_too_long", [](KwinServer &s) { return s.OnOutput("probe-app", std::string(1 << 20, 'a')); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"size_zero", [](KwinServer &s) { return s.Scale("probe-app", 0, 100); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"size_too_large", [](KwinServer &s) { return s.Scale("probe-app", 100, 40000); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"split", [](KwinServer &s) { return s.Split("probe-app", 0); }, grpc::StatusCode::UNIMPLEMENTED}),
    [](const ::testing::TestParamInfo<RefusalCase> &p) { return std::string(p.param.name); });

// ---- app ids are data ----

// Each id would break a script or the rules file if it were pasted into
// either; as data it names exactly the windows that have it.
TEST_F(KwinServer, HostileAppIdsMatchThemselvesOnly) {
  // The first id would minimize all windows if it ran as script, and the last would match
  // probe-app if it were read as a pattern. The fifth holds backslashes and letters, not a real
  // line break, so it must be accepted and matched as it stands.
  const std::vector<std::string> ids = {
      "a'); workspace.clientList().forEach(function(c){c.minimized=true}); ('",
      "b\"}]; print(1); [{\"",
      "c]\n",  // refused: a control character
      "d] [General]",
      "e\\x5d\\n[Evil]",
      " f ",
      "g=h,i;j$HOME",
      "probe-.*",
  };
  std::ofstream(rules_path_) << "[General]\ncount=1\nrules=user-rule\nOther=kept\n\n[user-rule]\nDescription=mine\n"
                                "wmclass=someone\nwmclassmatch=1\n";
  StartServer();
  Toplevels mine(kwin_->env()["WAYLAND_DISPLAY"].value());
  ASSERT_TRUE(mine.ok() && mine.open("probe-app"));
  ASSERT_TRUE(WaitWindow("probe-app", nullptr, 15s, &mine));
  ASSERT_TRUE(Position("probe-app", 10, 20).ok());
  int placed = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string &id = ids[i];
    // Each id gets its own x, 100 plus ten times its index: the fourth goes to 130 and the last to
    // 170. A window caught by another id's rule would stand at the wrong x. The request comes
    // before the window is opened, so it is the waiting rule that places it.
    grpc::Status status = Float(id, 100 + int(i) * 10, 500);
    // Looks for a real line break, which only the third id has. It is refused and opens no window,
    // so it is not counted in placed.
    if (id.find('\n') != std::string::npos) {
      EXPECT_CODE(status, INVALID_ARGUMENT);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(mine.open(id));
    placed++;
    int x = 100 + int(i) * 10;
    EXPECT_TRUE(WaitWindow(id, [&](const Window &w) { return w.x == x && w.y == 500; }, 15s, &mine))
        << id << "\n" << describe(Windows()) << read_file(rules_path_);
  }
  // Nothing ran in KWin but the requests, and the user's rule is as it was.
  std::vector<Window> all = Windows();
  // Seven of the eight ids open a window, and the probe makes eight in all.
  EXPECT_EQ(all.size(), size_t(placed + 1)) << describe(all);
  for (const Window &w : all) EXPECT_FALSE(w.minimized) << describe(all);
  // Had probe-.* been taken as a pattern, this window could have been moved to 170,500.
  Window probe = Windows("probe-app").at(0);
  EXPECT_TRUE(probe.x == 10 && probe.y == 20) << describe({probe});
  std::string rules = read_file(rules_path_);
  // The whole group is searched for as one string, so a changed, reordered or inserted line inside
  // it fails the test.
  EXPECT_NE(rules.find("[user-rule]\nDescription=mine\nwmclass=someone\nwmclassmatch=1\n"), std::string::npos) << rules;
  EXPECT_NE(rules.find("Other=kept\n"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("[Evil]"), std::string::npos) << rules;
}

// A rule for a window to come names its app id exactly: not another's that
// differs in case only, nor one that has it as a part.
TEST_F(KwinServer, ARuleForAWindowToComeMatchesItsAppIdExactly) {
  StartServer();
  // No window has this id yet, so the request leaves a rule that waits for one.
  ASSERT_TRUE(Float("CaseApp", 300, 250).ok());
  Toplevels mine(kwin_->env()["WAYLAND_DISPLAY"].value());
  ASSERT_TRUE(mine.ok());
  // These open while the rule is still waiting: one differs in case, one is longer and one is only
  // the beginning of the id. The rule must pass over all three and still be there for CaseApp
  // afterwards.
  for (const char *other : {"caseapp", "CaseApp2", "Case"}) {
    ASSERT_TRUE(mine.open(other));
    ASSERT_TRUE(WaitWindow(other, nullptr, 15s, &mine));
    Window w = Windows(other).at(0);
    EXPECT_FALSE(w.x == 300 && w.y == 250) << other << " was placed by CaseApp's rule";
  }
  ASSERT_TRUE(mine.open("CaseApp"));
  EXPECT_TRUE(WaitWindow("CaseApp", [](const Window &w) { return w.x == 300 && w.y == 250; }, 15s, &mine))
      << describe(Windows());
}

// ---- the user's rules file ----

TEST_F(KwinServer, KeepsTheUsersRulesAndLeavesNoneOfItsOwn) {
  const std::string users = "[$Version]\nupdate_info=kwinrules.upd:replace-placement-string-to-enum\n\n"
                            "[General]\ncount=2\nrules=1,2\n\n[1]\nDescription=first\nwmclass=one\nwmclassmatch=1\n\n"
                            "[2]\nDescription=second\nwmclass=two\nwmclassmatch=1\n";
  // What a server that was killed left behind is swept when the next starts.
  std::ofstream(rules_path_) << users << "\n[shell-server-kwin-7]\nwmclass=stale\nwmclassmatch=1\n";
  std::string with_stale = read_file(rules_path_);
  // Makes sure that the stale group really reached the file; otherwise the check after StartServer
  // would pass without anything having been swept.
  ASSERT_NE(with_stale.find("stale"), std::string::npos);
  StartServer();
  // Read without polling: the sweep must be done by the time the server says that it listens.
  EXPECT_EQ(read_file(rules_path_).find("stale"), std::string::npos) << read_file(rules_path_);
  ASSERT_TRUE(Float("lensframe", 30, 400).ok());
  std::string during = read_file(rules_path_);
  // The number after the prefix is left open, since the server chooses it. The count is the user's
  // two rules plus this one.
  EXPECT_NE(during.find("rules=1,2,shell-server-kwin-"), std::string::npos) << during;
  EXPECT_NE(during.find("count=3"), std::string::npos) << during;
  StopServer();
  std::string after = read_file(rules_path_);
  EXPECT_EQ(after.find("shell-server-kwin"), std::string::npos) << after;
  // Equal to the last byte, so the blank line that stood before the stale group must be gone too.
  EXPECT_EQ(after, users) << after;
  // Nor does it leave its script in KWin.
  EXPECT_FALSE(kwin_->script_loaded("shell-server-kwin"));
}

// System Settings locks the file as KConfig does while it writes: a lock of
// a live process is waited for and then the request refused, one whose
// process has ended is cleared.
TEST_F(KwinServer, TheRulesFileIsWrittenOnlyUnderItsLock) {
  // The zeroed buffer and the length of one less keep the name terminated even if gethostname cuts
  // it short.
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  StartServer();
  // The lock names the test's own process as its holder, which is certain to be alive while the
  // request waits.
  std::ofstream(rules_path_ + ".lock") << getpid() << "\nsystemsettings\n" << host << "\n";
  grpc::Status held = Float("locked-out", 30, 400);
  EXPECT_CODE(held, UNAVAILABLE);
  EXPECT_NE(held.error_message().find("held by process " + std::to_string(getpid())), std::string::npos)
      << held.error_message();
  // Searches for "locked" alone because the hyphen of the id is escaped in the file; the full id
  // would not be found in the pattern even if the rule had been written.
  EXPECT_EQ(read_file(rules_path_).find("locked"), std::string::npos);
  // Yields a process id whose process has ended. waitpid matters here: until the child is reaped
  // its id still exists, and the lock would look held. _exit leaves without running the test
  // program's own exit handlers.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::ofstream(rules_path_ + ".lock") << gone << "\nsystemsettings\n" << host << "\n";
  grpc::Status stale = Float("locked-out", 30, 400);
  EXPECT_TRUE(stale.ok()) << stale.error_message();
  EXPECT_NE(read_file(rules_path_).find("locked\\\\-out"), std::string::npos) << read_file(rules_path_);
  // Ours is gone once written.
  EXPECT_FALSE(std::filesystem::exists(rules_path_ + ".lock"));
}

TEST_F(KwinServer, ARuleThatNoWindowUsesIsRemovedAfterItsTime) {
  // Shortens the wait so that the rule runs out within the five seconds polled below.
  StartServer({"--rule-timeout", "1"});
  ASSERT_TRUE(Float("never-comes", 30, 400).ok());
  // Checked first, so that the rule's later absence means it was removed and not that it was
  // missing from the start.
  EXPECT_NE(read_file(rules_path_).find("wmclass=^never\\\\-comes$"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return read_file(rules_path_).find("never-comes") == std::string::npos; }, 5s))
      << read_file(rules_path_);
}

// ---- callers ----

class Callers : public KwinServer, public ::testing::WithParamInterface<bool> {};

TEST_P(Callers, OfAnotherUserAreRefused) {
  bool other = GetParam();
  if (other && getuid() != 0)
    GTEST_SKIP() << "only root can make a socket that another uid owns; run the suite as root for this case";
  StartServer();
  // An id that no account has, one past KWin's own.
  uid_t uid = other ? testsway::spare_id() + 1 : getuid();
  // The server can judge only the connection's owner, so the socket is made under the wanted uid
  // and handed to gRPC already connected. The fixture's own stub would call with the uid of the
  // test.
  int fd = testchild::tcp_socket_as(uid, 14005);
  ASSERT_GE(fd, 0);
  auto stub = KivShellManagerService::NewStub(grpc::CreateInsecureChannelFromFd("127.0.0.1:14005", fd));
  grpc::ClientContext context;
  // This call bypasses the fixture's helpers, so it sets its deadline itself; without one a server
  // that does not answer would hang the test.
  context.set_deadline(Deadline());
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id("lensframe"), request.set_x_pos(30), request.set_y_pos(400);
  kiv_shell_ipc::FloatResponse response;
  grpc::Status status = stub->SetAppFloat(&context, request, &response);
  if (other) {
    EXPECT_CODE(status, PERMISSION_DENIED);
    EXPECT_NE(status.error_message().find("uid " + std::to_string(uid)), std::string::npos) << status.error_message();
    // The refusal has to come before the request takes effect, so the app id must not appear in
    // the rules file.
    EXPECT_EQ(read_file(rules_path_).find("lensframe"), std::string::npos) << read_file(rules_path_);
  } else {
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_NE(read_file(rules_path_).find("wmclass=^lensframe$"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(KwinServer, Callers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "other_uid" : "own_uid");
                         });

// The server's D-Bus object answers KWin alone: another program of the
// session can neither take the script's requests nor report windows.
TEST_F(KwinServer, OnlyKwinsScriptIsHeardOnTheBus) {
  // Both methods are called through busctl, a process of the same user on the same bus. The user's
  // identity is thus not enough: the object must tell KWin apart from other programs of the
  // session.
  StartServer();
  testchild::Child &app = Start({kTilewright});
  ASSERT_TRUE(WaitWindow("tilewright-client")) << app.err();
  for (const std::vector<std::string> &call :
       {std::vector<std::string>{"Report", "ss", "intruder", R"({"ev":"hello","wins":[],"screens":[]})"},
        std::vector<std::string>{"Next", "s", "intruder"}}) {
    // Service name, object path and interface, as busctl call expects them; the method, its
    // signature and its arguments follow from the list above.
    std::vector<std::string> args = {"call", "org.kiv.ShellServerKwin", "/org/kiv/ShellServerKwin",
                                     "org.kiv.ShellServerKwin"};
    args.insert(args.end(), call.begin(), call.end());
    testchild::Result r = kwin_->busctl(args, 5s);
    EXPECT_NE(r.status, 0) << call[0] << ": " << r.out;
    EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
  }
  // The forged report claimed that there are no windows. A Position that still finds the window
  // and moves it shows that the report was not taken and that KWin's own script is still heard.
  grpc::Status status = Position("tilewright-client", 70, 80);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(WaitWindow("tilewright-client", [](const Window &w) { return w.x == 70 && w.y == 80; }));
}

// ---- the state stream ----

TEST_F(KwinServer, TheStreamFollowsAWindowFromFirstToClose) {
  StartServer();
  StateStream stream(stub_.get());
  // A window there from before the stream shows in its first states.
  testchild::Child &app = Start({kLensframe});
  ASSERT_TRUE(stream.wait_for({{1, "lensframe"}, {4, "lensframe"}}, 15s)) << stream.text();
  ASSERT_TRUE(Fullscreen("lensframe").ok());
  ASSERT_TRUE(Deactivate("lensframe").ok());
  // SIGKILL gives the client no chance to close its window, so the last state must come from KWin
  // noticing that the client is gone.
  app.signal(SIGKILL);
  EXPECT_TRUE(stream.wait_for({{1, "lensframe"}, {3, "lensframe"}, {6, "lensframe"}, {0, "lensframe"}}, 15s))
      << stream.text();
}

// ---- KWin and the server come and go ----

TEST_F(KwinServer, KwinRestartedAnswersUnavailableThenServesTheNewKwin) {
  StartServer();
  // Asked for while no such window exists, so the rule stays in the file while KWin is stopped and
  // started again.
  ASSERT_TRUE(Float("lensframe", 30, 400).ok());
  StateStream stream(stub_.get());
  ASSERT_TRUE(stream.wait_for({}, 1s));
  ASSERT_TRUE(kwin_->stop());
  // A stream that is already open must end with an error when KWin goes, not stay silent until its
  // reader gives up.
  EXPECT_CODE(stream.end(10s), UNAVAILABLE);
  auto start = std::chrono::steady_clock::now();
  grpc::Status gone = Float("lensframe", 30, 400);
  EXPECT_CODE(gone, UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "not at once";
  ASSERT_TRUE(kwin_->start()) << kwin_->failure();
  // The server loads its script into the new KWin, which still holds the rule.
  EXPECT_TRUE(eventually([&] { return kwin_->script_loaded("shell-server-kwin"); }, 10s)) << server_.err();
  // Started without an argument, so the program is not told to ask for a place itself: 30,400 can
  // come only from the rule made before the restart.
  testchild::Child &app = Start({kLensframe});
  EXPECT_TRUE(WaitWindow("lensframe", [](const Window &w) { return w.x == 30 && w.y == 400; })) << describe(Windows());
  // The rule shows only that KWin read the file. This call needs the script in the new KWin, so it
  // tests that the server is connected to it again.
  grpc::Status moved = Position("lensframe", 200, 100);
  EXPECT_TRUE(moved.ok()) << moved.error_message() << server_.err() << app.err();
  EXPECT_TRUE(WaitWindow("lensframe", [](const Window &w) { return w.x == 200 && w.y == 100; }));
}

TEST_F(KwinServer, AServerKilledAndStartedAgainTakesOverItsScript) {
  StartServer();
  ASSERT_TRUE(Float("lensframe", 30, 400).ok());
  // SIGKILL skips the server's own cleanup, which is what leaves the rule and the script behind.
  server_.signal(SIGKILL);
  // The old process must have ended before the next starts, as both listen on the same port.
  ASSERT_TRUE(server_.wait_exit(10s));
  // Its rule and its script are still there; the next run sweeps the one
  // and loads the other afresh.
  ASSERT_NE(read_file(rules_path_).find("wmclass=^lensframe$"), std::string::npos);
  StartServer();
  EXPECT_EQ(read_file(rules_path_).find("wmclass=^lensframe$"), std::string::npos) << read_file(rules_path_);
  testchild::Child &app = Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe")) << app.err();
  // With the old rule swept, the window opens unplaced. Moving it shows that the new server is
  // served by the script it loaded and not blocked by the one left in KWin.
  grpc::Status status = Position("lensframe", 300, 200);
  EXPECT_TRUE(status.ok()) << status.error_message() << server_.err();
  EXPECT_TRUE(WaitWindow("lensframe", [](const Window &w) { return w.x == 300 && w.y == 200; }));
}

TEST_F(KwinServer, WithoutKwinEveryCallAnswersUnavailableAtOnce) {
  // StartServer still has to succeed after this: the server must open its port without KWin and
  // answer from there.
  ASSERT_TRUE(kwin_->stop());
  StartServer();
  auto start = std::chrono::steady_clock::now();
  EXPECT_CODE(Float("lensframe", 30, 400), UNAVAILABLE);
  std::vector<std::string> names;
  EXPECT_CODE(Outputs(&names), UNAVAILABLE);
  StateStream stream(stub_.get());
  EXPECT_CODE(stream.end(5s), UNAVAILABLE);
  // One limit for all three calls together, so none of them may wait out a long deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(KwinServer, ASecondServerEndsWithStatusOneAndLeavesTheFirstsRules) {
  StartServer();
  ASSERT_TRUE(Float("lensframe", 30, 400).ok());
  // run returns when the program has ended, so the second server must give up by itself within ten
  // seconds.
  testchild::Result second = testchild::run({kServer}, kwin_->env(), 10s);
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:14005"), std::string::npos) << second.err;
  // Another address, the same session: the bus name is taken.
  testchild::Result elsewhere = testchild::run({kServer, "--listen", "127.0.0.1:0"}, kwin_->env(), 10s);
  // Port 0 lets the system pick a free port, which takes the port clash away and leaves the
  // session's bus name as the only obstacle.
  EXPECT_EQ(elsewhere.status, 1) << elsewhere.err;
  EXPECT_NE(elsewhere.err.find("another shell-server-kwin serves this session"), std::string::npos) << elsewhere.err;
  // A server sweeps leftover rules when it starts. The second one must give up before that step,
  // or it would remove the rule of the first, which is still in use.
  EXPECT_NE(read_file(rules_path_).find("wmclass=^lensframe$"), std::string::npos) << read_file(rules_path_);
  EXPECT_TRUE(kwin_->script_loaded("shell-server-kwin"));
  // The first serves on.
  std::vector<std::string> names;
  EXPECT_TRUE(Outputs(&names).ok());
}

// The parameter is the signal to send; SIGINT and SIGTERM must lead to the same orderly end.
class StopSignal : public KwinServer, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsTheServerInOrder) {
  StartServer();
  // Leaves a rule that is still waiting for its window, so that the stop has something to remove.
  ASSERT_TRUE(Float("never-comes", 30, 400).ok());
  // Held open across the signal: the server must end the stream itself and not wait for its client
  // to leave.
  StateStream stream(stub_.get());
  // Waits until the script is loaded; otherwise the check at the end could pass because it had not
  // been loaded yet.
  ASSERT_TRUE(eventually([&] { return kwin_->script_loaded("shell-server-kwin"); }, 5s));
  server_.signal(GetParam());
  ASSERT_TRUE(server_.wait_exit(10s));
  EXPECT_EQ(server_.exit_status(), 0) << server_.err();
  EXPECT_CODE(stream.end(5s), UNAVAILABLE);
  EXPECT_EQ(read_file(rules_path_).find("never"), std::string::npos) << read_file(rules_path_);
  EXPECT_FALSE(kwin_->script_loaded("shell-server-kwin"));
}

INSTANTIATE_TEST_SUITE_P(KwinServer, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == SIGINT ? "sigint" : "sigterm");
                         });

// ---- the command line ----

struct CommandLineCase {
  const char *name;
  std::vector<std::string> args;
  // Three outcomes are told apart: 0 for help, 2 for a command line that is wrong, and 1 for a
  // correct one whose server cannot start.
  int status;
  // Looked for in stdout and stderr joined together, so a case does not say which of the two
  // carries the text.
  std::string says;
};
void PrintTo(const CommandLineCase &c, std::ostream *os) { *os << c.name; }

// Derives from the plain GoogleTest class, not from KwinServer, so these cases also run where KWin
// is not available and the others are skipped.
class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, ExitsWithItsStatus) {
  const CommandLineCase &c = GetParam();
  std::vector<std::string> argv = {kServer};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // Its own directories, so that nothing of the user's is read or written.
  const char *base = getenv("TEST_TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/kwin-cli-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir.data()));
  // The bus address names a socket that does not exist in the new directory, so a server that gets
  // past its arguments finds no session bus and ends.
  testchild::Result r = testchild::run(
      argv, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}, {"XDG_RUNTIME_DIR", dir}, {"XDG_CONFIG_HOME", dir}},
      10s);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
}

// bad_port uses 70000 because a TCP port ends at 65535. no_session_bus is the case with a valid
// command line that goes on to start; its port 0 keeps it from clashing with a server already on
// the fixed port.
INSTANTIATE_TEST_SUITE_P(
    KwinServer, CommandLine,
    ::testing::Values(CommandLineCase{"help", {"--help"}, 0, "Usage: shell-server-kwin"},
                      CommandLineCase{"unknown_option", {"--frobnicate"}, 2, "unknown option '--frobnicate'"},
                      CommandLineCase{"missing_value", {"--listen"}, 2, "needs a value"},
                      CommandLineCase{"operand", {"extra"}, 2, "unexpected argument 'extra'"},
                      CommandLineCase{"bad_port", {"--listen", "127.0.0.1:70000"}, 2, "--listen"},
                      CommandLineCase{"unix_socket", {"--listen", "unix:/tmp/x"}, 2, "only a TCP address"},
                      CommandLineCase{"bad_rule_timeout", {"--rule-timeout", "0"}, 2, "--rule-timeout"},
                      CommandLineCase{"no_session_bus", {"--listen", "127.0.0.1:0"}, 1, "session bus"}),
    [](const ::testing::TestParamInfo<CommandLineCase> &p) { return std::string(p.param.name); });

}  // namespace
