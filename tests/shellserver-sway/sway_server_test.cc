// shell-server-sway on a real headless sway, called over real gRPC on the fixed
// port (each case in a network namespace of its own), with the real programs.
// What a request did is read back from sway's own tree; whether a window was
// placed before its first frame, from the client's own Wayland log.

#include <signal.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "../support/promptly.h"
#include "kiv_shell.grpc.pb.h"
#include "../support/toplevels.h"
#include "programs.h"
#include "service_calls.h"
#include "test_sway.h"

namespace {

using namespace std::chrono_literals;
using kiv_shell_ipc::KivShellManagerService;

const std::string kServer = SHELL_SERVER_SWAY;
const std::string kLensframe = LENSFRAME;
const std::string kTilewright = TILEWRIGHT;
const std::string kShellctl = SHELLCTL;

using testservice::configures;
using testservice::StateStream;
using testsway::describe;
using Win = testsway::Window;

class SwayServer : public ::testing::Test, public testservice::ServiceCalls {
 protected:
  void SetUp() override {
    // The server finds the caller of a request for a window to come among
    // the processes whose descriptors it may read, which a process with more
    // capabilities than the server's hides. As an ordinary user this one holds
    // every capability of the user namespace it made for its network, which
    // no program started as usual has: drop them.
    if (getuid() != 0) {
      __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct none[2] = {};
      ASSERT_EQ(syscall(SYS_capset, &header, none), 0) << strerror(errno);
    }
    testsway::Options opts;
    opts.config = "output HEADLESS-1 position 0 0\n";
    sway_ = std::make_unique<testsway::Sway>(opts);
    ASSERT_TRUE(sway_->start()) << sway_->failure();
    AddSecondOutput();
    StartServer(sway_->env());
  }
  void TearDown() override {
    for (testchild::Child &app : apps_)
      if (app.running()) app.signal(SIGKILL);
    if (server_.running()) {
      server_.signal(SIGTERM);
      EXPECT_TRUE(server_.wait_exit(10s));
      EXPECT_EQ(server_.exit_status(), 0) << server_.err();
    }
  }

