// Status names, escaping of outside text and address checks shared by the
// programs, shellctl and the stand-in server.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "shellclient/text.h"

namespace {

using shellclient::CheckAddress;
using shellclient::EscapeLine;
using shellclient::IsUtf8;

// The texts are std::string because one input holds a NUL byte, which would cut a C string short.
// escaped and utf8 are independent: a control character is valid UTF-8 and is escaped all the
// same.
struct TextCase {
  const char *what;
  std::string in;
  std::string escaped;
  bool utf8;
};

// Printable, well-formed sequences pass unchanged. Newline, tab and backslash get their
// two-character forms, and other control characters and malformed bytes become \xHH, byte by byte.
// The C1 control C2 9B therefore turns into two escapes, while C2 A0, just past the C1 range, is
// kept.
TEST(Text, EscapeLineAndIsUtf8) {
  // Some literals are split, as in "\x9b" "2J", because a hex escape swallows every hex digit that
  // follows it. The malformed rows sit on the edges of the encoding: ED 9F BF (U+D7FF) and EE 80
  // 80 (U+E000) are accepted, while ED A0 80 (U+D800), between them, is not.
  const TextCase cases[] = {
      {"plain", "lensframe 30", "lensframe 30", true},
      {"empty", "", "", true},
      {"newline, tab, backslash", "a\nb\tc\\d", "a\\nb\\tc\\\\d", true},
      {"C0 controls and DEL", std::string("\x1b[2J\r\x07\x7f", 7) + std::string(1, '\0'), "\\x1b[2J\\x0d\\x07\\x7f\\x00",
       true},
      {"C1 controls (CSI, NEL)", "x\xc2\x9b" "2J\xc2\x85y", "x\\xc2\\x9b2J\\xc2\\x85y", true},
      {"first printable after C1", "\xc2\xa0", "\xc2\xa0", true},
      {"two, three and four bytes", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x99\x82", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x99\x82",
       true},
      {"a lone byte", "a\xffz", "a\\xffz", false},
      {"cut short", "\xe2\x82", "\\xe2\\x82", false},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", false},
      {"overlong slash in three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", false},
      {"overlong slash in four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf", false},
      {"overlong U+007F", "\xc1\xbf", "\\xc1\\xbf", false},
      {"overlong U+07FF", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf", false},
      {"overlong U+FFFF", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf", false},
      {"overlong NUL", "a\xc0\x80" "b", "a\\xc0\\x80b", false},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", false},
      {"last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf", false},
      {"surrogate pair as two sequences", "\xed\xa0\xbd\xed\xb8\x82",
       "\\xed\\xa0\\xbd\\xed\\xb8\\x82", false},
      {"beside the surrogates", "\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", false},
      {"five-byte form", "\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80", false},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EscapeLine(c.in), c.escaped);
    EXPECT_EQ(IsUtf8(c.in), c.utf8);
  }
}

TEST(Text, StatusCodeNamesBothWays) {
  // 0 to 16 is the full range of gRPC status codes, OK to UNAUTHENTICATED. Each has to come back
  // from its name and from its decimal number.
  for (int n = 0; n <= 16; ++n) {
    grpc::StatusCode code = static_cast<grpc::StatusCode>(n);
    grpc::StatusCode back;
    // ASSERT rather than EXPECT, since back has no value to compare if parsing fails.
    ASSERT_TRUE(shellclient::ParseStatusCode(shellclient::StatusCodeName(code), &back)) << n;
    EXPECT_EQ(back, code);
    ASSERT_TRUE(shellclient::ParseStatusCode(std::to_string(n), &back)) << n;
    EXPECT_EQ(back, code);
  }
  EXPECT_STREQ(shellclient::StatusCodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DEADLINE_EXCEEDED");
  // A number past the last code gets a placeholder name. The list below shows that this name does
  // not parse back, unlike the real code UNKNOWN.
  EXPECT_STREQ(shellclient::StatusCodeName(static_cast<grpc::StatusCode>(17)), "UNKNOWN_CODE");
  grpc::StatusCode code;
  // Names are accepted in lower case too.
  EXPECT_TRUE(shellclient::ParseStatusCode("not_found", &code));
  EXPECT_EQ(code, grpc::StatusCode::NOT_FOUND);
  // Numbers get no leniency: a sign, a blank on either side or a value above 16 is refused,
  // however many digits it has.
  for (const char *bad : {"", "17", "99", "99999999999999999999", "-1", "+4", " 4", "LOUD", "UNKNOWN_CODE", "4 "})
    EXPECT_FALSE(shellclient::ParseStatusCode(bad, &code)) << bad;
}

TEST(Text, DescribeStatusEscapesTheMessage) {
  // The newline and the escape character come out as visible text, so a message from the other
  // side can neither break the line nor steer a terminal.
  EXPECT_EQ(shellclient::DescribeStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down\n\x1b[2J")),
            "UNAVAILABLE (14): down\\n\\x1b[2J");
  // The colon and space stay even when the message is empty.
  EXPECT_EQ(shellclient::DescribeStatus(grpc::Status::OK), "OK (0): ");
}

// value is compared only in rows whose error is kNone; the 0 in the refused rows is filler. min
// and max are inclusive.
struct IntCase {
  std::string text;
  long long min, max;
  shellclient::Signs signs;
  shellclient::IntError error;
  long long value;  // when accepted
};

TEST(Text, ParseInteger) {
  using shellclient::IntError;
  using shellclient::Signs;
  const long long kMin = LLONG_MIN, kMax = LLONG_MAX;
  // The shape of the whole text is judged before its size: twenty nines are out of range, but with
  // an x behind them they are not a number. A sign that is not allowed also makes the text not a
  // number, even where the value would fit. The smallest long long has to be accepted although its
  // magnitude, 9223372036854775808, does not fit in a positive long long. The row with "5\0" has
  // length 2, so stopping at the NUL would wrongly accept it.
  const IntCase cases[] = {
      {"0", 0, 9, Signs::kNone, IntError::kNone, 0},
      {"00042", 0, 99, Signs::kNone, IntError::kNone, 42},
      {"65535", 1, 65535, Signs::kNone, IntError::kNone, 65535},
      {"65536", 1, 65535, Signs::kNone, IntError::kOutOfRange, 0},
      {"0", 1, 65535, Signs::kNone, IntError::kOutOfRange, 0},
      {"99999999999999999999", 0, 65535, Signs::kNone, IntError::kOutOfRange, 0},
      {"-5", -10, 10, Signs::kAllowed, IntError::kNone, -5},
      {"+5", -10, 10, Signs::kAllowed, IntError::kNone, 5},
      {"-0", 0, 10, Signs::kAllowed, IntError::kNone, 0},
      {"-5", 0, 10, Signs::kNone, IntError::kNotANumber, 0},
      {"+5", 0, 10, Signs::kNone, IntError::kNotANumber, 0},
      {"-2147483648", INT32_MIN, INT32_MAX, Signs::kAllowed, IntError::kNone, INT32_MIN},
      {"2147483648", INT32_MIN, INT32_MAX, Signs::kAllowed, IntError::kOutOfRange, 0},
      {"-2147483649", INT32_MIN, INT32_MAX, Signs::kAllowed, IntError::kOutOfRange, 0},
      {"-9223372036854775808", kMin, kMax, Signs::kAllowed, IntError::kNone, kMin},
      {"9223372036854775807", kMin, kMax, Signs::kAllowed, IntError::kNone, kMax},
      {"9223372036854775808", kMin, kMax, Signs::kAllowed, IntError::kOutOfRange, 0},
      {"-9223372036854775809", kMin, kMax, Signs::kAllowed, IntError::kOutOfRange, 0},
      {"", 0, 10, Signs::kAllowed, IntError::kNotANumber, 0},
      {"-", -10, 10, Signs::kAllowed, IntError::kNotANumber, 0},
      {"+-1", -10, 10, Signs::kAllowed, IntError::kNotANumber, 0},
      {" 5", 0, 10, Signs::kAllowed, IntError::kNotANumber, 0},
      {"\t5", 0, 10, Signs::kAllowed, IntError::kNotANumber, 0},
      {"5 ", 0, 10, Signs::kAllowed, IntError::kNotANumber, 0},
      {"- 5", -10, 10, Signs::kAllowed, IntError::kNotANumber, 0},
      {"0x10", 0, 99, Signs::kNone, IntError::kNotANumber, 0},
      {"1e3", 0, 9999, Signs::kNone, IntError::kNotANumber, 0},
      {"99999999999999999999x", 0, 10, Signs::kNone, IntError::kNotANumber, 0},
      {std::string("5\0", 2), 0, 10, Signs::kNone, IntError::kNotANumber, 0},
      {"\xd9\xa5", 0, 10, Signs::kNone, IntError::kNotANumber, 0},  // ARABIC-INDIC DIGIT FIVE
  };
  for (const IntCase &c : cases) {
    // Escaped because some of the texts hold a tab, a NUL or bytes outside ASCII.
    SCOPED_TRACE(EscapeLine(c.text));
    // No row expects 12345, so finding it afterwards proves that a refused text left the output
    // untouched.
    long long value = 12345;
    EXPECT_EQ(shellclient::ParseInteger(c.text, c.min, c.max, c.signs, &value), c.error);
    EXPECT_EQ(value, c.error == IntError::kNone ? c.value : 12345) << "set only on success";
  }
}

// The same parser for every width, signedness and base the tree reads.
TEST(Text, ParseIntegerOfOtherTypesAndBases) {
  using shellclient::IntError;
  using shellclient::Signs;
  struct Case {
    std::string text;
    int base;
    IntError error;
  };
  // uint32_t, base 16: an address word and a port as /proc/net/tcp writes them.
  const Case hex_cases[] = {
      {"0100007F", 16, IntError::kNone},   {"ffffffff", 16, IntError::kNone}, {"100000000", 16, IntError::kOutOfRange},
      {"0x10", 16, IntError::kNotANumber}, {"-1", 16, IntError::kNotANumber}, {"12g", 16, IntError::kNotANumber},
      {"", 16, IntError::kNotANumber},
  };
  for (const Case &c : hex_cases) {
    SCOPED_TRACE(c.text);
    // A marker again: a refused text must leave the 7 in place.
    uint32_t value = 7;
    EXPECT_EQ(shellclient::ParseInteger(c.text, 0, UINT32_MAX, Signs::kNone, &value, c.base), c.error);
    if (c.error != IntError::kNone) {
      EXPECT_EQ(value, 7u);
    }
  }
  // The digits are read as one plain number, most significant first, with no swapping of bytes.
  uint32_t word = 0;
  ASSERT_EQ(shellclient::ParseInteger("0100007F", 0, UINT32_MAX, Signs::kNone, &word, 16), IntError::kNone);
  EXPECT_EQ(word, 0x0100007fu);

  // An unsigned type takes no '-', even where signs are allowed; '+' it takes.
  unsigned long count = 0;
  // Wrapping, as strtoul does, would turn "-1" into ULONG_MAX and pass the range check. The answer
  // is kNotANumber, not kOutOfRange, because the sign itself is refused.
  EXPECT_EQ(shellclient::ParseInteger("-1", 0, ULONG_MAX, Signs::kAllowed, &count), IntError::kNotANumber);
  // This is ULONG_MAX where unsigned long has 64 bits, which the test takes for granted. The text
  // one higher, below, has to be caught as an overflow and not wrap to 0.
  EXPECT_EQ(shellclient::ParseInteger("+18446744073709551615", 0, ULONG_MAX, Signs::kAllowed, &count), IntError::kNone);
  EXPECT_EQ(count, ULONG_MAX);
  EXPECT_EQ(shellclient::ParseInteger("18446744073709551616", 0, ULONG_MAX, Signs::kNone, &count), IntError::kOutOfRange);

  // int: the bounds of the type itself, and of the caller's range within it.
  int size = 0;
  EXPECT_EQ(shellclient::ParseInteger("2147483647", 1, INT_MAX, Signs::kNone, &size), IntError::kNone);
  EXPECT_EQ(size, INT_MAX);
  // One more than an int can hold. It must be reported as out of range, not narrowed to a negative
  // number.
  EXPECT_EQ(shellclient::ParseInteger("2147483648", 1, INT_MAX, Signs::kNone, &size), IntError::kOutOfRange);
  EXPECT_EQ(shellclient::ParseInteger("-2147483648", INT_MIN, INT_MAX, Signs::kAllowed, &size), IntError::kNone);
  EXPECT_EQ(size, INT_MIN);
  // At most one sign may lead; a second one stands where a digit is needed.
  EXPECT_EQ(shellclient::ParseInteger("--1", INT_MIN, INT_MAX, Signs::kAllowed, &size), IntError::kNotANumber);
  EXPECT_EQ(shellclient::ParseInteger("-+1", INT_MIN, INT_MAX, Signs::kAllowed, &size), IntError::kNotANumber);
}

// An argument is split at its first '=', and only if it begins with "--". In
// "--fail=SetAppFloat=NOT_FOUND:x=y" the later '=' signs therefore stay in the value, while "-x=1"
// and "app=1" remain whole as the name.
TEST(Text, SplitOption) {
  struct Case {
    const char *arg, *name, *value;
    // Tells "--target=", which gives an empty value, from "--listen", which gives none; value is
    // empty in both.
    bool inline_value;
  };
  const Case cases[] = {
      {"--listen=127.0.0.1:0", "--listen", "127.0.0.1:0", true},
      {"--fail=SetAppFloat=NOT_FOUND:x=y", "--fail", "SetAppFloat=NOT_FOUND:x=y", true},
      {"--target=", "--target", "", true},
      {"--listen", "--listen", "", false},
      {"-x=1", "-x=1", "", false},
      {"app=1", "app=1", "", false},
      {"", "", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    shellclient::OptionArgument split = shellclient::SplitOption(c.arg);
    EXPECT_EQ(split.name, c.name);
    EXPECT_EQ(split.value, c.value);
    EXPECT_EQ(split.inline_value, c.inline_value);
  }
}

// allow_zero sets the lowest port accepted, 0 or 1, and the problem text names the range
// accordingly. Port 0 asks the system to pick a free port, which makes sense for listening but not
// for connecting.
struct AddressCase {
  std::string address;
  bool allow_zero;
  const char *problem;  // null: accepted
};

TEST(Text, CheckAddress) {
  const AddressCase cases[] = {
      {"127.0.0.1:14005", false, nullptr},
      {"localhost:1", false, nullptr},
      {"[::1]:65535", false, nullptr},
      {"dns:///localhost:50051", false, nullptr},
      {"ipv4:127.0.0.1:80", false, nullptr},
      {"unix:/run/shell.sock", false, nullptr},
      {"unix-abstract:shell", false, nullptr},
      {"127.0.0.1:0", true, nullptr},
      {"127.0.0.1:0", false, "port '0' of '127.0.0.1:0' is not a number from 1 to 65535"},
      {"127.0.0.1:99999", false, "port '99999' of '127.0.0.1:99999' is not a number from 1 to 65535"},
      {"127.0.0.1:65536", true, "port '65536' of '127.0.0.1:65536' is not a number from 0 to 65535"},
      {"127.0.0.1:99999999999999999999", true,
       "port '99999999999999999999' of '127.0.0.1:99999999999999999999' is not a number from 0 to 65535"},
      {"127.0.0.1:00080", false, nullptr},
      {"127.0.0.1: 80", false, "port ' 80' of '127.0.0.1: 80' is not a number from 1 to 65535"},
      {"127.0.0.1:-1", false, "port '-1' of '127.0.0.1:-1' is not a number from 1 to 65535"},
      {"127.0.0.1:+80", false, "port '+80' of '127.0.0.1:+80' is not a number from 1 to 65535"},
      {"127.0.0.1:", false, "port '' of '127.0.0.1:' is not a number from 1 to 65535"},
      {"127.0.0.1:1\x1b", false, "port '1\\x1b' of '127.0.0.1:1\\x1b' is not a number from 1 to 65535"},
      {"localhost", false, "'localhost' has no port (HOST:PORT or unix:PATH)"},
      {"[::1]", false, "'[::1]' has no port (HOST:PORT or unix:PATH)"},
      {"unix:", false, "'unix:' names no socket"},
  };
  for (const AddressCase &c : cases) {
    SCOPED_TRACE(c.address);
    // Starts empty and has to be empty still after an accepted address, which is what a null
    // problem in the table stands for.
    std::string problem;
    EXPECT_EQ(CheckAddress(c.address, c.allow_zero, &problem), c.problem == nullptr);
    EXPECT_EQ(problem, c.problem ? c.problem : "");
  }
}

// Brackets go only as a matching pair around the whole text, both literal or both percent-encoded,
// with the hex digit in either case. Half a pair, or a mixed one such as "%5B::1]", is returned
// unchanged. A lone "[" must not be taken for both ends at once, and "[]" leaves an empty host.
TEST(Text, UnbracketHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"[::1]", "::1"},           {"%5B::1%5D", "::1"},       {"%5bfe80::1%5d", "fe80::1"},
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},             {"[]", ""},
      {"[::1", "[::1"},           {"::1]", "::1]"},           {"%5B::1]", "%5B::1]"},
      {"[", "["},                 {"%5B%5D", ""},             {"", ""},
  };
  for (const auto &[in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(shellclient::UnbracketHost(in), out);
  }
}

}  // namespace
