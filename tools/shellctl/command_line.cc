/*
 * Turns shellctl's argument words into an Invocation, and builds the usage and help texts from the
 * command rows that also drive the parsing. Two OptionReaders go over the same words: the first
 * takes the tool's options up to the command name, the second starts where that one stopped and
 * collects the command's operands. These are counted first, then checked one by one against the
 * command's rows. Nothing is printed here: help and mistakes also come back as an Invocation, told
 * apart by its kind, and the first one met ends the parsing.
 */
#include "command_line.h"

#include <cstdint>

#include "common/options.h"
#include "shellclient/text.h"

namespace shellctl {

using shellclient::EscapeLine;
using shellclient::IntError;
using toolcli::OptionReader;

namespace {

enum { kHelpOption, kTargetOption, kTimeoutOption };

// Does not set kind, because a new Invocation already starts as kError.
Invocation error(const std::string &message, const Command *command = nullptr) {
  Invocation inv;
  inv.command = command;
  inv.error = message;
  return inv;
}

Invocation help(const std::string &text) {
  Invocation inv;
  inv.kind = Invocation::Kind::kHelp;
  inv.help = text;
  return inv;
}

// One operand as its row says; on failure `message` names it and the text.
bool check_operand(const Command &command, const Operand &operand, const std::string &text, Value *value,
                   std::string *message) {
  const std::string what = std::string(command.name) + ": " + operand.name;
  const std::string shown = "'" + EscapeLine(text) + "'";
  // Stored before the checks, so a numeric operand carries its text as typed beside the parsed
  // number.
  value->text = text;
  if (operand.kind == OperandKind::kText) {
    if (shellclient::IsUtf8(text)) return true;
    *message = what + " " + shown + " is not valid UTF-8";
    return false;
  }
  // A count differs from other integers only in its lower bound, 0 instead of INT32_MIN. The range
  // in the last message is written out by hand and must change together with these bounds.
  bool count = operand.kind == OperandKind::kCount;
  switch (shellclient::ParseInteger(text, count ? 0 : INT32_MIN, INT32_MAX, shellclient::Signs::kAllowed,
                                    &value->number)) {
    case IntError::kNone:
      return true;
    case IntError::kNotANumber:
      *message = what + " must be an integer, not " + shown;
      return false;
    case IntError::kOutOfRange:
      break;
  }
  *message = what + " " + shown + " is out of range (" + (count ? "0" : "-2147483648") + " to 2147483647)";
  return false;
}

}  // namespace

std::string usage_line(const Command *command) {
  return "Usage: shellctl [OPTION]... " + (command ? command->synopsis() : std::string("COMMAND [OPERAND]...")) +
         "\n";
}

std::string tool_help() {
  std::string out = usage_line(nullptr) +
                    "Talks to the compositor's window-management service (KivShellManagerService).\n"
                    "\n"
                    "Commands:\n";
  for (const Command &c : commands()) {
    // Pads the synopsis to 24 characters so the summaries line up: "float APP X Y" has 13 and gets
    // 11 spaces. One of 24 or more gets a single space. The help row below is aligned by hand to
    // the same width.
    std::string head = c.synopsis();
    out += "  " + head + std::string(head.size() < 24 ? 24 - head.size() : 1, ' ') + c.summary + "\n";
  }
  out +=
      "  help [COMMAND]          show this help, or the help of COMMAND\n"
      "\n"
      "Options:\n"
      "  --target ADDRESS        server address (default 127.0.0.1:14005); also HOST:PORT or unix:PATH\n"
      "  --timeout SECONDS       give up on a call after SECONDS (default 10, 0 waits for ever)\n"
      "  -h, --help              show this help\n"
      "\n"
      "Use '--' before operands that begin with '-', as in: shellctl float -- -h 0 0\n"
      "Coordinates may be negative: shellctl position lensframe -20 400\n"
      "\n"
      "Exit status: 0 success, 1 the server answered with an error or could not be reached\n"
      "(the gRPC status code and message go to standard error), 2 a bad command line.\n";
  return out;
}

// Adds the full stop itself, as the summary also stands in tool_help's list, without one.
std::string command_help(const Command &command) {
  return usage_line(&command) + command.summary + ".\n\n" + command.details + "\n";
}

Invocation parse_command_line(const std::vector<std::string> &args) {
  Invocation inv;
  // Options come before the command.
  OptionReader options(args, 0,
                       {{kHelpOption, "--help", 'h', false},
                        {kTargetOption, "--target", 0, true},
                        {kTimeoutOption, "--timeout", 0, true}});
  std::string name;
  // A break inside the switch leaves only the switch, so the flag is what ends the loop once the
  // command name is read.
  for (bool reading = true; reading;) {
    switch (options.Next()) {
      case OptionReader::Item::kError:
        return error(options.error());
      case OptionReader::Item::kEnd:
        return error("no command given");
      case OptionReader::Item::kOperand:
        name = options.text();
        reading = false;
        break;
      case OptionReader::Item::kOption:
        if (options.id() == kHelpOption) return help(tool_help());
        if (options.id() == kTargetOption) {
          if (options.value().empty()) return error("--target needs an address");
          std::string problem;
          if (!shellclient::CheckAddress(options.value(), false, &problem)) return error("--target: " + problem);
          // A repeated option replaces the earlier value, though each one is checked.
          inv.target = options.value();
        } else if (shellclient::ParseInteger(options.value(), 0, INT32_MAX, shellclient::Signs::kAllowed,
                                             &inv.timeout_seconds) != IntError::kNone) {
          return error("--timeout wants a whole number of seconds (0 or more), not '" + EscapeLine(options.value()) +
                       "'");
        }
        break;
    }
  }

  // The index is already past the command name, so args[rest] is the first word after it, if there
  // is one.
  size_t rest = options.index();
  if (name == "help") {
    if (rest == args.size()) return help(tool_help());
    if (rest + 1 < args.size()) return error("help takes at most one command");
    const Command *c = find_command(args[rest]);
    if (!c) return error("unknown command '" + EscapeLine(args[rest]) + "'");
    return help(command_help(*c));
  }
  const Command *command = find_command(name);
  if (!command) return error("unknown command '" + EscapeLine(name) + "'");

  // After the command only its help is an option: "-20" is a coordinate, and
  // an option of the tool there is a slip, not an app id ("--" lets such a
  // name through).
  OptionReader operands(args, rest, {{kHelpOption, "--help", 'h', false}});
  operands.set_dash_words_are_operands(true);
  std::vector<std::string> given;
  // Words are only collected here and checked after the loop, so "float -h" shows help although
  // its operands are missing.
  for (OptionReader::Item item; (item = operands.Next()) != OptionReader::Item::kEnd;) {
    if (item == OptionReader::Item::kOption) return help(command_help(*command));
    if (item == OptionReader::Item::kError) {
      // This reader knows only --help, so the tool's own options arrive as errors and are picked
      // out by name for a clearer message.
      if (operands.name() == "--target" || operands.name() == "--timeout")
        return error("option " + operands.name() + " goes before the command", command);
      return error(operands.error(), command);
    }
    given.push_back(operands.text());
  }

  // Operands are matched by position and only their number is compared, so a row must list its
  // required operands before the optional ones.
  size_t required = 0;
  for (const Operand &o : command->operands) required += o.optional ? 0 : 1;
  if (given.size() < required) return error("missing operand for '" + command->synopsis() + "'", command);
  if (given.size() > command->operands.size())
    return error("extra operand '" + EscapeLine(given[command->operands.size()]) + "' for '" + command->synopsis() +
                     "'",
                 command);
  // Runs over the command's operands, not the given words, so values gets one entry for each; an
  // omitted optional one keeps its row's fallback number.
  for (size_t k = 0; k < command->operands.size(); ++k) {
    const Operand &operand = command->operands[k];
    Value value;
    value.number = operand.fallback;
    if (k < given.size() && !check_operand(*command, operand, given[k], &value, &inv.error))
      return error(inv.error, command);
    inv.values.push_back(value);
  }
  // Set last: until every operand has passed, inv is still of kind kError.
  inv.command = command;
  inv.kind = Invocation::Kind::kRun;
  return inv;
}

}  // namespace shellctl
