#pragma once

// shellctl's commands: one row each, with its operands and its handler.

#include <cstdint>
#include <string>
#include <vector>

#include "shellclient/shell_client.h"

namespace shellctl {

enum class OperandKind {
  kText,   // UTF-8, what the service's string fields carry
  kInt32,  // a coordinate or a size
  kCount,  // an int32 from 0
};

struct Operand {
  const char *name;  // "APP"; shown as "[COUNT]" when optional
  OperandKind kind;
  bool optional = false;
  int32_t fallback = 0;  // the number of an optional operand not given
};

struct Command;

// One checked operand: its text, and its value when it is a number.
struct Value {
  std::string text;
  int32_t number = 0;
};

// What a handler works with.
struct Call {
  const Command &command;
  ShellClient &client;
  const std::string &target;
  std::vector<Value> values;  // one per operand of the row, optional ones filled in
  grpc::Status status;

  const std::string &text(size_t i) const { return values[i].text; }
  int32_t number(size_t i) const { return values[i].number; }
  // The exit status of the request just made: 0, or 1 after the line that
  // names the row's RPC and the status.
  int Finish() const;
};

struct Command {
  const char *name;  // "float"
  const char *rpc;   // "SetAppFloat"
  std::vector<Operand> operands;
  const char *summary;
  const char *details;
  int (*run)(Call &call);  // the exit status

  // "float APP X Y"
  std::string synopsis() const;
};

const std::vector<Command> &commands();
const Command *find_command(const std::string &name);

}  // namespace shellctl