  void AddSecondOutput() {
    ASSERT_EQ(sway_->swaymsg({"create_output"}).status, 0);
    testchild::Result r = sway_->swaymsg({"output HEADLESS-2 resolution 800x600 position 1280 0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  void StartServer(const testchild::Env &env, const std::string &listen = "",
                   const std::string &target = "127.0.0.1:14005", const std::vector<std::string> &more = {}) {
    std::vector<std::string> argv = {kServer};
    if (!listen.empty()) argv.insert(argv.end(), {"--listen", listen});
    argv.insert(argv.end(), more.begin(), more.end());
    server_ = testchild::spawn_process(argv, env);
    ASSERT_TRUE(server_.wait_err_line("listening on", 10s)) << server_.err();
    Connect(target);
  }

  // The programs, as a user starts them on this desktop, with their Wayland log.
  testchild::Child &Start(std::vector<std::string> argv) {
    apps_.push_back(testchild::spawn_process(argv, testservice::program_env(sway_->env())));
    return apps_.back();
  }

 public:
  std::vector<Win> Windows(const std::string &app_id = "") {
    std::vector<Win> all, some;
    std::string why;
    EXPECT_TRUE(sway_->windows(&all, &why)) << why;
    for (const Win &w : all)
      if (app_id.empty() || w.app_id == app_id) some.push_back(w);
    return some;
  }
  // Until app_id has n windows that all satisfy `ok`.
  bool WaitWindows(const std::string &app_id, size_t n, const std::function<bool(const Win &)> &ok,
                   std::chrono::milliseconds timeout = 15s) {
    return eventually(
        [&] {
          auto windows = Windows(app_id);
          if (windows.size() != n) return false;
          for (const Win &w : windows)
            if (!ok(w)) return false;
          return true;
        },
        timeout, 50ms);
  }
  bool WaitWindow(const std::string &app_id, const std::function<bool(const Win &)> &ok = nullptr,
                  std::chrono::milliseconds timeout = 15s) {
    return WaitWindows(app_id, 1, ok ? ok : [](const Win &) { return true; }, timeout);
  }

  // `call` with every RPC it makes on this thread given `deadline` instead of 10 s.
  grpc::Status CallWithin(std::chrono::milliseconds deadline, const std::function<grpc::Status(SwayServer &)> &call) {
    SetDeadline(deadline);
    grpc::Status status = call(*this);
    SetDeadline(10s);
    return status;
  }

 protected:
  std::unique_ptr<testsway::Sway> sway_;
  testchild::Child server_;
  std::vector<testchild::Child> apps_;
};

// Case names, not bytes, in the test list.

#define EXPECT_CODE(status, code) \
  EXPECT_EQ((status).error_code(), grpc::StatusCode::code) << (status).error_message()

// ---- the programs ask before their window exists ----

struct ProgramCase {
  const char *name;
  std::vector<std::string> argv;
  std::string app_id;
  std::function<bool(const Win &)> placed;
  // The content size of the placed window, the only one it is ever configured
  // at; empty: whatever sway gave it there.
  std::string size;
};
void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }


class Programs : public SwayServer, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(Programs, LandWhereTheyAskedBeforeTheirFirstFrame) {
  const ProgramCase &c = GetParam();
  testchild::Child &app = Start(c.argv);
  ASSERT_TRUE(WaitWindow(c.app_id, c.placed)) << describe(Windows()) << app.err();
  Win w = Windows(c.app_id)[0];
  std::string placed_size = std::to_string(w.content_width) + "x" + std::to_string(w.content_height);
  if (!c.size.empty()) {
    EXPECT_EQ(placed_size, c.size) << describe({w});
  }
  // A tiled first frame would show in a configure at the tiled size first
  // (0x0 leaves the size to the client).
  ASSERT_TRUE(eventually([&] { return configures(app.err()).size() >= 2; }, 10s)) << app.err();
  for (const std::string &size : configures(app.err()))
    EXPECT_TRUE(size == "0x0" || size == placed_size) << "configured at " << size << " before " << placed_size;
}

INSTANTIATE_TEST_SUITE_P(
    SwayServer, Programs,
    ::testing::Values(
        ProgramCase{"lensframe_float", {kLensframe, "float"}, "lensframe",
                    [](const Win &w) { return w.floating() && w.x == 30 && w.y == 400 && w.output == "HEADLESS-1"; },
                    "640x720"},
        ProgramCase{"tilewright_float", {kTilewright, "float"}, "tilewright-client",
                    [](const Win &w) { return w.floating() && w.x == 40 && w.y == 300; }, "800x600"},
        ProgramCase{"tilewright_full", {kTilewright, "full"}, "tilewright-client",
                    [](const Win &w) { return w.fullscreen == 1 && w.output == "HEADLESS-1"; }, "1280x1024"},
        ProgramCase{"tilewright_on_output", {kTilewright, "on_output", "HEADLESS-2"}, "tilewright-client",
                    [](const Win &w) { return !w.floating() && w.output == "HEADLESS-2" && w.content_width > 0; },
                    ""}),
    [](const ::testing::TestParamInfo<ProgramCase> &p) { return std::string(p.param.name); });

// A rule left for a window to come is the caller's alone: another process's
// window of that app id is not placed by it, the caller's own is.
TEST_F(SwayServer, ARequestBeforeTheWindowPlacesOnlyTheCallersWindow) {
  ASSERT_TRUE(Float("lensframe", 500, 100).ok());
  ASSERT_TRUE(Float("early", 300, 200).ok());
  Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe")) << describe(Windows());
  Toplevels mine(sway_->wayland_display());
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(mine.open("early"));
  EXPECT_TRUE(WaitWindow("early", [](const Win &w) { return w.floating() && w.x == 300 && w.y == 200; }))
      << describe(Windows());
  EXPECT_FALSE(Windows("lensframe")[0].floating()) << describe(Windows());
}

// ---- each RPC on a window that exists ----

struct RpcCase {
  const char *name;
  std::function<void(SwayServer &)> act;  // checks each answer
  std::function<bool(const Win &)> done;
};
void PrintTo(const RpcCase &c, std::ostream *os) { *os << c.name; }


class ExistingWindow : public SwayServer, public ::testing::WithParamInterface<RpcCase> {};

TEST_P(ExistingWindow, EachRpcTakesEffect) {
  Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe", [](const Win &w) { return !w.floating() && w.content_width > 0; }))
      << describe(Windows());
  GetParam().act(*this);
  EXPECT_TRUE(WaitWindow("lensframe", GetParam().done, 5s)) << describe(Windows());
}

#define OK(call) EXPECT_TRUE((call).ok()) << (call).error_message()

INSTANTIATE_TEST_SUITE_P(
    SwayServer, ExistingWindow,
    ::testing::Values(
        RpcCase{"float", [](SwayServer &t) { OK(t.Float("lensframe", 30, 400)); },
                [](const Win &w) { return w.floating() && w.x == 30 && w.y == 400; }},
        RpcCase{"fullscreen", [](SwayServer &t) { OK(t.Fullscreen("lensframe")); },
                [](const Win &w) { return w.fullscreen == 1; }},
        RpcCase{"normal",
                [](SwayServer &t) {
                  OK(t.Float("lensframe", 30, 400));
                  OK(t.Fullscreen("lensframe"));
                  OK(t.Normal("lensframe"));
                },
                [](const Win &w) { return !w.floating() && w.fullscreen == 0; }},
        RpcCase{"on_output", [](SwayServer &t) { OK(t.OnOutput("lensframe", "HEADLESS-2")); },
                [](const Win &w) { return w.output == "HEADLESS-2"; }},
        RpcCase{"position_of_a_tiled_window",
                [](SwayServer &t) { EXPECT_CODE(t.Position("lensframe", 10, 10), FAILED_PRECONDITION); },
                [](const Win &w) { return !w.floating(); }},
        RpcCase{"position",
                [](SwayServer &t) {
                  OK(t.Float("lensframe", 30, 400));
                  OK(t.Position("lensframe", 100, 200));
                },
                [](const Win &w) { return w.floating() && w.x == 100 && w.y == 200; }},
        RpcCase{"deactivate", [](SwayServer &t) { OK(t.Deactivate("lensframe")); },
                [](const Win &w) { return !w.visible && w.output == "__i3"; }},
        RpcCase{"activate_from_the_scratchpad",
                [](SwayServer &t) {
                  OK(t.Deactivate("lensframe"));
                  OK(t.Activate("lensframe", ""));
                },
                [](const Win &w) { return w.visible && w.focused && w.output == "HEADLESS-1"; }},
        RpcCase{"activate_on_an_output", [](SwayServer &t) { OK(t.Activate("lensframe", "HEADLESS-2")); },
                [](const Win &w) { return w.visible && w.focused && w.output == "HEADLESS-2"; }},
        RpcCase{"split_vertical", [](SwayServer &t) { OK(t.Split("lensframe", 1)); },
                [](const Win &w) { return w.parent_layout == "splitv"; }},
        RpcCase{"split_horizontal",
                [](SwayServer &t) {
                  OK(t.Split("lensframe", 1));
                  OK(t.Split("lensframe", 0));
                },
                [](const Win &w) { return w.parent_layout == "splith"; }}),
    [](const ::testing::TestParamInfo<RpcCase> &p) { return std::string(p.param.name); });

TEST_F(SwayServer, GetOutputsListsSwaysOutputsInItsOrder) {
  std::vector<std::string> names;
  ASSERT_TRUE(Outputs(&names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"HEADLESS-1", "HEADLESS-2"}));
}

TEST_F(SwayServer, AnAppIdNamesEveryWindowWithIt) {
  Start({kLensframe});
  Start({kLensframe});
  ASSERT_TRUE(WaitWindows("lensframe", 2, [](const Win &w) { return w.content_width > 0; })) << describe(Windows());
  OK(Float("lensframe", 30, 400));
  EXPECT_TRUE(WaitWindows("lensframe", 2, [](const Win &w) { return w.floating() && w.x == 30 && w.y == 400; }, 5s))
      << describe(Windows());
  OK(Deactivate("lensframe"));
  EXPECT_TRUE(WaitWindows("lensframe", 2, [](const Win &w) { return !w.visible; }, 5s)) << describe(Windows());
}

// sway resizes a floating window about its centre; the server moves it back.
// tilewright draws at the size it is given, which the viewer does only once
// it has a picture.
TEST_F(SwayServer, ScaleResizesEachWindowAndKeepsItsTopLeft) {
  Start({kTilewright, "float"});
  Start({kTilewright, "float"});
  auto placed = [](const Win &w) { return w.floating() && w.x == 40 && w.y == 300 && w.content_width == 800; };
  ASSERT_TRUE(WaitWindows("tilewright-client", 2, placed)) << describe(Windows());
  OK(Scale("tilewright-client", 400, 300));
  EXPECT_TRUE(WaitWindows("tilewright-client", 2, [](const Win &w) {
    return w.x == 40 && w.y == 300 && w.content_width == 400 && w.content_height == 300;
  })) << describe(Windows());
}

// Moving an open window from another process (shellctl, a script) leaves
// no rule: only a request for an app id that no window has does, and those
// are bounded, here at 3 in all and 2 per process. The limits' edges: the
// last rule within each is given, the next is refused; a repeat of the
// latest costs nothing; requests that act on open windows are always done.
TEST_F(SwayServer, RulesAreBoundedAndMovesOfOpenWindowsSpendNone) {
  server_.signal(SIGTERM);
  ASSERT_TRUE(server_.wait_exit(10s));
  StartServer(sway_->env(), "", "127.0.0.1:14005", {"--max-rules", "3", "--max-rules-per-process", "2"});
  Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.content_width > 0; })) << describe(Windows());
  for (int i = 0; i < 6; i++) {
    testchild::Result r = testchild::run({kShellctl, "float", "lensframe", "30", std::to_string(400 + i)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  ASSERT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.floating() && w.y == 405; })) << describe(Windows());

  OK(Float("one", 10, 10));
  OK(Float("one", 10, 10));  // the same again: no rule
  OK(Float("two", 10, 10));  // this process's second
  grpc::Status full = Float("three", 10, 10);
  EXPECT_CODE(full, RESOURCE_EXHAUSTED);
  EXPECT_NE(full.error_message().find("as many as one process is given"), std::string::npos) << full.error_message();
  testchild::Result third = testchild::run({kShellctl, "float", "three", "10", "10"});
  EXPECT_EQ(third.status, 0) << third.err;  // the third in all
  testchild::Result fourth = testchild::run({kShellctl, "float", "four", "10", "10"});
  EXPECT_EQ(fourth.status, 1);
  EXPECT_NE(fourth.err.find("RESOURCE_EXHAUSTED"), std::string::npos) << fourth.err;
  EXPECT_NE(fourth.err.find("sway already holds 3 placement rules"), std::string::npos) << fourth.err;
  OK(Float("lensframe", 100, 200));
  EXPECT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.floating() && w.x == 100 && w.y == 200; }))
      << describe(Windows());
}

