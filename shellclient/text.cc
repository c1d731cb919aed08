#include "shellclient/text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace shellclient {

namespace {

// In the order of grpc::StatusCode, 0 to 16.
const char *const kCodeNames[] = {"OK",
                                  "CANCELLED",
                                  "UNKNOWN",
                                  "INVALID_ARGUMENT",
                                  "DEADLINE_EXCEEDED",
                                  "NOT_FOUND",
                                  "ALREADY_EXISTS",
                                  "PERMISSION_DENIED",
                                  "RESOURCE_EXHAUSTED",
                                  "FAILED_PRECONDITION",
                                  "ABORTED",
                                  "OUT_OF_RANGE",
                                  "UNIMPLEMENTED",
                                  "INTERNAL",
                                  "UNAVAILABLE",
                                  "DATA_LOSS",
                                  "UNAUTHENTICATED"};
// Taken from the table, 17 entries, so the bounds check in StatusCodeName and the range in
// ParseStatusCode move with it.
constexpr int kCodeCount = sizeof kCodeNames / sizeof kCodeNames[0];

// Code point of the UTF-8 sequence at s[i] and its length, or length 0
// where the bytes are not UTF-8 (overlong forms and surrogates included).
size_t decode(const std::string &s, size_t i, unsigned *code_point) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  }
  // min is the smallest code point that needs this many bytes. A lower result is an overlong form:
  // C0 80 decodes to 0, below 0x80, and is refused.
  if ((c & 0xe0) == 0xc0) {
    n = 2, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is refused before the loop can read past it.
  if (i + n > s.size()) return 0;
  // The mask drops the length bits of the first byte: 0x1f, 0x0f or 0x07 for n of 2, 3 or 4. For
  // C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xe9.
  unsigned cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *code_point = cp;
  return n;
}

void append_hex(std::string *out, unsigned char c) {
  char hex[8];
  snprintf(hex, sizeof hex, "\\x%02x", c);
  *out += hex;
}

}  // namespace

const char *StatusCodeName(grpc::StatusCode code) {
  int n = static_cast<int>(code);
  return n >= 0 && n < kCodeCount ? kCodeNames[n] : "UNKNOWN_CODE";
}

bool ParseStatusCode(const std::string &text, grpc::StatusCode *code) {
  int number = 0;
  switch (ParseInteger(text, 0, kCodeCount - 1, Signs::kNone, &number)) {
    case IntError::kNone:
      *code = static_cast<grpc::StatusCode>(number);
      return true;
    case IntError::kOutOfRange:
      return false;
    case IntError::kNotANumber:
      break;
  }
  std::string upper = text;
  for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (int n = 0; n < kCodeCount; ++n) {
    if (upper == kCodeNames[n]) {
      *code = static_cast<grpc::StatusCode>(n);
      return true;
    }
  }
  return false;
}

std::string DescribeStatus(const grpc::Status &status) {
  return std::string(StatusCodeName(status.error_code())) + " (" + std::to_string(status.error_code()) +
         "): " + EscapeLine(status.error_message());
}

std::string EscapeLine(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned cp = 0;
    size_t n = decode(text, i, &cp);
    // Doubled so that a backslash and an n already in the text cannot be mistaken for an escaped
    // newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      // C1 controls act on terminals too; each of their bytes is shown.
      size_t bytes = n == 0 ? 1 : n;
      // An invalid byte is shown alone and decoding resumes at the next one: C3 before '(' gives
      // \xc3(. The valid control U+009B gives both its bytes, \xc2\x9b.
      for (size_t k = 0; k < bytes; ++k) append_hex(&out, static_cast<unsigned char>(text[i + k]));
      i += bytes;
      continue;
    } else {
      out.append(text, i, n);
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

bool IsUtf8(const std::string &text) {
  unsigned cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = decode(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

OptionArgument SplitOption(const std::string &arg) {
  OptionArgument split;
  size_t eq = arg.find('=');
  // "--a=b=c" gives the value "b=c". "--a=" gives an empty value with inline_value true, which
  // tells it from a plain "--a".
  if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
    split.name = arg.substr(0, eq);
    split.value = arg.substr(eq + 1);
    split.inline_value = true;
  } else {
    split.name = arg;
  }
  return split;
}

bool CheckAddress(const std::string &address, bool allow_port_zero, std::string *problem) {
  for (const char *scheme : {"unix:", "unix-abstract:"}) {
    std::string prefix = scheme;
    if (address.compare(0, prefix.size(), prefix) != 0) continue;
    if (address.size() > prefix.size()) return true;
    *problem = "'" + address + "' names no socket";
    return false;
  }
  std::string rest = address;
  for (const char *scheme : {"dns:", "ipv4:", "ipv6:"}) {
    std::string prefix = scheme;
    if (rest.compare(0, prefix.size(), prefix) == 0) rest = rest.substr(prefix.size());
  }
  // "dns://AUTHORITY/HOST:PORT" names its resolver first.
  if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  }
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    *problem = "'" + EscapeLine(address) + "' has no port (HOST:PORT or unix:PATH)";
    return false;
  }
  std::string port = rest.substr(colon + 1);
  const char *range = allow_port_zero ? "0 to 65535" : "1 to 65535";
  int number = 0;
  if (ParseInteger(port, allow_port_zero ? 0 : 1, 65535, Signs::kNone, &number) != IntError::kNone) {
    *problem = "port '" + EscapeLine(port) + "' of '" + EscapeLine(address) + "' is not a number from " + range;
    return false;
  }
  return true;
}

std::string UnbracketHost(const std::string &host) {
  // gRPC writes an IPv6 peer as a URI, its brackets percent-encoded: "ipv6:%5B::1%5D:52144".
  static const std::pair<const char *, const char *> kBrackets[] = {{"[", "]"}, {"%5B", "%5D"}, {"%5b", "%5d"}};
  for (const auto &[open, close] : kBrackets) {
    size_t n = strlen(open), m = strlen(close);
    if (host.size() >= n + m && host.compare(0, n, open) == 0 && host.compare(host.size() - m, m, close) == 0)
      return host.substr(n, host.size() - n - m);
  }
  return host;
}

}  // namespace shellclient
