/*
 * Turns shellctl's argument list into an Invocation and holds the command table that parsing, help
 * and operand checks share. parse_command_line takes options first, then the command name, then
 * its operands, and checks only how many operands there are. Their content is left to
 * check_operands, which needs the command pointer of a kRun result and extracts the integers. Bad
 * input comes back as a message in the result, so nothing here prints or exits.
 */
#include "command_line.h"

#include <cstdint>
#include <sstream>

#include "shellclient/text.h"

namespace shellctl {

using shellclient::EscapeLine;

// *value is written only on success, so a caller must look at the returned IntError before reading
// it. The bounds passed to ParseInteger are those of int32, which is why the narrowing cast loses
// nothing.
IntError parse_int32(const std::string &text, int32_t *value) {
  long long v = 0;
  IntError e = shellclient::ParseInteger(text, INT32_MIN, INT32_MAX, shellclient::Signs::kAllowed, &v);
  if (e == IntError::kNone) *value = static_cast<int32_t>(v);
  return e;
}

// Bit i of the numeric mask stands for operand i counted from zero: 0x6 is binary 110, so in "APP
// X Y" operands 1 and 2 are integers and APP is text. The operand string needs one word per
// possible operand, because check_operands takes the names for its messages from it. A command
// that sends a plain request also needs an entry under the same name in requests() in shellctl.cc.
const std::vector<Subcommand> &subcommands() {
  static const std::vector<Subcommand> table = {
      {"activate", "ActivateApp", "APP OUTPUT", 2, 2, 0, "activate the window of APP on OUTPUT",
       "Sends ActivateApp with app_id APP and output_name OUTPUT."},
      {"deactivate", "DeactivateApp", "APP", 1, 1, 0, "deactivate the window of APP", "Sends DeactivateApp with app_id APP."},
      {"float", "SetAppFloat", "APP X Y", 3, 3, 0x6, "float the window of APP at X, Y",
       "Sends SetAppFloat with app_id APP, x_pos X and y_pos Y (integers)."},
      {"fullscreen", "SetAppFullscreen", "APP", 1, 1, 0, "make the window of APP full screen",
       "Sends SetAppFullscreen with app_id APP."},
      {"normal", "SetAppNormal", "APP", 1, 1, 0, "make the window of APP normal", "Sends SetAppNormal with app_id APP."},
      {"on-output", "SetAppOnOutput", "APP OUTPUT", 2, 2, 0, "show the window of APP on OUTPUT",
       "Sends SetAppOnOutput with app_id APP and output OUTPUT."},
      {"position", "SetAppPosition", "APP X Y", 3, 3, 0x6, "move the window of APP to X, Y",
       "Sends SetAppPosition with app_id APP, x X and y Y (integers)."},
      {"scale", "SetAppScale", "APP W H", 3, 3, 0x6, "scale the window of APP to W by H",
       "Sends SetAppScale with app_id APP, width W and height H (integers)."},
      {"outputs", "GetOutputs", "", 0, 0, 0, "list the compositor's outputs",
       "Sends GetOutputs and prints the output names, one a line, in the server's order\n"
       "(an empty name gives an empty line)."},
      {"watch", "AppStatusState", "", 0, 0, 0, "print app states as the compositor reports them",
       "Starts the AppStatusState stream and prints one line per message, \"APP_ID STATE\"\n"
       "(the state code last), until the server ends the stream. The final status goes\n"
       "to standard error; the exit status is 0 when the stream ended with OK.\n"
       "The --timeout option does not apply to the stream."},
      {"wait-ready", nullptr, "[COUNT]", 0, 1, 0x1, "wait until the server can be reached",
       "Waits up to COUNT half-second periods (default 10) for the channel to become\n"
       "ready. Exit status 0 when it is ready, 1 when it is not."},
  };
  return table;
}

// The match is exact, with no abbreviations. The pointer stays valid until the program exits
// because it refers into the static table, so an Invocation can keep it.
const Subcommand *find_subcommand(const std::string &name) {
  for (const Subcommand &c : subcommands())
    if (name == c.name) return &c;
  return nullptr;
}

std::string tool_help() {
  std::ostringstream out;
  out << usage_line(nullptr)
      << "Talks to the compositor's window-management service (KivShellManagerService).\n"
         "\n"
         "Commands:\n";
  for (const Subcommand &c : subcommands()) {
    std::string head = std::string(c.name) + (c.operands[0] ? " " : "") + c.operands;
    // Pads the command to 24 columns so that the summaries line up: "float APP X Y" has 13
    // characters and gets 11 spaces. A head of 24 or more still gets one space. The hand-written
    // help line below uses the same width.
    out << "  " << head << std::string(head.size() < 24 ? 24 - head.size() : 1, ' ') << c.summary << "\n";
  }
  out << "  help [COMMAND]          show this help, or the help of COMMAND\n"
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
  return out.str();
}

std::string usage_line(const Subcommand *c) {
  if (!c) return "Usage: shellctl [OPTION]... COMMAND [OPERAND]...\n";
  // The test of operands[0] drops the separating space for a command without operands, such as
  // "outputs".
  return std::string("Usage: shellctl [OPTION]... ") + c->name + (c->operands[0] ? " " : "") + c->operands + "\n";
}

std::string subcommand_help(const Subcommand &c) {
  std::ostringstream out;
  out << usage_line(&c) << c.summary << ".\n\n"
      << c.details << "\n";
  return out.str();
}

namespace {

// Starts from a new Invocation, so options read before the mistake are dropped. Passing the
// command lets main print that command's own usage line instead of the general one.
Invocation error(const std::string &message, const Subcommand *command = nullptr) {
  Invocation inv;
  inv.kind = Invocation::Kind::kError;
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

}  // namespace

Invocation parse_command_line(const std::vector<std::string> &args) {
  Invocation inv;
  size_t i = 0;
  // Options come before the command.
  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "-h" || arg == "--help") return help(tool_help());
    // Ends the options before the command only; the next argument is the command name. The operand
    // loop keeps its own flag, so "-h" after the command still asks for help.
    if (arg == "--") {
      ++i;
      break;
    }
    // The first argument that isn't an option is the command. An empty string or a lone "-" also
    // stops here and is then looked up as a command name.
    if (arg.size() < 2 || arg[0] != '-') break;
    shellclient::OptionArgument split = shellclient::SplitOption(arg);
    const std::string &name = split.name;
    std::string value = split.value;
    bool inline_value = split.inline_value;
    if (name != "--target" && name != "--timeout") return error("unknown option '" + EscapeLine(arg) + "'");
    if (!inline_value) {
      if (i + 1 >= args.size()) return error("option " + name + " needs a value");
      // Taking the value moves i onto it, and the loop's own step then passes it: in "--timeout 5
      // outputs" i goes from 0 to 1, then to 2. The value is taken even when it begins with "-",
      // so "--timeout -5" reaches the range check below.
      value = args[++i];
    }
    if (name == "--target") {
      // An empty target in the Invocation means the default address, so an empty value given by
      // the user has to be refused here.
      if (value.empty()) return error("--target needs an address");
      std::string problem;
      if (!shellclient::CheckAddress(value, false, &problem)) return error("--target: " + problem);
      inv.target = value;
    } else {
      int32_t seconds;
      // The order matters: seconds is set only when the parse succeeds, and || stops before
      // reading it otherwise.
      if (parse_int32(value, &seconds) != IntError::kNone || seconds < 0)
        return error("--timeout wants a whole number of seconds (0 or more), not '" + EscapeLine(value) + "'");
      inv.timeout_seconds = seconds;
    }
  }
  if (i >= args.size()) return error("no command given");