// A second instance of a program whose window is open asks before its own
// window exists: the open windows move at once, and its own is placed as
// sway reports it (after its first frame, as no rule is left for it).
TEST_F(SwayServer, ASecondInstanceIsPlacedAsItsWindowAppears) {
  Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.content_width > 0; })) << describe(Windows());
  Start({kLensframe, "float"});
  EXPECT_TRUE(WaitWindows("lensframe", 2, [](const Win &w) { return w.floating() && w.x == 30 && w.y == 400; }))
      << describe(Windows());
}

// sway's rules name a process by pid, which the kernel gives again once the
// process has ended: a later process that gets the pid and opens a window
// of the app id has what the rule did taken back.
TEST_F(SwayServer, AWindowOfAReusedPidIsNotPlacedAsTheEndedProcessAsked) {
  if (getuid() != 0) GTEST_SKIP() << "choosing a process's pid takes CAP_SYS_ADMIN; run the suite as root for this case";
  StateStream stream(stub_.get());
  testchild::Child asker = testchild::spawn_process({kShellctl, "float", "lensframe", "30", "400"});
  pid_t pid = asker.pid();
  ASSERT_TRUE(asker.wait_exit(10s));
  ASSERT_EQ(asker.exit_status(), 0) << asker.err();
  testchild::SpawnOptions as_pid;
  as_pid.pid = pid;
  testchild::Child again = testchild::spawn_process({kLensframe}, testservice::program_env(sway_->env()), as_pid);
  if (!again.started() && (again.spawn_errno() == ENOSYS || again.spawn_errno() == EPERM))
    GTEST_SKIP() << "this kernel gives no chosen pid: " << strerror(again.spawn_errno());
  ASSERT_EQ(again.pid(), pid) << again.err();
  // sway's rule floated it as it mapped; the server tiled it again.
  EXPECT_TRUE(stream.wait_for({{1, "lensframe"}, {4, "lensframe"}, {5, "lensframe"}}, 15s)) << stream.text();
  EXPECT_TRUE(WaitWindow("lensframe", [&](const Win &w) { return !w.floating() && w.pid == pid; }))
      << describe(Windows());
}

// ---- bad requests run nothing ----

struct RefusalCase {
  const char *name;
  std::function<grpc::Status(SwayServer &, const std::string &file)> call;
  grpc::StatusCode code;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }


class Refusals : public SwayServer, public ::testing::WithParamInterface<RefusalCase> {};

// Each refused request leaves the window as it was and runs no command: a
// marker file that an escaped `exec` would make never appears, while the same
// exec sent as a command of its own does.
TEST_P(Refusals, AnswerWithACodeAndRunNothing) {
  Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.content_width > 0; })) << describe(Windows());
  std::string file = sway_->runtime_dir() + "/ran";
  grpc::Status status = GetParam().call(*this, file);
  EXPECT_EQ(status.error_code(), GetParam().code) << status.error_message();
  EXPECT_FALSE(status.error_message().empty());

  std::string control = sway_->runtime_dir() + "/control";
  ASSERT_EQ(sway_->swaymsg({"exec touch " + control}).status, 0);
  ASSERT_TRUE(eventually([&] { return access(control.c_str(), F_OK) == 0; }, 10s));
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the request ran a command";
  auto windows = Windows("lensframe");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(!windows[0].floating() && windows[0].output == "HEADLESS-1" && windows[0].visible)
      << describe(windows);
}

