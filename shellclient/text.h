#pragma once

// Text at the edges of a call, shared by the programs, shellctl and the
// servers: status code names, outside text made safe for a terminal, and the
// checks a command line makes before it dials or listens.

#include <string>

#include <grpcpp/grpcpp.h>

#include "shellclient/parse_integer.h"

namespace shellclient {

// "DEADLINE_EXCEEDED"; "UNKNOWN_CODE" for a number outside gRPC's codes.
const char *StatusCodeName(grpc::StatusCode code);
// A code by name in any letter case ("not_found") or by number 0 to 16.
bool ParseStatusCode(const std::string &text, grpc::StatusCode *code);
// "DEADLINE_EXCEEDED (4): Deadline Exceeded", the message escaped.
std::string DescribeStatus(const grpc::Status &status);

// Makes untrusted text safe for one terminal line: C0 and C1 controls,
// DEL, backslash and bytes that are not UTF-8 are written as \n, \t, \\ or
// \xNN (one per byte); everything else is kept.
std::string EscapeLine(const std::string &text);
// Whether the bytes are UTF-8 that a protobuf string field accepts.
bool IsUtf8(const std::string &text);

// A command-line argument split at its first '=' when it is "--name=value":
// name "--name", value "value", inline true. Anything else is the name whole.
struct OptionArgument {
  std::string name;
  std::string value;
  bool inline_value = false;
};
OptionArgument SplitOption(const std::string &arg);

// Checks a gRPC address before use: "unix:PATH", or HOST:PORT with the port
// a decimal number from 1 to 65535 (from 0 when `allow_port_zero`, for a
// server that picks a free one). On failure `problem` says what is wrong,
// with outside text escaped.
bool CheckAddress(const std::string &address, bool allow_port_zero, std::string *problem);

// The host of HOST:PORT without the brackets that set an IPv6 address apart
// from its port: "[::1]" and the "%5B::1%5D" of a URI (any letter case)
// give "::1". Anything else is returned as it is.
std::string UnbracketHost(const std::string &host);

}  // namespace shellclient
