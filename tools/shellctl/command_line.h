#pragma once

// shellctl's command line: options, then a command of commands.h and its
// operands, each checked as its row says.

#include <string>
#include <vector>

#include "commands.h"

namespace shellctl {

struct Invocation {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kError;
  std::string target;        // empty: the fixed endpoint
  int timeout_seconds = 10;  // 0: no deadline
  const Command *command = nullptr;  // also set on errors once the command is known
  std::vector<Value> values;         // kRun: one per operand of the command
  std::string help;                  // kHelp: the text for standard output
  std::string error;                 // kError: one line, without the program name
};

Invocation parse_command_line(const std::vector<std::string> &args);

std::string tool_help();
// "Usage: shellctl [OPTION]... float APP X Y\n"; the general form for null.
std::string usage_line(const Command *command);
std::string command_help(const Command &command);

}  // namespace shellctl