INSTANTIATE_TEST_SUITE_P(
    SwayServer, Refusals,
    ::testing::Values(
        RefusalCase{"output_with_a_command",
                    [](SwayServer &t, const std::string &f) {
                      return t.OnOutput("lensframe", "HEADLESS-1, exec touch " + f);
                    },
                    grpc::StatusCode::NOT_FOUND},
        RefusalCase{"output_with_a_second_command",
                    [](SwayServer &t, const std::string &f) {
                      return t.OnOutput("lensframe", "HEADLESS-2; exec touch " + f);
                    },
                    grpc::StatusCode::NOT_FOUND},
        RefusalCase{"quoted_output",
                    [](SwayServer &t, const std::string &) { return t.OnOutput("lensframe", "\"HEADLESS-2\""); },
                    grpc::StatusCode::NOT_FOUND},
        RefusalCase{"empty_output", [](SwayServer &t, const std::string &) { return t.OnOutput("lensframe", ""); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"activate_on_an_output_with_a_command",
                    [](SwayServer &t, const std::string &f) {
                      return t.Activate("lensframe", "HEADLESS-2, exec touch " + f);
                    },
                    grpc::StatusCode::NOT_FOUND},
        RefusalCase{"app_id_with_criteria",
                    [](SwayServer &t, const std::string &f) {
                      return t.Deactivate("lensframe\"] exec touch " + f + "; [app_id=\"lensframe");
                    },
                    grpc::StatusCode::NOT_FOUND},
        RefusalCase{"empty_app_id", [](SwayServer &t, const std::string &) { return t.Fullscreen(""); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"no_such_window", [](SwayServer &t, const std::string &) { return t.Position("nosuch", 1, 1); },
                    grpc::StatusCode::NOT_FOUND},
        RefusalCase{"size_not_positive",
                    [](SwayServer &t, const std::string &) { return t.Scale("lensframe", 0, 300); },
                    grpc::StatusCode::INVALID_ARGUMENT},
        RefusalCase{"unknown_orientation", [](SwayServer &t, const std::string &) { return t.Split("lensframe", 2); },
                    grpc::StatusCode::INVALID_ARGUMENT}),
    [](const ::testing::TestParamInfo<RefusalCase> &p) { return std::string(p.param.name); });

// App ids are regular expressions to sway: a rule for one matches that app id
// and no other, and text in it that looks like criteria or commands stays text.
struct AppIdCase {
  const char *name;
  std::string app_id;
  std::vector<std::string> others;
};
void PrintTo(const AppIdCase &c, std::ostream *os) { *os << c.name; }


class AppIds : public SwayServer, public ::testing::WithParamInterface<AppIdCase> {};

TEST_P(AppIds, MatchThemselvesOnly) {
  const AppIdCase &c = GetParam();
  std::string file = sway_->runtime_dir() + "/ran";
  std::string app_id = std::regex_replace(c.app_id, std::regex("FILE"), file);
  grpc::Status asked = Float(app_id, 123, 234);
  ASSERT_TRUE(asked.ok()) << asked.error_message();
  Toplevels mine(sway_->wayland_display());
  ASSERT_TRUE(mine.ok());
  for (const std::string &other : c.others) ASSERT_TRUE(mine.open(other));
  ASSERT_TRUE(mine.open(app_id));
  EXPECT_TRUE(WaitWindow(app_id, [](const Win &w) { return w.floating() && w.x == 123 && w.y == 234; }))
      << describe(Windows());
  for (const std::string &other : c.others) {
    auto windows = Windows(other);
    ASSERT_EQ(windows.size(), 1u) << other;
    EXPECT_FALSE(windows[0].floating()) << "the rule for " << app_id << " placed " << other;
  }
  std::string control = sway_->runtime_dir() + "/control";
  ASSERT_EQ(sway_->swaymsg({"exec touch " + control}).status, 0);
  ASSERT_TRUE(eventually([&] { return access(control.c_str(), F_OK) == 0; }, 10s));
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the app id ran a command";
}

INSTANTIATE_TEST_SUITE_P(
    SwayServer, AppIds,
    ::testing::Values(
        AppIdCase{"regex", "org.qt-project.tw+[1](x)",
                  {"orgXqt-project.twww1x", "org.qt-project.tw+[1](x)y", "xorg.qt-project.tw+[1](x)",
                   "org.qt-project.tw"}},
        AppIdCase{"quotes_and_brackets", "a\"] exec touch FILE; [app_id=\"a", {"a", "a\""}},
        AppIdCase{"commas", "b, exec touch FILE", {"b"}},
        AppIdCase{"backslashes", "c\\\"d\\", {"c\"d", "c\\d"}},
        AppIdCase{"final_newline", "e", {"e\n"}},
        AppIdCase{"wide_characters", "fü.*", {"fü", "füx"}}),
    [](const ::testing::TestParamInfo<AppIdCase> &p) { return std::string(p.param.name); });

// ---- callers of another user ----

class Callers : public SwayServer, public ::testing::WithParamInterface<bool> {};

TEST_P(Callers, OfAnotherUserAreRefused) {
  bool other = GetParam();
  if (other && getuid() != 0)
    GTEST_SKIP() << "only root can make a socket that another uid owns; run the suite as root for this case";
  Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.content_width > 0; })) << describe(Windows());
  int fd = testchild::tcp_socket_as(other ? testsway::spare_id() : getuid(), 14005);
  ASSERT_GE(fd, 0);
  auto stub = KivShellManagerService::NewStub(grpc::CreateInsecureChannelFromFd("127.0.0.1:14005", fd));
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id("lensframe"), request.set_x_pos(30), request.set_y_pos(400);
  kiv_shell_ipc::FloatResponse response;
  grpc::Status status = stub->SetAppFloat(&context, request, &response);
  if (other) {
    EXPECT_CODE(status, PERMISSION_DENIED);
    EXPECT_NE(status.error_message().find("uid " + std::to_string(testsway::spare_id())), std::string::npos)
        << status.error_message();
    EXPECT_FALSE(Windows("lensframe")[0].floating());
  } else {
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.floating(); })) << describe(Windows());
  }
}

INSTANTIATE_TEST_SUITE_P(SwayServer, Callers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "other_uid" : "own_uid");
                         });

// ---- the state stream ----

TEST_F(SwayServer, TheStreamFollowsAWindowFromFirstToClose) {
  // The stream has begun once it has told of a window that was there: only
  // a window that appears after that is told of from its `new`.
  Toplevels marker(sway_->wayland_display());
  ASSERT_TRUE(marker.ok() && marker.open("marker"));
  ASSERT_TRUE(WaitWindow("marker", [](const Win &w) { return w.focused; })) << describe(Windows());
  StateStream stream(stub_.get());
  ASSERT_TRUE(stream.wait_for({{2, "marker"}}, 5s)) << stream.text();
  testchild::Child &app = Start({kLensframe});
  ASSERT_TRUE(stream.wait_for({{1, "lensframe"}, {2, "lensframe"}}, 15s)) << stream.text();
  OK(Float("lensframe", 30, 400));
  ASSERT_TRUE(stream.wait_for({{1, "lensframe"}, {4, "lensframe"}}, 5s)) << stream.text();
  OK(Fullscreen("lensframe"));
  ASSERT_TRUE(stream.wait_for({{1, "lensframe"}, {4, "lensframe"}, {3, "lensframe"}}, 5s)) << stream.text();
  OK(Deactivate("lensframe"));
  ASSERT_TRUE(stream.wait_for({{1, "lensframe"}, {4, "lensframe"}, {3, "lensframe"}, {6, "lensframe"}}, 5s))
      << stream.text();
  app.signal(SIGTERM);
  ASSERT_TRUE(stream.wait_for({{1, "lensframe"}, {6, "lensframe"}, {0, "lensframe"}}, 10s)) << stream.text();
  EXPECT_FALSE(stream.done());
}

