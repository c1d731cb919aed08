// KWin's rules file as shell-server-kwin writes it: the user's groups and
// [General] entries kept line for line, the server's listed beside them,
// app ids only as escaped patterns.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kwin_rules.h"

namespace {

// A file that cannot be opened reads as "", the same as an empty one, so a test that must tell the
// two apart asks std::filesystem::exists.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Gives each test a temporary directory of its own. The config directory inside it is not made
// here, so a test that starts without a file also requires Write to create the directory.
class RulesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("TEST_TMPDIR");
    dir_ = std::string(base && *base ? base : "/tmp") + "/kwin-rules-XXXXXX";
    // mkdtemp fills in the XXXXXX inside dir_'s own buffer, so path_ can be built only after it.
    ASSERT_TRUE(mkdtemp(dir_.data()));
    path_ = dir_ + "/config/kwinrulesrc";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ignored);
  }
  static kwinrules::Rule Float(const std::string &group, const std::string &app, int x, int y) {
    kwinrules::Rule rule;
    rule.group = group, rule.app_id = app;
    rule.placement.position = true, rule.placement.x = x, rule.placement.y = y;
    return rule;
  }
  std::string dir_, path_;
};

// One round trip through Write. It need not end where it began: a file stays where there was none,
// a counted list stays written out, and a stale rule stays gone.
struct Case {
  const char *name;
  std::string before;       // "" for no file
  std::string with_rule;    // the file with one rule of ours added
  std::string after;        // ... and with ours removed again
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// What Float("shell-server-kwin-1", "app", 30, 400) has to become, byte for byte; changing those
// arguments in the test below means changing this text too.
const std::string kOurs =
    "[shell-server-kwin-1]\nDescription=shell-server-kwin: the next window of app\ntypes=1\nwmclass=^app$\n"
    "wmclassmatch=3\nposition=30,400\npositionrule=3\n";

class Files : public RulesFile, public ::testing::WithParamInterface<Case> {};

TEST_P(Files, KeepTheUsersRulesAsTheyAre) {
  const Case &c = GetParam();
  std::string why;
  if (!c.before.empty()) {
    std::filesystem::create_directories(dir_ + "/config");
    std::ofstream(path_) << c.before;
  }
  ASSERT_TRUE(kwinrules::Write(path_, {Float("shell-server-kwin-1", "app", 30, 400)}, &why)) << why;
  EXPECT_EQ(read_file(path_), c.with_rule);
  // Write takes the server's whole list, not a change to it, so an empty list removes the group
  // that the call above added.
  ASSERT_TRUE(kwinrules::Write(path_, {}, &why)) << why;
  EXPECT_EQ(read_file(path_), c.after);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

// In rules_counted, count=2 without a list first becomes rules=1,2 and then gains our group, which
// makes count=3. In stale_rule one group goes as another comes, so count stays 2 and falls to 1
// only when ours is removed as well.
INSTANTIATE_TEST_SUITE_P(
    RulesFile, Files,
    ::testing::Values(
        Case{"no_file", "", "[General]\ncount=1\nrules=shell-server-kwin-1\n\n" + kOurs,
             "[General]\ncount=0\nrules=\n"},
        Case{"rules_listed",
             "[$Version]\nupdate_info=kwinrules.upd:x\n\n[General]\ncount=1\nrules=abc\nOther=kept\n\n[abc]\n"
             "Description=mine\nwmclass=one\n",
             "[$Version]\nupdate_info=kwinrules.upd:x\n\n[General]\ncount=2\nrules=abc,shell-server-kwin-1\n"
             "Other=kept\n\n[abc]\nDescription=mine\nwmclass=one\n" + kOurs,
             "[$Version]\nupdate_info=kwinrules.upd:x\n\n[General]\ncount=1\nrules=abc\nOther=kept\n\n[abc]\n"
             "Description=mine\nwmclass=one\n"},
        // The older form counts groups 1..N and lists none.
        Case{"rules_counted", "[General]\ncount=2\n\n[1]\nwmclass=one\n\n[2]\nwmclass=two\n",
             "[General]\nrules=1,2,shell-server-kwin-1\ncount=3\n\n[1]\nwmclass=one\n\n[2]\nwmclass=two\n" + kOurs,
             "[General]\nrules=1,2\ncount=2\n\n[1]\nwmclass=one\n\n[2]\nwmclass=two\n"},
        // A killed server's rule is swept, whatever its number.
        Case{"stale_rule", "[General]\ncount=2\nrules=a,shell-server-kwin-9\n\n[a]\nx=1\n\n[shell-server-kwin-9]\nwmclass=old\n",
             "[General]\ncount=2\nrules=a,shell-server-kwin-1\n\n[a]\nx=1\n\n" + kOurs,
             "[General]\ncount=1\nrules=a\n\n[a]\nx=1\n"}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

TEST_F(RulesFile, NoRulesAndNoFileMakeNoFile) {
  std::string why;
  ASSERT_TRUE(kwinrules::Write(path_, {}, &why)) << why;
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// The link points outside the config directory. Renaming a new file over path_ would replace the
// link and leave the target as it was, which the link check and the read of the target would both
// show.
TEST_F(RulesFile, TheFileKeepsItsModeAndALinkStaysALink) {
  std::filesystem::create_directories(dir_ + "/config");
  std::string target = dir_ + "/dotfiles-kwinrulesrc";
  std::ofstream(target) << "[General]\ncount=0\nrules=\n";
  chmod(target.c_str(), 0640);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  std::string why;
  ASSERT_TRUE(kwinrules::Write(path_, {Float("shell-server-kwin-1", "app", 1, 2)}, &why)) << why;
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_NE(read_file(target).find("wmclass=^app$"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The value is the text as it stands in the file, where each backslash of the pattern is doubled.
// The pattern org\.example\.App is thus stored as org\\.example\\.App, which takes four
// backslashes per dot in a C++ literal.
struct EscapeCase {
  const char *name;
  std::string app_id, value;  // the app id, and the wmclass line it becomes
};
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class AppIds : public RulesFile, public ::testing::WithParamInterface<EscapeCase> {};

// Each value reads back, through KConfig's unescaping, as a pattern that
// matches the app id alone; none can start a line of its own.
TEST_P(AppIds, BecomeEscapedPatterns) {
  const EscapeCase &c = GetParam();
  std::string why;
  ASSERT_TRUE(kwinrules::Write(path_, {Float("shell-server-kwin-1", c.app_id, 1, 2)}, &why)) << why;
  std::string text = read_file(path_);
  // The line breaks on both sides tie the match to a whole line, so text before or after the
  // pattern fails the test.
  EXPECT_NE(text.find("\nwmclass=" + c.value + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[Evil]"), std::string::npos) << text;
}

// The one backslash in a\b is escaped for the pattern, giving two, and each of those is doubled
// for the file, giving four. The line break in group_header becomes \x{0a}, so "[Evil" stays on
// the wmclass line.
INSTANTIATE_TEST_SUITE_P(
    RulesFile, AppIds,
    ::testing::Values(EscapeCase{"plain", "org.example.App", "^org\\\\.example\\\\.App$"},
                      EscapeCase{"group_header", "x]\n[Evil]", "^x\\\\]\\\\x{0a}\\\\[Evil\\\\]$"},
                      EscapeCase{"spaces", " a b ", "^\\\\ a\\\\ b\\\\ $"},
                      EscapeCase{"backslash", "a\\b", "^a\\\\\\\\b$"},
                      EscapeCase{"utf8", "caf\xc3\xa9", "^caf\xc3\xa9$"}),
    [](const ::testing::TestParamInfo<EscapeCase> &p) { return std::string(p.param.name); });

}  // namespace