  const std::string &name = args[i++];
  // "help" is not in the command table, so it must be handled before the lookup. At this point i
  // is already at the argument after it.
  if (name == "help") {
    if (i == args.size()) return help(tool_help());
    if (i + 1 < args.size()) return error("help takes at most one command");
    const Subcommand *c = find_subcommand(args[i]);
    if (!c) return error("unknown command '" + EscapeLine(args[i]) + "'");
    return help(subcommand_help(*c));
  }
  const Subcommand *command = find_subcommand(name);
  if (!command) return error("unknown command '" + EscapeLine(name) + "'");

  bool options_done = false;
  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // Returns at once, before operands are counted, so "float -h" shows help rather than a missing
    // operand.
    if (!options_done && (arg == "-h" || arg == "--help")) return help(subcommand_help(*command));
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    // An option after the command is a slip, not an app id; "--" lets such a name through.
    if (!options_done && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const std::string option = shellclient::SplitOption(arg).name;
      if (option == "--target" || option == "--timeout")
        return error("option " + option + " goes before the command", command);
      return error("unknown option '" + EscapeLine(arg) + "'", command);
    }
    // Arguments with a single dash land here as operands, which lets "position lensframe -20 400"
    // work without "--". Only "-h" needs the separator.
    inv.operands.push_back(arg);
  }
  std::string usage = std::string(command->name) + (command->operands[0] ? " " : "") + command->operands;
  if (inv.operands.size() < command->min_operands)
    return error("missing operand for '" + usage + "'", command);
  // The operand at index max_operands is the first one too many: "fullscreen a b" allows one, so
  // the message names "b".
  if (inv.operands.size() > command->max_operands)
    return error("extra operand '" + EscapeLine(inv.operands[command->max_operands]) + "' for '" + usage + "'",
                 command);
  inv.command = command;
  // Set last, since an Invocation starts as kError and becomes runnable only after the checks
  // above have passed.
  inv.kind = Invocation::Kind::kRun;
  return inv;
}

// Needs a command whose operand count has been checked, or names[k] could run past the list. On
// failure, numbers may already hold earlier values: "float a 5 x" stores 5 before it fails on x.
bool check_operands(const Invocation &inv, std::vector<int32_t> *numbers, std::string *message) {
  std::vector<std::string> names;
  std::istringstream words(inv.command->operands);
  for (std::string w; words >> w;) {
    // Strips the brackets of an optional operand, so "[COUNT]" becomes "COUNT", the spelling
    // compared with below.
    if (w.front() == '[') w = w.substr(1, w.size() - 2);
    names.push_back(w);
  }
  for (size_t k = 0; k < inv.operands.size(); ++k) {
    const std::string &text = inv.operands[k];
    const std::string shown = "'" + EscapeLine(text) + "'";
    if (!(inv.command->numeric & (1u << k))) {
      if (!shellclient::IsUtf8(text)) {
        *message = std::string(inv.command->name) + ": " + names[k] + " " + shown + " is not valid UTF-8";
        return false;
      }
      continue;
    }
    int32_t value = 0;
    IntError e = parse_int32(text, &value);
    // Only COUNT has a lower bound of zero. "wait-ready -3" parses as an int32, so its sign is
    // tested here and the message gives 0 as the lower limit.
    bool count = names[k] == "COUNT";
    if (e == IntError::kNotANumber) {
      *message = std::string(inv.command->name) + ": " + names[k] + " must be an integer, not " + shown;
      return false;
    }
    if (e == IntError::kOutOfRange || (count && value < 0)) {
      *message = std::string(inv.command->name) + ": " + names[k] + " " + shown + " is out of range (" +
                 (count ? "0" : "-2147483648") + " to 2147483647)";
      return false;
    }
    numbers->push_back(value);
  }
  return true;
}

}  // namespace shellctl