TEST_F(SwayServer, TheStreamStartsWithTheWindowsThere) {
  Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.content_width > 0; }));
  OK(Float("lensframe", 30, 400));
  Toplevels mine(sway_->wayland_display());
  ASSERT_TRUE(mine.ok() && mine.open("other"));
  ASSERT_TRUE(WaitWindow("other", [](const Win &w) { return w.focused; })) << describe(Windows());
  StateStream stream(stub_.get());
  ASSERT_TRUE(eventually([&] { return stream.states().size() >= 3; }, 5s)) << stream.text();
  auto states = stream.states();
  // The floating viewer and the tiled window, in sway's order, then the focused one.
  EXPECT_EQ(states[2], (std::pair<int, std::string>{2, "other"})) << stream.text();
  EXPECT_NE(std::find(states.begin(), states.begin() + 2, std::pair<int, std::string>{4, "lensframe"}),
            states.begin() + 2)
      << stream.text();
  EXPECT_NE(std::find(states.begin(), states.begin() + 2, std::pair<int, std::string>{5, "other"}),
            states.begin() + 2)
      << stream.text();
}

// ---- sway goes away and comes back ----

class Restart : public SwayServer, public ::testing::WithParamInterface<int> {};

TEST_P(Restart, TheServerAnswersUnavailableThenServesTheNewSway) {
  Toplevels mine(sway_->wayland_display());
  ASSERT_TRUE(mine.ok() && mine.open("mine"));
  StateStream stream(stub_.get());
  ASSERT_TRUE(stream.wait_for({{2, "mine"}}, 5s)) << stream.text();
  if (GetParam() == SIGTERM) {
    ASSERT_TRUE(sway_->stop());
  } else {
    sway_->process().signal(GetParam());
    ASSERT_TRUE(sway_->process().wait_exit(10s));
  }
  EXPECT_CODE(stream.end(5s), UNAVAILABLE);

  std::vector<std::string> names;
  auto asked = std::chrono::steady_clock::now();
  grpc::Status gone = Outputs(&names);
  EXPECT_CODE(gone, UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kAtOnce);
  asked = std::chrono::steady_clock::now();
  EXPECT_CODE(Float("lensframe", 30, 400), UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kAtOnce);
  EXPECT_CODE(StateStream(stub_.get()).end(kAtOnce), UNAVAILABLE);

  ASSERT_TRUE(sway_->start()) << sway_->failure();
  ASSERT_TRUE(eventually([&] { return Outputs(&names).ok(); }, 10s));
  EXPECT_EQ(names, std::vector<std::string>{"HEADLESS-1"});
  // Placement before the first frame works on the new sway too.
  Start({kLensframe, "float"});
  EXPECT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.floating() && w.x == 30 && w.y == 400; }))
      << describe(Windows());
  StateStream again(stub_.get());
  EXPECT_TRUE(again.wait_for({{4, "lensframe"}}, 5s)) << again.text();
  EXPECT_TRUE(server_.running());
}

INSTANTIATE_TEST_SUITE_P(SwayServer, Restart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == SIGTERM ? "stopped" : "killed");
                         });

// sway gives what it starts SWAYSOCK=sway-ipc.UID.PID.sock, and a sway
// restarted has another pid and so another socket. The server started with
// the old SWAYSOCK finds the new sway beside it; while SWAYSOCK answers, it
// stays with it, even with a newer socket there.
class RestartElsewhere : public SwayServer, public ::testing::WithParamInterface<int> {};

TEST_P(RestartElsewhere, TheServerFollowsSwayToItsNewSocket) {
  server_.signal(SIGTERM);
  ASSERT_TRUE(server_.wait_exit(10s));
  const std::string prefix = "sway-ipc." + std::to_string(getuid()) + ".";
  ASSERT_TRUE(sway_->stop());
  sway_->set_socket_name(prefix + "100.sock");
  ASSERT_TRUE(sway_->start()) << sway_->failure();
  // Listens but never answers: a server that took it would time out.
  int decoy = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string decoy_path = sway_->runtime_dir() + "/" + prefix + "150.sock";
  ASSERT_LT(decoy_path.size(), sizeof(addr.sun_path));
  strcpy(addr.sun_path, decoy_path.c_str());
  ASSERT_EQ(bind(decoy, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(decoy, 8), 0);
  StartServer(sway_->env());
  std::vector<std::string> names;
  grpc::Status status = Outputs(&names);
  EXPECT_TRUE(status.ok()) << status.error_message();
  close(decoy);
  unlink(decoy_path.c_str());

  if (GetParam() == SIGTERM) {
    ASSERT_TRUE(sway_->stop());
  } else {
    sway_->process().signal(GetParam());
    ASSERT_TRUE(sway_->process().wait_exit(10s));
  }
  EXPECT_CODE(Outputs(&names), UNAVAILABLE);
  sway_->set_socket_name(prefix + "200.sock");
  ASSERT_TRUE(sway_->start()) << sway_->failure();
  ASSERT_TRUE(eventually([&] { return Outputs(&names).ok(); }, 10s)) << Outputs(&names).error_message();
  EXPECT_EQ(names, std::vector<std::string>{"HEADLESS-1"});
  Start({kLensframe, "float"});
  EXPECT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.floating() && w.x == 30 && w.y == 400; }))
      << describe(Windows());
  StateStream again(stub_.get());
  EXPECT_TRUE(again.wait_for({{4, "lensframe"}}, 5s)) << again.text();
  EXPECT_TRUE(server_.wait_err_line("following sway at " + sway_->swaysock(), 5s)) << server_.err();
}

INSTANTIATE_TEST_SUITE_P(SwayServer, RestartElsewhere, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == SIGTERM ? "stopped" : "killed");
                         });

// ---- texts at their bound ----

// App ids and output names are served up to 512 bytes; past that they are
// refused before sway is asked, and no answer repeats more than a short
// start of a request's text, whatever its length.
struct LongTextCase {
  const char *name;
  std::function<grpc::Status(SwayServer &)> call;
  grpc::StatusCode code;
};
void PrintTo(const LongTextCase &c, std::ostream *os) { *os << c.name; }

class LongTexts : public SwayServer, public ::testing::WithParamInterface<LongTextCase> {};

