// Status names, escaping of outside text and address checks shared by the
// programs, shellctl and the stand-in server.

#include <gtest/gtest.h>

#include "shellclient/text.h"

namespace {

using shellclient::CheckAddress;
using shellclient::EscapeLine;
using shellclient::IsUtf8;

struct TextCase {
  const char *what;
  std::string in;
  std::string escaped;
  bool utf8;
};

TEST(Text, EscapeLineAndIsUtf8) {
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
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", false},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EscapeLine(c.in), c.escaped);
    EXPECT_EQ(IsUtf8(c.in), c.utf8);
  }
}

TEST(Text, StatusCodeNamesBothWays) {
  for (int n = 0; n <= 16; ++n) {
    grpc::StatusCode code = static_cast<grpc::StatusCode>(n);
    grpc::StatusCode back;
    ASSERT_TRUE(shellclient::ParseStatusCode(shellclient::StatusCodeName(code), &back)) << n;
    EXPECT_EQ(back, code);
    ASSERT_TRUE(shellclient::ParseStatusCode(std::to_string(n), &back)) << n;
    EXPECT_EQ(back, code);
  }
  EXPECT_STREQ(shellclient::StatusCodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DEADLINE_EXCEEDED");
  EXPECT_STREQ(shellclient::StatusCodeName(static_cast<grpc::StatusCode>(17)), "UNKNOWN_CODE");
  grpc::StatusCode code;
  EXPECT_TRUE(shellclient::ParseStatusCode("not_found", &code));
  EXPECT_EQ(code, grpc::StatusCode::NOT_FOUND);
  for (const char *bad : {"", "17", "99", "-1", "+4", "LOUD", "UNKNOWN_CODE", "4 "})
    EXPECT_FALSE(shellclient::ParseStatusCode(bad, &code)) << bad;
}

TEST(Text, DescribeStatusEscapesTheMessage) {
  EXPECT_EQ(shellclient::DescribeStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down\n\x1b[2J")),
            "UNAVAILABLE (14): down\\n\\x1b[2J");
  EXPECT_EQ(shellclient::DescribeStatus(grpc::Status::OK), "OK (0): ");
}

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
    std::string problem;
    EXPECT_EQ(CheckAddress(c.address, c.allow_zero, &problem), c.problem == nullptr);
    EXPECT_EQ(problem, c.problem ? c.problem : "");
  }
}

}  // namespace
