// The command line of tilewright: for each mode, the lines on standard error,
// the one request the shell server receives, whether the window appears, and
// the exit status. Each case runs in its own network namespace (see
// netns_gtest_main) with the fake server on the fixed endpoint.

#include <ostream>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using testcomp::Kind;

struct ModeCase {
  const char *name;
  std::vector<std::string> args;
  std::string err;                    // standard error, exactly
  std::vector<std::string> requests;  // as tw::describe() puts them
  bool window;                        // shown, then closed by the compositor
  int status;
  std::string platform = "wayland";   // QT_QPA_PLATFORM of the child
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

const char kFloatLine[] = "Setting the application as float\n";
const char kFloat[] = "SetAppFloat app_id='tilewright-client' x=40 y=300";

const ModeCase kModes[] = {
    {"NoArgument", {}, "", {}, true, 0},
    {"Float", {"float"}, kFloatLine, {kFloat}, true, 0},
    {"Full", {"full"}, "Setting the application as fullscreen\n",
     {"SetAppFullscreen app_id='tilewright-client'"}, true, 0},
    {"OnOutput", {"on_output", "HDMI-A-1"}, "Setting application 'tilewright-client' on output 'HDMI-A-1'\n",
     {"SetAppOnOutput app_id='tilewright-client' output='HDMI-A-1'"}, true, 0},
    {"OnOutputNameTakenAsItIs", {"on_output", "Écran 2 (left)"},
     "Setting application 'tilewright-client' on output 'Écran 2 (left)'\n",
     {"SetAppOnOutput app_id='tilewright-client' output='Écran 2 (left)'"}, true, 0},
    {"OnOutputEmptyNameIsSent", {"on_output", ""}, "Setting application 'tilewright-client' on output ''\n",
     {"SetAppOnOutput app_id='tilewright-client' output=''"}, true, 0},
    {"OnOutputWithoutName", {"on_output"},
     "Setting application 'tilewright-client' on output '(not set)'\nOutput name is not set!\n", {}, false, 1},
    {"FullQt", {"full_qt"}, "Will not use rpc\n", {}, true, 0},
    {"UnknownWord", {"tile"}, "Invalid mode\n", {}, false, 1},
    {"ModeWordsAreCaseSensitive", {"Float"}, "Invalid mode\n", {}, false, 1},
    {"EmptyModeWord", {""}, "Invalid mode\n", {}, false, 1},
    {"ExtraArgumentsIgnored", {"float", "full", "on_output"}, kFloatLine, {kFloat}, true, 0},
    {"OnOutputExtraArgumentsIgnored", {"on_output", "DP-2", "float"},
     "Setting application 'tilewright-client' on output 'DP-2'\n",
     {"SetAppOnOutput app_id='tilewright-client' output='DP-2'"}, true, 0},
    // The option overrides the environment, so the window reaching our
    // compositor shows that Qt took the option and left the mode to us.
    {"QtOptionBeforeMode", {"-platform", "wayland", "float"}, kFloatLine, {kFloat}, true, 0, "offscreen"},
    {"QtOptionBeforeBadMode", {"-platform", "wayland", "Full"}, "Invalid mode\n", {}, false, 1, "offscreen"},
};

class TilewrightMode : public testing::TestWithParam<ModeCase> {};

TEST_P(TilewrightMode, LinesRequestWindowAndStatus) {
  const ModeCase &c = GetParam();
  fakeshell::FakeShellServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  testcomp::Compositor comp{tw::config()};
  testcomp::Child app = comp.spawn(tw::command(c.args), tw::qt_env(c.platform));
  ASSERT_TRUE(app.started()) << app.err();

  if (c.window) {
    auto toplevel = comp.wait_for_event(Kind::Toplevel, tw::kTimeout);
    ASSERT_TRUE(toplevel) << app.err();
    // Whatever the mode sends has been received before the window exists.
    EXPECT_EQ(tw::describe(server.Requests()), c.requests);
    auto app_id = comp.wait_for_event(Kind::SetAppId, tw::kTimeout);
    ASSERT_TRUE(app_id);
    EXPECT_EQ(app_id->text, "tilewright-client");
    const uint32_t surface = tw::surface_of(comp.events(), *toplevel);
    ASSERT_TRUE(tw::wait_buffer_commit(comp, toplevel->client, surface)) << app.err();
    ASSERT_TRUE(comp.close());
  }
  ASSERT_TRUE(app.wait_exit(tw::kTimeout)) << app.err();
  EXPECT_EQ(app.exit_status(), c.status) << "signal " << app.term_signal();
  EXPECT_EQ(app.err(), c.err);
  EXPECT_EQ(tw::describe(server.Requests()), c.requests);
  if (!c.window) {
    EXPECT_EQ(comp.count(Kind::Toplevel), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tilewright, TilewrightMode, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

// A placement request is answered before the window with our app id exists:
// while the server holds the call, no toplevel may appear.
struct HeldCase {
  const char *name;
  std::vector<std::string> args;
  const char *rpc;
};

void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

class TilewrightHeldRequest : public testing::TestWithParam<HeldCase> {};

TEST_P(TilewrightHeldRequest, NoToplevelUntilTheCallIsAnswered) {
  const HeldCase &c = GetParam();
  fakeshell::FakeShellServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  server.Hold(c.rpc);
  testcomp::Compositor comp{tw::config()};
  testcomp::Child app = comp.spawn(tw::command(c.args), tw::qt_env());
  ASSERT_TRUE(app.started()) << app.err();

  ASSERT_TRUE(server.WaitForRequests(1, tw::kTimeout)) << app.err();
  // The program is now blocked in its call; Qt has connected to us (the
  // application object comes first). The first toplevel's time below shows
  // that none came before the answer, however slow the machine.
  ASSERT_TRUE(comp.wait_for_event(Kind::Connect, tw::kTimeout));
  EXPECT_EQ(comp.count(Kind::XdgSurface), 0u);
  EXPECT_TRUE(app.running());

  const auto released = std::chrono::steady_clock::now();
  server.Release(c.rpc);
  auto toplevel = comp.wait_for_event(Kind::Toplevel, tw::kTimeout);
  ASSERT_TRUE(toplevel) << app.err();
  EXPECT_GT(toplevel->time, released);
  EXPECT_EQ(server.Requests().size(), 1u);

  ASSERT_TRUE(comp.close());
  ASSERT_TRUE(app.wait_exit(tw::kTimeout));
  EXPECT_EQ(app.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tilewright, TilewrightHeldRequest,
                         testing::Values(HeldCase{"Float", {"float"}, "SetAppFloat"},
                                         HeldCase{"Full", {"full"}, "SetAppFullscreen"},
                                         HeldCase{"OnOutput", {"on_output", "HDMI-A-1"}, "SetAppOnOutput"}),
                         [](const testing::TestParamInfo<HeldCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Without the Qt Quick modules the scene yields no object: the program says
// why and ends instead of running an event loop with no window.
TEST(TilewrightScene, NoRootObjectPrintsTheErrorsAndExits1) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Qt reads qt.conf beside the executable, so a copy of the program gets an
  // import path with nothing in it and keeps the real plugins.
  const QString program = dir.filePath(QStringLiteral("tilewright"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(TILEWRIGHT), program));
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("no-imports")));
  QFile conf(dir.filePath(QStringLiteral("qt.conf")));
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  conf.write("[Paths]\nPrefix=" + QLibraryInfo::location(QLibraryInfo::PrefixPath).toUtf8() +
             "\nPlugins=" + QLibraryInfo::location(QLibraryInfo::PluginsPath).toUtf8() +
             "\nQml2Imports=" + dir.filePath(QStringLiteral("no-imports")).toUtf8() + "\n");
  conf.close();

  testcomp::Child app = testcomp::spawn_process({program.toStdString()}, tw::qt_env("offscreen"));
  ASSERT_TRUE(app.started()) << app.err();
  ASSERT_TRUE(app.wait_exit(tw::kTimeout)) << app.err();
  EXPECT_EQ(app.exit_status(), 1) << "signal " << app.term_signal();
  EXPECT_NE(app.err().find("qrc:/Main.qml:1"), std::string::npos) << app.err();
  EXPECT_NE(app.err().find("module \"QtQuick\" is not installed"), std::string::npos) << app.err();
}

}  // namespace