const std::string kAtBound(512, 'a'), kPastBound(513, 'a'), kMiB(1 << 20, 'a');

TEST_P(LongTexts, AreServedUpToTheBoundAndAnsweredBriefly) {
  grpc::Status status = GetParam().call(*this);
  EXPECT_EQ(status.error_code(), GetParam().code) << status.error_message().substr(0, 300);
  EXPECT_LT(status.error_message().size(), 300u) << status.error_message().substr(0, 300);
  if (GetParam().code == grpc::StatusCode::INVALID_ARGUMENT) {
    EXPECT_NE(status.error_message().find("at most 512 are accepted"), std::string::npos) << status.error_message();
  }
  // Every call after it is served at once.
  std::vector<std::string> names;
  EXPECT_TRUE(Outputs(&names).ok());
  EXPECT_EQ(names.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    SwayServer, LongTexts,
    ::testing::Values(
        // A rule for a window to come, with the longest app id served: sway takes it.
        LongTextCase{"rule_at_the_bound", [](SwayServer &t) { return t.Float(kAtBound, 1, 2); }, grpc::StatusCode::OK},
        LongTextCase{"not_found_at_the_bound", [](SwayServer &t) { return t.Position(kAtBound, 1, 2); },
                     grpc::StatusCode::NOT_FOUND},
        LongTextCase{"app_id_past_the_bound", [](SwayServer &t) { return t.Float(kPastBound, 1, 2); },
                     grpc::StatusCode::INVALID_ARGUMENT},
        LongTextCase{"app_id_of_a_mebibyte", [](SwayServer &t) { return t.Float(kMiB, 1, 2); },
                     grpc::StatusCode::INVALID_ARGUMENT},
        LongTextCase{"output_at_the_bound", [](SwayServer &t) { return t.OnOutput("lensframe", kAtBound); },
                     grpc::StatusCode::NOT_FOUND},
        LongTextCase{"output_past_the_bound", [](SwayServer &t) { return t.OnOutput("lensframe", kPastBound); },
                     grpc::StatusCode::INVALID_ARGUMENT},
        LongTextCase{"activate_on_an_output_of_a_mebibyte",
                     [](SwayServer &t) { return t.Activate("lensframe", kMiB); }, grpc::StatusCode::INVALID_ARGUMENT}),
    [](const ::testing::TestParamInfo<LongTextCase> &p) { return std::string(p.param.name); });

// An app id that is not UTF-8 does not parse: every such request is
// refused, saying so, and the log gets one line for all of them.
TEST_F(SwayServer, RequestsThatDoNotParseAreRefusedAndLoggedOnce) {
  for (int i = 0; i < 20; i++) {
    grpc::Status status = Float("bad\xff" + std::to_string(i), 1, 2);
    EXPECT_CODE(status, INVALID_ARGUMENT);
    EXPECT_NE(status.error_message().find("does not parse"), std::string::npos) << status.error_message();
  }
  std::vector<std::string> names;
  ASSERT_TRUE(Outputs(&names).ok());  // after the lines of the requests above
  std::string log = server_.err();
  size_t lines = 0;
  for (size_t at = log.find("does not parse"); at != std::string::npos; at = log.find("does not parse", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;  // listening, following sway, that line
}

// ---- a sway that does not answer ----

// The calls that reach a stopped sway (SIGSTOP), all at once: each ends
// UNAVAILABLE within the server's 5 s, long before the callers' deadline.
std::vector<grpc::Status> call_all_at_once(SwayServer &t, std::chrono::milliseconds deadline) {
  std::vector<std::function<grpc::Status(SwayServer &)>> calls = {
      [](SwayServer &t) {
        std::vector<std::string> names;
        return t.Outputs(&names);
      },
      [](SwayServer &t) { return t.Float("lensframe", 30, 400); },
      [](SwayServer &t) { return t.Float("nowindow", 30, 400); },
      [](SwayServer &t) { return t.Float(kAtBound, 30, 400); },
      [](SwayServer &t) { return t.Scale("lensframe", 300, 200); },
      [](SwayServer &t) { return t.OnOutput("lensframe", "HEADLESS-2"); },
  };
  std::vector<grpc::Status> statuses(calls.size() * 2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); i++)
    threads.emplace_back([&, i] { statuses[i] = t.CallWithin(deadline, calls[i % calls.size()]); });
  for (std::thread &thread : threads) thread.join();
  return statuses;
}

TEST_F(SwayServer, AStoppedSwayIsAnsweredUnavailableAndServedAgainWhenItGoesOn) {
  Start({kLensframe});
  ASSERT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.content_width > 0; })) << describe(Windows());
  StateStream stream(stub_.get());
  ASSERT_TRUE(stream.wait_for({{5, "lensframe"}}, 5s)) << stream.text();
  sway_->process().signal(SIGSTOP);
  // Twice: the second round finds sway's listen queue full of the first's.
  for (int round = 0; round < 2; round++)
    for (const grpc::Status &status : call_all_at_once(*this, 30s)) EXPECT_CODE(status, UNAVAILABLE);
  EXPECT_FALSE(stream.done());
  sway_->process().signal(SIGCONT);
  std::vector<std::string> names;
  EXPECT_TRUE(eventually([&] { return Outputs(&names).ok(); }, 10s));
  OK(Float("lensframe", 30, 400));
  EXPECT_TRUE(WaitWindow("lensframe", [](const Win &w) { return w.floating() && w.x == 30 && w.y == 400; }))
      << describe(Windows());
  EXPECT_TRUE(stream.wait_for({{4, "lensframe"}}, 5s)) << stream.text();
}

TEST_F(SwayServer, TerminateEndsTheServerWhileSwayIsStopped) {
  StateStream stream(stub_.get());
  sway_->process().signal(SIGSTOP);
  struct Resume {
    testsway::Sway &sway;
    ~Resume() { sway.process().signal(SIGCONT); }
  } resume{*sway_};
  std::vector<grpc::Status> statuses;
  std::thread callers([&] { statuses = call_all_at_once(*this, 30s); });
  // A call given 1 s has been in the server that long: so have the others,
  // which wait on sway for 5 s.
  EXPECT_CODE(CallWithin(1s, [](SwayServer &t) { return t.Float("lensframe", 1, 1); }), DEADLINE_EXCEEDED);
  server_.signal(SIGTERM);
  EXPECT_TRUE(server_.wait_exit(3s)) << server_.err();
  EXPECT_EQ(server_.exit_status(), 0) << server_.err();
  callers.join();
  for (const grpc::Status &status : statuses) EXPECT_CODE(status, UNAVAILABLE);
  EXPECT_CODE(stream.end(5s), UNAVAILABLE);
}


