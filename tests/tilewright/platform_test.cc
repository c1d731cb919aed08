// Which Qt platform tilewright runs on: Wayland, whatever the session says,
// unless Qt's own -platform option or QT_QPA_PLATFORM asks for another; and
// with no compositor listening, one line and status 1 instead of Qt's abort.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "../support/eventually.h"

namespace {

using testcomp::Kind;

struct DefaultCase {
  const char *name;
  testcomp::Env env;
};
void PrintTo(const DefaultCase &c, std::ostream *os) { *os << c.name; }

class TilewrightDefaultPlatform : public testing::TestWithParam<DefaultCase> {};

TEST_P(TilewrightDefaultPlatform, IsWaylandWithTheAppId) {
  testcomp::Compositor comp{tw::config()};
  testcomp::Env env = tw::qt_env();
  env["QT_QPA_PLATFORM"] = std::nullopt;
  env["XDG_SESSION_TYPE"] = std::nullopt;
  env["DISPLAY"] = std::nullopt;
  for (const auto &[name, value] : GetParam().env) env[name] = value;
  testcomp::Child app = comp.spawn(tw::command({}), env);
  ASSERT_TRUE(app.started()) << app.err();

  auto app_id = comp.wait_for_event(Kind::SetAppId, tw::kTimeout);
  ASSERT_TRUE(app_id) << app.err();
  EXPECT_EQ(app_id->text, "tilewright-client");
  ASSERT_TRUE(comp.close());
  ASSERT_TRUE(app.wait_exit(tw::kTimeout)) << app.err();
  EXPECT_EQ(app.exit_status(), 0) << "signal " << app.term_signal() << "\n" << app.err();
}

INSTANTIATE_TEST_SUITE_P(
    Tilewright, TilewrightDefaultPlatform,
    testing::Values(DefaultCase{"NothingSet", {}},
                    // Qt alone would take X11 here, through a server that does not exist.
                    DefaultCase{"X11Session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":97"}}},
                    DefaultCase{"EmptyVariableOnATty", {{"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", "tty"}}}),
    [](const testing::TestParamInfo<DefaultCase> &info) { return std::string(info.param.name); });

// Whether QT_DEBUG_PLUGINS output says Qt loaded a library whose path contains `name`.
bool loaded(const std::string &err, const std::string &name) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("loaded library \"", 0) == 0 && line.find(name) != std::string::npos) return true;
  return false;
}

struct ChoiceCase {
  const char *name;
  std::vector<std::string> args;
  std::optional<std::string> variable;  // QT_QPA_PLATFORM
};
void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.name; }

class TilewrightChosenPlatform : public testing::TestWithParam<ChoiceCase> {};

TEST_P(TilewrightChosenPlatform, IsTheOneQtIsTold) {
  testcomp::Compositor comp{tw::config()};
  testcomp::Env env = tw::qt_env();
  env["QT_QPA_PLATFORM"] = GetParam().variable;
  env["QT_DEBUG_PLUGINS"] = "1";  // names every plugin Qt loads
  testcomp::Child app = comp.spawn(tw::command(GetParam().args), env);
  ASSERT_TRUE(app.started()) << app.err();
  // The scene's modules come after the platform, which would have
  // connected by then.
  ASSERT_TRUE(eventually([&] { return loaded(app.err(), "/libwindowplugin.so\""); }, tw::kTimeout)) << app.err();
  EXPECT_TRUE(loaded(app.err(), "/platforms/libqoffscreen.so\"")) << app.err();
  EXPECT_FALSE(loaded(app.err(), "/platforms/libqwayland")) << app.err();
  EXPECT_EQ(comp.count(Kind::Connect), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tilewright, TilewrightChosenPlatform,
    testing::Values(ChoiceCase{"Variable", {"full_qt"}, "offscreen"},
                    ChoiceCase{"Option", {"-platform", "offscreen", "full_qt"}, std::nullopt},
                    // The option wins over the variable, as in Qt.
                    ChoiceCase{"DoubleDashOptionOverTheVariable", {"--platform", "offscreen"}, "wayland"}),
    [](const testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });

struct MissingCase {
  const char *name;
  std::vector<std::string> args;
  std::optional<std::string> variable;  // QT_QPA_PLATFORM
};
void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.name; }

class TilewrightWithoutACompositor : public testing::TestWithParam<MissingCase> {};

TEST_P(TilewrightWithoutACompositor, SaysSoInOneLineAndEndsWith1) {
  fakeshell::FakeShellServer shell;
  ASSERT_TRUE(shell.Start()) << shell.error();
  testcomp::Compositor comp{tw::config()};
  testcomp::Env env = tw::qt_env();
  env["QT_QPA_PLATFORM"] = GetParam().variable;
  env["WAYLAND_DISPLAY"] = comp.runtime_dir() + "/no-such-socket";
  testcomp::Child app = comp.spawn(tw::command(GetParam().args), env);
  ASSERT_TRUE(app.started()) << app.err();
  ASSERT_TRUE(app.wait_exit(tw::kTimeout)) << app.err();
  EXPECT_EQ(app.term_signal(), 0) << app.err();
  EXPECT_EQ(app.exit_status(), 1) << app.err();
  EXPECT_EQ(app.err(), "Failed to connect to the Wayland display: No such file or directory\n");
  // No window can follow, so nothing is asked for it.
  EXPECT_TRUE(shell.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tilewright, TilewrightWithoutACompositor,
    testing::Values(MissingCase{"ByDefault", {"float"}, std::nullopt},
                    MissingCase{"Variable", {"full_qt"}, "wayland"},
                    MissingCase{"Option", {"-platform", "wayland", "full"}, std::nullopt}),
    [](const testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.name); });

}  // namespace
