#pragma once

// The command line of every tool, read one way: options first or mixed
// with operands as each tool decides, "--name VALUE" and "--name=VALUE"
// alike, "--" before operands that begin with '-'; and one way to say what
// is wrong with it.

#include <string>
#include <vector>

namespace toolcli {

struct OptionSpec {
  int id;
  const char *name;  // "--listen"
  char alias;        // 'h' for "-h"; 0 for none
  bool takes_value;
};

class OptionReader {
 public:
  enum class Item { kOption, kOperand, kEnd, kError };

  // Reads args[first] onwards, from a copy of its own.
  OptionReader(const std::vector<std::string> &args, size_t first, std::vector<OptionSpec> options);

  // Where a word of one '-' that is no option ("-20") is an operand rather
  // than an unknown option: after shellctl's command, where numbers may be
  // negative. Words of two are options all the same.
  void set_dash_words_are_operands(bool yes) { dash_words_are_operands_ = yes; }

  // The next item. kOption: id(), name() as written and value(); kOperand:
  // text(); kError: error(), with outside text escaped, and name() of the
  // option word at fault.
  Item Next();

  int id() const { return id_; }
  const std::string &name() const { return name_; }
  const std::string &value() const { return value_; }
  const std::string &text() const { return text_; }
  const std::string &error() const { return error_; }
  // The index of the next word to read.
  size_t index() const { return next_; }

 private:
  Item Fail(const std::string &message);

  std::vector<std::string> args_;
  size_t next_;
  std::vector<OptionSpec> options_;
  bool dash_words_are_operands_ = false;
  bool options_done_ = false;
  int id_ = 0;
  std::string name_, value_, text_, error_;
};

// "PROGRAM: MESSAGE", then `usage` when given, then "Try 'HELP' for more
// information." on standard error; HELP is "PROGRAM --help" unless given.
// Returns 2, the exit status of a bad command line.
int usage_error(const std::string &program, const std::string &message, const std::string &usage = "",
                const std::string &help = "");

// gRPC's own log lines off: a tool's standard error is for its own.
void quiet_grpc_log();

}  // namespace toolcli