// The first call to a sway that restarted finds the server's connections
// to the old one dead; with no call in between, it must still be served,
// and the rules given to the old sway count for nothing on the new one.
TEST_F(SwayServer, TheFirstCallAfterSwayRestartedIsServedAndFindsNoOldRules) {
  server_.signal(SIGTERM);
  ASSERT_TRUE(server_.wait_exit(10s));
  StartServer(sway_->env(), "", "127.0.0.1:14005", {"--max-rules", "1"});
  OK(Float("mine", 30, 400));  // the one rule, given to this sway
  EXPECT_CODE(Float("other", 30, 400), RESOURCE_EXHAUSTED);
  ASSERT_TRUE(sway_->stop());
  ASSERT_TRUE(sway_->start()) << sway_->failure();
  // The same request again, from the same process: the new sway has no
  // rule for it, so it is given one.
  grpc::Status first = Float("mine", 30, 400);
  EXPECT_TRUE(first.ok()) << first.error_message();
  Toplevels mine(sway_->wayland_display());
  ASSERT_TRUE(mine.ok() && mine.open("mine"));
  EXPECT_TRUE(WaitWindow("mine", [](const Win &w) { return w.floating() && w.x == 30 && w.y == 400; }))
      << describe(Windows());
  StateStream stream(stub_.get());
  EXPECT_TRUE(stream.wait_for({{4, "mine"}}, 5s)) << stream.text();
}

// Windows whose title bar or border sway draws: a position is that of the
// top left corner, title bar and border included, and scaling keeps it.
struct FrameCase {
  const char *name;
  std::string border;  // sway's border command
  bool title;          // whether it draws a title bar
};
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class Frames : public SwayServer, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, PositionAndScaleKeepTheTopLeftCorner) {
  // tilewright draws at the size it is given (the viewer does only once it
  // has a picture).
  const std::string app = "tilewright-client";
  Start({kTilewright, "full_qt"});
  ASSERT_TRUE(WaitWindow(app, [](const Win &w) { return w.content_width > 0; })) << describe(Windows());
  OK(Float(app, 10, 10));
  ASSERT_EQ(sway_->swaymsg({"[app_id=" + app + "] " + GetParam().border}).status, 0);
  OK(Position(app, 100, 200));
  ASSERT_TRUE(WaitWindow(app, [](const Win &w) { return w.x == 100 && w.top() == 200; }))
      << describe(Windows());
  Win framed = Windows(app)[0];
  EXPECT_GT(framed.width, framed.content_width) << describe({framed});  // sway draws the frame
  EXPECT_EQ(framed.title > 0, GetParam().title) << describe({framed});
  OK(Scale(app, 400, 300));
  EXPECT_TRUE(WaitWindow(app, [](const Win &w) {
    return w.x == 100 && w.top() == 200 && w.width == 400 && w.height + w.title == 300;
  })) << describe(Windows());
  OK(Float(app, 50, 60));
  EXPECT_TRUE(WaitWindow(app, [](const Win &w) { return w.x == 50 && w.top() == 60; })) << describe(Windows());
}

INSTANTIATE_TEST_SUITE_P(SwayServer, Frames,
                         ::testing::Values(FrameCase{"title_bar", "border normal 3", true},
                                           FrameCase{"border", "border pixel 5", false}),
                         [](const ::testing::TestParamInfo<FrameCase> &p) { return std::string(p.param.name); });

// The focused window closes while another stays open: the stream tells of
// the close and of the other's focus, and never of the closed one losing it.
TEST_F(SwayServer, TheStreamTellsOfTheFocusedWindowClosing) {
  Toplevels mine(sway_->wayland_display());
  ASSERT_TRUE(mine.ok() && mine.open("stays"));
  ASSERT_TRUE(mine.open("closes"));
  ASSERT_TRUE(WaitWindow("closes", [](const Win &w) { return w.focused; })) << describe(Windows());
  StateStream stream(stub_.get());
  ASSERT_TRUE(stream.wait_for({{2, "closes"}}, 5s)) << stream.text();
  ASSERT_TRUE(mine.close("closes"));
  ASSERT_TRUE(stream.wait_for({{2, "closes"}, {0, "closes"}, {2, "stays"}}, 5s)) << stream.text();
  auto states = stream.states();
  auto closed = std::find(states.begin(), states.end(), std::pair<int, std::string>{0, "closes"});
  EXPECT_EQ(std::find(closed, states.end(), std::pair<int, std::string>{7, "closes"}), states.end()) << stream.text();
  EXPECT_FALSE(stream.done());
}

// ---- the server's own life ----

class StopSignal : public SwayServer, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsTheServerInOrder) {
  Toplevels mine(sway_->wayland_display());
  ASSERT_TRUE(mine.ok() && mine.open("mine"));
  StateStream stream(stub_.get());
  ASSERT_TRUE(stream.wait_for({{2, "mine"}}, 5s)) << stream.text();
  server_.signal(GetParam());
  ASSERT_TRUE(server_.wait_exit(10s));
  EXPECT_EQ(server_.exit_status(), 0) << server_.err();
  EXPECT_CODE(stream.end(5s), UNAVAILABLE);
}

INSTANTIATE_TEST_SUITE_P(SwayServer, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == SIGINT ? "interrupt" : "terminate");
                         });

// Without SWAYSOCK the server takes the newest sway-ipc.UID.*.sock that
// answers; a newer one left by a sway that died is passed over.
TEST_F(SwayServer, FindsSwaysSocketWithoutSwaysock) {
  server_.signal(SIGTERM);
  ASSERT_TRUE(server_.wait_exit(10s));
  std::string dir = sway_->runtime_dir() + "/lookup";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string prefix = dir + "/sway-ipc." + std::to_string(getuid()) + ".";
  // Made now, so newer than sway's own socket.
  int dead = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string dead_path = prefix + "200.sock";
  ASSERT_LT(dead_path.size(), sizeof(addr.sun_path));
  strcpy(addr.sun_path, dead_path.c_str());
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  close(dead);
  testchild::Env env = sway_->env();
  env["SWAYSOCK"] = std::nullopt;
  env["XDG_RUNTIME_DIR"] = dir;

  StartServer(env);
  std::vector<std::string> names;
  grpc::Status status = Outputs(&names);
  EXPECT_CODE(status, UNAVAILABLE);
  EXPECT_NE(status.error_message().find("no live sway-ipc."), std::string::npos) << status.error_message();
  server_.signal(SIGTERM);
  ASSERT_TRUE(server_.wait_exit(10s));

  ASSERT_EQ(symlink(sway_->swaysock().c_str(), (prefix + "100.sock").c_str()), 0);
  StartServer(env);
  status = Outputs(&names);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(names.size(), 2u);
}

