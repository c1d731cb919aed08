/*
 * Reads a command line one item at a time and prints the tools' usage errors. Each call of Next()
 * takes a word, plus a second one when an option's value stands apart, and leaves the details in
 * members that the accessors return until a later call overwrites them.
 */
#include "common/options.h"

#include <grpc/support/log.h>

#include <cstdio>

#include "shellclient/text.h"

namespace toolcli {

using shellclient::EscapeLine;

OptionReader::OptionReader(const std::vector<std::string> &args, size_t first, std::vector<OptionSpec> options)
    : args_(args), next_(first), options_(std::move(options)) {}

OptionReader::Item OptionReader::Fail(const std::string &message) {
  error_ = message;
  return Item::kError;
}

OptionReader::Item OptionReader::Next() {
  if (next_ >= args_.size()) return Item::kEnd;
  const std::string &arg = args_[next_++];
  // A lone "-" is too short to be an option and counts as an operand.
  bool dashed = arg.size() >= 2 && arg[0] == '-';
  if (options_done_ || !dashed) {
    text_ = arg;
    return Item::kOperand;
  }
  if (arg == "--") {
    options_done_ = true;
    // This goes one level deep at most: options_done_ now makes a further "--" an operand.
    return Next();
  }

  bool long_form = arg[1] == '-';
  // "--listen=a:1" is cut at the first '=', so a value may itself contain one.
  size_t eq = long_form ? arg.find('=') : std::string::npos;
  std::string written = arg.substr(0, eq);
  name_ = written;
  const OptionSpec *spec = nullptr;
  // A short option must be the whole word, so -hv is not read as -h and -v.
  for (const OptionSpec &o : options_)
    if (long_form ? written == o.name : (o.alias && arg.size() == 2 && arg[1] == o.alias)) spec = &o;
  if (!spec) {
    if (!long_form && dash_words_are_operands_) {
      text_ = arg;
      return Item::kOperand;
    }
    return Fail("unknown option '" + EscapeLine(arg) + "'");
  }

  id_ = spec->id;
  value_.clear();
  if (!spec->takes_value) {
    if (eq != std::string::npos) return Fail("option " + name_ + " takes no value");
    return Item::kOption;
  }
  if (eq != std::string::npos) {
    value_ = arg.substr(eq + 1);
  } else if (next_ < args_.size()) {
    // The next word is taken whatever it looks like, even "--".
    value_ = args_[next_++];
  } else {
    return Fail("option " + name_ + " needs a value");
  }
  return Item::kOption;
}

int usage_error(const std::string &program, const std::string &message, const std::string &usage,
                const std::string &help) {
  std::string more = help.empty() ? program + " --help" : help;
  fprintf(stderr, "%s: %s\n%sTry '%s' for more information.\n", program.c_str(), message.c_str(), usage.c_str(),
          more.c_str());
  return 2;
}

namespace {
void drop_log_line(gpr_log_func_args *) {}
}  // namespace

void quiet_grpc_log() { gpr_set_log_function(drop_log_line); }

}  // namespace toolcli
