// The tools' one command-line reader, word by word.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/options.h"

namespace {

using toolcli::OptionReader;
using Item = OptionReader::Item;

// These values appear as the digits 0, 1 and 2 in the expected strings below, so reordering them
// would break the table.
enum { kHelp, kListen, kVerbose };

// Everything the reader makes of a command line, as "id=value", "operand"
// words and a closing "error: ..." or "end".
std::string Read(const std::vector<std::string> &args, bool dash_words_are_operands = false) {
  // The alias 0 leaves --listen without a short form.
  OptionReader reader(args, 0, {{kHelp, "--help", 'h', false}, {kListen, "--listen", 0, true},
                                {kVerbose, "--verbose", 'v', false}});
  reader.set_dash_words_are_operands(dash_words_are_operands);
  std::string seen;
  // Stops at the first error or at the end of the words, so a case with an error also shows what
  // was read before it.
  for (;;) {
    switch (reader.Next()) {
      case Item::kOption:
        // name() is the word as written: -h and --help share id 0 but come out as 0(-h) and
        // 0(--help).
        seen += std::to_string(reader.id()) + "(" + reader.name() + ")=" + reader.value() + " ";
        break;
      case Item::kOperand:
        seen += "[" + reader.text() + "] ";
        break;
      case Item::kError:
        return seen + "error: " + reader.error();
      case Item::kEnd:
        return seen + "end";
    }
  }
}

TEST(OptionReader, ReadsEachFormOfAnOption) {
  struct Case {
    std::vector<std::string> args;
    bool dash_words_are_operands;
    std::string seen;
  };
  // With the flag set, -20 matches no option and becomes an operand, while -h still matches its
  // alias. The last row begins with two dashes, so the flag does not turn it into an operand.
  const Case cases[] = {
      {{}, false, "end"},
      {{"--listen", "a:1", "x"}, false, "1(--listen)=a:1 [x] end"},
      {{"--listen=a:1"}, false, "1(--listen)=a:1 end"},
      {{"--listen="}, false, "1(--listen)= end"},
      {{"--listen", "--verbose"}, false, "1(--listen)=--verbose end"},  // a value may look like an option
      {{"-h", "-v", "--help"}, false, "0(-h)= 2(-v)= 0(--help)= end"},
      {{"x", "--verbose", "y"}, false, "[x] 2(--verbose)= [y] end"},
      {{"--", "--verbose", "-h", "--"}, false, "[--verbose] [-h] [--] end"},
      {{"-"}, false, "[-] end"},
      {{"-20", "-h"}, true, "[-20] 0(-h)= end"},
      {{"--listen"}, false, "error: option --listen needs a value"},
      {{"--verbose=yes"}, false, "error: option --verbose takes no value"},
      {{"--list", "a:1"}, false, "error: unknown option '--list'"},  // no abbreviations
      {{"-20"}, false, "error: unknown option '-20'"},
      {{"-hv"}, false, "error: unknown option '-hv'"},
      {{"--odd\x1b[2J"}, true, "error: unknown option '--odd\\x1b[2J'"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += "'" + a + "' ";
    SCOPED_TRACE(line);
    EXPECT_EQ(Read(c.args, c.dash_words_are_operands), c.seen);
  }
}

TEST(OptionReader, NamesTheWordAtFaultAndWhereItStopped) {
  std::vector<std::string> args = {"cmd", "--target=x", "rest"};
  // Reading starts at index 1, which skips "cmd". The word at fault is consumed before it is
  // judged, so index() is then 2, with "rest" unread, and name() holds only what stands before the
  // '='.
  OptionReader reader(args, 1, {{kHelp, "--help", 'h', false}});
  EXPECT_EQ(reader.Next(), Item::kError);
  EXPECT_EQ(reader.name(), "--target");
  EXPECT_EQ(reader.index(), 2u);
}

}  // namespace