// The caller's socket is found whichever address family carries the call.
struct AddressCase {
  const char *name;
  std::string listen, target;
};
void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.name; }

class Addresses : public SwayServer, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(Addresses, ServeTheCallersOfThisUser) {
  server_.signal(SIGTERM);
  ASSERT_TRUE(server_.wait_exit(10s));
  StartServer(sway_->env(), GetParam().listen, GetParam().target);
  std::vector<std::string> names;
  grpc::Status status = Outputs(&names);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(names.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(SwayServer, Addresses,
                         ::testing::Values(AddressCase{"ipv6_loopback", "[::1]:14005", "[::1]:14005"},
                                           AddressCase{"any_ipv4", "0.0.0.0:14005", "127.0.0.1:14005"},
                                           AddressCase{"any_ipv6", "[::]:14005", "127.0.0.1:14005"}),
                         [](const ::testing::TestParamInfo<AddressCase> &p) { return std::string(p.param.name); });

// ---- peers at fault ----

// Callers that hang up early or speak no gRPC leave the server serving.
TEST_F(SwayServer, OutlivesCallersThatMisbehave) {
  for (int i = 0; i < 3; i++) {
    StateStream stream(stub_.get());  // cancelled as it goes
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(14005);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  const char junk[] = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(write(fd, junk, sizeof(junk) - 1), ssize_t(sizeof(junk) - 1));
  close(fd);
  std::vector<std::string> names;
  grpc::Status status = Outputs(&names);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(server_.running());
}

// Something else at SWAYSOCK that answers as sway never would: calls fail
// with a code, and the server goes on.
struct BadSwayCase {
  const char *name;
  std::string answer;  // written to each connection after its first message arrives
  grpc::StatusCode code;
};
void PrintTo(const BadSwayCase &c, std::ostream *os) { *os << c.name; }

class BadSway : public SwayServer, public ::testing::WithParamInterface<BadSwayCase> {};

std::string ipc_message(uint32_t type, const std::string &payload) {
  std::string m = "i3-ipc";
  uint32_t length = uint32_t(payload.size());
  m.append(reinterpret_cast<const char *>(&length), 4);
  m.append(reinterpret_cast<const char *>(&type), 4);
  return m + payload;
}

TEST_P(BadSway, GivesACodeAndTheServerGoesOn) {
  server_.signal(SIGTERM);
  ASSERT_TRUE(server_.wait_exit(10s));
  std::string path = sway_->runtime_dir() + "/bad.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  std::atomic<bool> done{false};
  std::vector<int> held;
  std::thread serve([&] {
    while (!done) {
      pollfd pfd = {listener, POLLIN, 0};
      if (poll(&pfd, 1, 50) != 1) continue;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      held.push_back(fd);
      char header[14];
      pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 1000) == 1 && read(fd, header, sizeof(header)) > 0 && !GetParam().answer.empty())
        (void)!write(fd, GetParam().answer.data(), GetParam().answer.size());
    }
  });
  testchild::Env env = sway_->env();
  env["SWAYSOCK"] = path;
  StartServer(env);
  std::vector<std::string> names;
  grpc::Status status = Outputs(&names);
  EXPECT_EQ(status.error_code(), GetParam().code) << status.error_message();
  EXPECT_FALSE(status.error_message().empty());
  EXPECT_TRUE(server_.running());
  done = true;
  serve.join();
  for (int fd : held) close(fd);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    SwayServer, BadSway,
    ::testing::Values(BadSwayCase{"not_ipc", "HTTP/1.1 400 Bad Request\r\n\r\n", grpc::StatusCode::UNAVAILABLE},
                      BadSwayCase{"too_long", ipc_message(3, "").replace(6, 4, "\xff\xff\xff\x7f"),
                                  grpc::StatusCode::UNAVAILABLE},
                      BadSwayCase{"not_json", ipc_message(3, "{[nope"), grpc::StatusCode::INTERNAL},
                      BadSwayCase{"wrong_json", ipc_message(3, "{\"name\": 5}"), grpc::StatusCode::INTERNAL},
                      BadSwayCase{"another_type", ipc_message(4, "[]"), grpc::StatusCode::UNAVAILABLE},
                      BadSwayCase{"silent", "", grpc::StatusCode::UNAVAILABLE}),
    [](const ::testing::TestParamInfo<BadSwayCase> &p) { return std::string(p.param.name); });

struct CommandLineCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string says;
};
void PrintTo(const CommandLineCase &c, std::ostream *os) { *os << c.name; }


class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, ExitsWithItsStatus) {
  std::vector<std::string> argv = {kServer};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  testchild::Child taken;
  if (GetParam().status == 1) {
    // Someone else holds the port.
    taken = testchild::spawn_process({kServer}, {{"SWAYSOCK", "/nonexistent"}});
    ASSERT_TRUE(taken.wait_err_line("listening on", 10s)) << taken.err();
  }
  testchild::Result r = testchild::run(argv, {{"SWAYSOCK", "/nonexistent"}});
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE((r.out + r.err).find(GetParam().says), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    SwayServer, CommandLine,
    ::testing::Values(CommandLineCase{"help", {"--help"}, 0, "Usage: shell-server-sway [--listen ADDRESS]"},
                      CommandLineCase{"unknown", {"--bogus"}, 2, "unknown option '--bogus'"},
                      CommandLineCase{"no_address", {"--listen"}, 2, "needs a value"},
                      CommandLineCase{"unix_socket", {"--listen", "unix:/tmp/x"}, 2, "only a TCP address"},
                      CommandLineCase{"no_rules", {"--max-rules", "0"}, 2,
                                      "--max-rules needs a whole number from 1 to 1000000, not '0'"},
                      CommandLineCase{"rules_not_a_number", {"--max-rules-per-process=8x"}, 2,
                                      "--max-rules-per-process needs a whole number from 1 to 1000000, not '8x'"},
                      CommandLineCase{"operand", {"extra"}, 2, "unknown argument 'extra'"},
                      CommandLineCase{"port_taken", {}, 1, "cannot listen on 127.0.0.1:14005"}),
    [](const ::testing::TestParamInfo<CommandLineCase> &p) { return std::string(p.param.name); });

}  // namespace
