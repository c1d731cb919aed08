#pragma once

// Command-line handling of shellctl, kept apart from the RPC calls.

#include <cstdint>
#include <string>
#include <vector>

#include "shellclient/text.h"

namespace shellctl {

using shellclient::IntError;

// Whole-string decimal int32, signed: no blanks, no trailing characters.
IntError parse_int32(const std::string &text, int32_t *value);

struct Subcommand {
  const char *name;
  const char *rpc;       // "SetAppFloat"; null for commands that make no request
  const char *operands;  // "APP X Y"
  size_t min_operands;
  size_t max_operands;
  unsigned numeric;  // bit i set: operand i is an integer
  const char *summary;
  const char *details;
};

const std::vector<Subcommand> &subcommands();
const Subcommand *find_subcommand(const std::string &name);

std::string tool_help();
// "Usage: shellctl [OPTION]... float APP X Y\n"; the general form for null.
std::string usage_line(const Subcommand *command);
std::string subcommand_help(const Subcommand &command);

// The parsed command line.
struct Invocation {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kError;
  std::string target;        // empty: the fixed endpoint
  int timeout_seconds = 10;  // 0: no deadline
  const Subcommand *command = nullptr;  // also set on errors once the command is known
  std::vector<std::string> operands;
  std::string help;   // kHelp: the text for standard output
  std::string error;  // kError: one line, without the program name
};

Invocation parse_command_line(const std::vector<std::string> &args);

// Checks the operands of a parsed invocation and gives the numeric ones, in
// order: coordinates and sizes are int32, the wait-ready count a
// non-negative int32, and text operands must be UTF-8 (what the service's
// string fields carry). On failure the message names the operand and the
// text given.
bool check_operands(const Invocation &invocation, std::vector<int32_t> *numbers, std::string *error);

}  // namespace shellctl
