// shellctl run as a child against the fake shell server on loopback. Each test
// process has a network namespace of its own, so the fixed port is free.

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>

#include "child_process.h"
#include "fake_shell_server.h"

namespace {

using namespace std::chrono_literals;
using testchild::Result;

// Runs shellctl with a given command line and checks its exit status, its two output streams and,
// where a server takes part, the requests that server recorded. Status 0 stands for success, 1 for
// a call that failed and 2 for a command line that was refused. Most tests use a fixture that
// starts a server on a free port and puts its address in front of the arguments; those about the
// default endpoint, bad targets, a missing server and help run the program directly. Repetitive
// cases are table rows, named and printed from their arguments.
const std::string kMethodPrefix = "/kiv_shell_ipc.KivShellManagerService/";

// Adds only the program itself. Without a --target among the arguments, the program's default
// endpoint is used.
Result shellctl(std::vector<std::string> args) {
  args.insert(args.begin(), SHELLCTL);
  return testchild::run(args);
}

// "03_float_lensframe_30_400": readable and unique test names for table rows.
std::string CaseName(size_t index, const std::vector<std::string> &args) {
  // The index makes the name unique, even when two rows differ only in characters that become
  // underscores; the padding keeps rows below 100 in order when sorted by name.
  std::string name = (index < 10 ? "0" : "") + std::to_string(index);
  for (const std::string &arg : args) {
    name += '_';
    // GoogleTest names may hold only letters, digits and underscores, so HDMI-A-1 becomes
    // HDMI_A_1. The cast matters for the rows with bytes above 0x7f: isalnum is undefined for a
    // negative char.
    for (char c : arg) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  // Cutting the end cannot make two names equal, because the index stands at the front.
  return name.substr(0, 48);
}

// Table rows print as their command lines in listings and failures.
void PrintArgs(const std::vector<std::string> &args, std::ostream *os) {
  *os << "shellctl";
  // The quotes keep empty operands and leading spaces visible.
  for (const std::string &arg : args) *os << " '" << arg << "'";
}

// Works for any row type with an `args` member, so each table names its rows with RowName<its
// type>.
template <typename Case>
std::string RowName(const ::testing::TestParamInfo<Case> &info) {
  return CaseName(info.index, info.param.args);
}

// The fields of a recorded request, compared with a text-format expectation.
void ExpectFields(const fakeshell::Request &request, const std::string &text) {
  // A fatal failure here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(request.message) << request.name << " did not parse";
  // New() makes an empty message of the same type as the one received, so a single helper serves
  // every request type.
  std::unique_ptr<google::protobuf::Message> expected(request.message->New());
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, expected.get())) << text;
  // Compares whole messages, so a field that was sent but not expected fails too. Rows with a zero
  // or an empty operand leave that field out of the expectation: a field at its default value
  // equals one that was never set.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*expected, *request.message))
      << "received: " << request.message->ShortDebugString() << "\nexpected: " << expected->ShortDebugString();
}

class Shellctl : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
  // server.
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }

  // The target goes in front because shellctl refuses that option after the command. It also means
  // that the command line is never quite empty, even for a row without arguments.
  Result Call(std::vector<std::string> args) {
    args.insert(args.begin(), "--target=" + server_.address());
    return shellctl(args);
  }

  // Port 0 lets the system pick a free port, so the address is only asked for once the server has
  // started.
  fakeshell::FakeShellServer server_{"127.0.0.1:0"};
};

// ---- one request per subcommand ----

struct RequestCase {
  std::vector<std::string> args;
  // The bare method name; the test puts kMethodPrefix in front to compare the full gRPC path.
  std::string rpc;
  // Parsed into the type of the message received, so a field name unknown to that type fails the
  // test.
  std::string fields;  // text format
};
void PrintTo(const RequestCase &c, std::ostream *os) { PrintArgs(c.args, os); }

// Shellctl already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ShellctlRequests : public Shellctl, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ShellctlRequests, SendsTheFieldsGiven) {
  const RequestCase &c = GetParam();
  Result r = Call(c.args);
  EXPECT_EQ(r.status, 0) << r.err;
  // Success is silent. This holds for the `outputs` row too, since the server has been given no
  // outputs to list.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::vector<fakeshell::Request> requests = server_.Requests();
  // Fatal because requests[0] is read next; it also shows that a command sends exactly one
  // request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, kMethodPrefix + c.rpc);
  ExpectFields(requests[0], c.fields);
}

// The rows cover both ends of the 32-bit range, an explicit plus sign, and negative numbers that
// must not be taken for options. After `--` even -h and --odd are app ids. The octal escapes
// \303\244 in the text format are the bytes c3 a4 given on the command line.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellctlRequests,
    ::testing::Values(
        RequestCase{{"activate", "lensframe", "HDMI-A-1"}, "ActivateApp",
                    "app_id: 'lensframe' output_name: 'HDMI-A-1'"},
        RequestCase{{"deactivate", "lensframe"}, "DeactivateApp", "app_id: 'lensframe'"},
        RequestCase{{"float", "lensframe", "30", "400"}, "SetAppFloat", "app_id: 'lensframe' x_pos: 30 y_pos: 400"},
        RequestCase{{"float", "tilewright-client", "-2147483648", "2147483647"}, "SetAppFloat",
                    "app_id: 'tilewright-client' x_pos: -2147483648 y_pos: 2147483647"},
        RequestCase{{"float", "lensframe", "0", "-0"}, "SetAppFloat", "app_id: 'lensframe'"},
        RequestCase{{"fullscreen", "tilewright-client"}, "SetAppFullscreen", "app_id: 'tilewright-client'"},
        RequestCase{{"normal", "tilewright-client"}, "SetAppNormal", "app_id: 'tilewright-client'"},
        RequestCase{{"on-output", "tilewright-client", "DP-2"}, "SetAppOnOutput",
                    "app_id: 'tilewright-client' output: 'DP-2'"},
        RequestCase{{"on-output", "tilewright-client", ""}, "SetAppOnOutput", "app_id: 'tilewright-client'"},
        RequestCase{{"position", "lensframe", "-20", "+15"}, "SetAppPosition", "app_id: 'lensframe' x: -20 y: 15"},
        RequestCase{{"scale", "lensframe", "640", "720"}, "SetAppScale",
                    "app_id: 'lensframe' width: 640 height: 720"},
        RequestCase{{"fullscreen", "kamera-\xc3\xa4 2"}, "SetAppFullscreen", "app_id: 'kamera-\\303\\244 2'"},
        RequestCase{{"float", "--", "-h", "1", "2"}, "SetAppFloat", "app_id: '-h' x_pos: 1 y_pos: 2"},
        RequestCase{{"fullscreen", "--", "--odd"}, "SetAppFullscreen", "app_id: '--odd'"},
        RequestCase{{"outputs"}, "GetOutputs", ""}),
    RowName<RequestCase>);

// ---- output of outputs and watch ----

TEST_F(Shellctl, OutputsPrintsOneNameALineInServerOrder) {
  // An empty name still gets its own line, so the line count matches the number of outputs.
  server_.SetOutputs({"HDMI-A-1", "", "DP-2"});
  Result r = Call({"outputs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "HDMI-A-1\n\nDP-2\n");
}

TEST_F(Shellctl, OutputsEscapesControlCharactersFromTheServer) {
  // A newline in a name would look like a second output, and an escape sequence could act on the
  // terminal. The backslash is doubled so that a real one cannot be confused with the start of an
  // escape.
  server_.SetOutputs({"evil\n\x1b]0;title\x07", "back\\slash"});
  Result r = Call({"outputs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "evil\\n\\x1b]0;title\\x07\nback\\\\slash\n");
}

TEST_F(Shellctl, OutputsEscapesC1ControlsAndBytesThatAreNotUtf8) {
  // The literal is split after \x9b because a hex escape takes every hex digit that follows and
  // would swallow the 2. U+009B and U+0085 are control characters although their two-byte
  // encodings are valid UTF-8, so they are escaped byte by byte, while the accented letter and the
  // euro sign pass unchanged.
  server_.SetOutputs({"csi\xc2\x9b" "2J", "nel\xc2\x85", "caf\xc3\xa9 \xe2\x82\xac"});
  Result r = Call({"outputs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "csi\\xc2\\x9b2J\nnel\\xc2\\x85\ncaf\xc3\xa9 \xe2\x82\xac\n");
}

TEST_F(Shellctl, WatchEscapesControlsInAppIds) {
  // Split for the same reason: b is a hex digit. In the second id, \t is a tab followed by the
  // letters ab.
  server_.SetStateScript({{1, "a\xc2\x9b" "b"}, {2, "t\tab"}});
  Result r = Call({"watch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\\xc2\\x9bb 1\nt\\tab 2\n");
}

TEST_F(Shellctl, WatchPrintsEveryStateUntilTheStreamEnds) {
  // The script gives the state before the app id, whereas shellctl prints the id first. An id may
  // contain spaces, so a reader of the output has to split at the last one.
  server_.SetStateScript({{1, "lensframe"}, {0, "tilewright-client"}, {-3, "two words"}});
  Result r = Call({"watch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "lensframe 1\ntilewright-client 0\ntwo words -3\n");
  // The closing remark goes to standard error, which leaves nothing but states on standard output.
  EXPECT_NE(r.err.find("shellctl: stream ended: OK"), std::string::npos) << r.err;
}

TEST_F(Shellctl, WatchReportsTheFinalErrorAfterTheStates) {
  // The stream delivers its states first and its status last, so the state already received must
  // be printed even though the command fails.
  server_.SetStateScript({{2, "lensframe"}}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "compositor going down"));
  Result r = Call({"watch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "lensframe 2\n");
  EXPECT_NE(r.err.find("shellctl: AppStatusState failed: UNAVAILABLE (14): compositor going down"), std::string::npos)
      << r.err;
}

TEST_F(Shellctl, WaitReadyReturnsOnceTheServerIsReachable) {
  // The count only limits the wait: with the server already up, the command succeeds without
  // printing anything.
  Result r = Call({"wait-ready", "20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// ---- the server answers with an error ----

struct ErrorCase {
  std::vector<std::string> args;
  std::string rpc;
  grpc::StatusCode code;
  std::string message;
  // Looked up as a substring, so a row may leave out the program's prefix.
  std::string expected;  // on standard error
};
void PrintTo(const ErrorCase &c, std::ostream *os) { PrintArgs(c.args, os); }

class ShellctlServerErrors : public Shellctl, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ShellctlServerErrors, ExitOneWithCodeAndMessage) {
  const ErrorCase &c = GetParam();
  // Set before the program runs, since the one call it makes must already meet the error.
  server_.SetStatus(c.rpc, grpc::Status(c.code, c.message));
  Result r = Call(c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  // A single request shows that the failed call was not sent again.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The message is text from the server, so it is escaped like output names: the byte 1b in the last
// row comes out as \x1b.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellctlServerErrors,
    ::testing::Values(
        ErrorCase{{"float", "lensframe", "30", "400"}, "SetAppFloat", grpc::StatusCode::NOT_FOUND,
                  "no window 'lensframe'", "shellctl: SetAppFloat failed: NOT_FOUND (5): no window 'lensframe'\n"},
        ErrorCase{{"fullscreen", "x"}, "SetAppFullscreen", grpc::StatusCode::PERMISSION_DENIED, "not yours",
                  "SetAppFullscreen failed: PERMISSION_DENIED (7): not yours\n"},
        ErrorCase{{"outputs"}, "GetOutputs", grpc::StatusCode::INTERNAL, "no outputs yet",
                  "GetOutputs failed: INTERNAL (13): no outputs yet\n"},
        ErrorCase{{"scale", "x", "1", "1"}, "SetAppScale", grpc::StatusCode::INVALID_ARGUMENT, "bad\x1b[2Jsize",
                  "SetAppScale failed: INVALID_ARGUMENT (3): bad\\x1b[2Jsize\n"}),
    RowName<ErrorCase>);

TEST_F(Shellctl, TimeoutEndsACallThatIsNeverAnswered) {
  server_.Hold("SetAppPosition");
  // The server holds the answer back, so only the one-second timeout can end this call.
  Result r = Call({"--timeout", "1", "position", "lensframe", "1", "2"});
  // Lets the held call go once the client has ended, before the fixture takes the server down.
  server_.Release("SetAppPosition");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SetAppPosition failed: DEADLINE_EXCEEDED (4)"), std::string::npos) << r.err;
}

TEST_F(Shellctl, UnaryCallsHaveATenSecondDeadlineByDefault) {
  // gRPC deadlines are system_clock times, so the bracket around the run uses that clock as well.
  auto before = std::chrono::system_clock::now();
  Result r = Call({"normal", "lensframe"});
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The client fixes its deadline somewhere between `before` and `after`, so it must lie ten
  // seconds past that interval. gRPC sends the time remaining rather than a clock time and the
  // server works the deadline out again, hence the 100 ms of slack on either side.
  EXPECT_GE(server_.Requests()[0].deadline, before + 10s - 100ms);
  EXPECT_LE(server_.Requests()[0].deadline, after + 10s + 100ms);
}

TEST_F(Shellctl, TimeoutZeroSetsNoDeadline) {
  // Zero means no limit, not a deadline that has already passed. The two calls also cover both
  // spellings of the option, with a space and with an equals sign.
  Result r = Call({"--timeout", "0", "outputs"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Call({"--timeout=0", "float", "lensframe", "1", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<fakeshell::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The latest time_point is how a call without a deadline appears on the server.
  for (const fakeshell::Request &request : requests)
    EXPECT_EQ(request.deadline, std::chrono::system_clock::time_point::max()) << request.name;
}

TEST_F(Shellctl, WatchHasNoDeadlineWhateverTheTimeout) {
  server_.SetStateScript({{1, "lensframe"}});
  // The timeout is accepted but not applied: a watch lasts as long as its stream, which here ends
  // when the script runs out.
  Result r = Call({"--timeout", "1", "watch"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].deadline, std::chrono::system_clock::time_point::max());
}

// ---- the fixed endpoint, with and without a server ----

TEST(ShellctlEndpoint, DefaultTargetIsTheFixedEndpoint) {
  fakeshell::FakeShellServer server;  // 127.0.0.1:14005
  ASSERT_TRUE(server.Start()) << server.error();
  // Runs without --target, so the request can only arrive if the program's built-in address is the
  // one this server listens on.
  Result r = shellctl({"float", "lensframe", "30", "400"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.Requests().size(), 1u);
  ExpectFields(server.Requests()[0], "app_id: 'lensframe' x_pos: 30 y_pos: 400");
}

TEST(ShellctlEndpoint, UnixSocketTarget) {
  std::string dir = ::testing::TempDir() + "shellctl-test-XXXXXX";
  // mkdtemp fills in the X's in place, so the socket address must be built from `dir` after this
  // call.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string address = std::string("unix:") + dir + "/shell.sock";
  {
    // The scope ends the server before its socket and directory are removed.
    fakeshell::FakeShellServer server(address);
    ASSERT_TRUE(server.Start()) << server.error();
    Result r = shellctl({"--target", address, "normal", "lensframe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  std::string sock = std::string(dir) + "/shell.sock";
  // The result is ignored, as the socket file may be gone already; rmdir below needs the directory
  // to be empty.
  unlink(sock.c_str());
  rmdir(dir.c_str());
}

struct NoServerCase {
  std::vector<std::string> args;
  std::string expected;
};
void PrintTo(const NoServerCase &c, std::ostream *os) { PrintArgs(c.args, os); }

// Has no fixture, because these rows need the default endpoint with nobody listening on it.
class ShellctlNoServer : public ::testing::TestWithParam<NoServerCase> {};

TEST_P(ShellctlNoServer, ExitOneAndSaysUnreachable) {
  Result r = shellctl(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The gRPC rows stop after the status code, since the text behind it is the library's own and
  // may vary.
  EXPECT_NE(r.err.find(GetParam().expected), std::string::npos) << r.err;
}

// A count of 1 is reported as 0.5 s of waiting. A count of 0 is valid and is reported as 0.0 s,
// also with status 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellctlNoServer,
    ::testing::Values(NoServerCase{{"float", "lensframe", "30", "400"}, "SetAppFloat failed: UNAVAILABLE (14): "},
                      NoServerCase{{"outputs"}, "GetOutputs failed: UNAVAILABLE (14): "},
                      NoServerCase{{"watch"}, "AppStatusState failed: UNAVAILABLE (14): "},
                      NoServerCase{{"wait-ready", "1"}, "127.0.0.1:14005 is not ready after 0.5 s"},
                      NoServerCase{{"wait-ready", "0"}, "127.0.0.1:14005 is not ready after 0.0 s"}),
    RowName<NoServerCase>);

// ---- bad command lines ----

struct BadCase {
  std::vector<std::string> args;
  // Given without the `shellctl: ` prefix, which the tests add before they search for it.
  std::string expected;  // on standard error
};
void PrintTo(const BadCase &c, std::ostream *os) { PrintArgs(c.args, os); }

// Keeps the fixture's server although each command is refused, because only a reachable server can
// show that nothing was sent.
class ShellctlBadCommandLine : public Shellctl, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ShellctlBadCommandLine, ExitTwoWithUsageAndNothingSent) {
  Result r = Call(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The reason and the usage text are looked up separately, so their order and whatever stands
  // between them are not fixed.
  EXPECT_NE(r.err.find("shellctl: " + GetParam().expected), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage: shellctl"), std::string::npos) << r.err;
  EXPECT_TRUE(server_.Requests().empty());
}

// Numbers must be plain decimal: leading spaces, 0x and trailing letters are refused. One past
// either 32-bit limit is out of range, and so is 99999999999999999999, which would not fit 64 bits
// either. The UTF-8 rows hold an overlong form (c0 af), a sequence cut short (e2 82) and a
// surrogate (ed a0 80). Whatever is quoted back from the command line is escaped first.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellctlBadCommandLine,
    ::testing::Values(
        BadCase{{}, "no command given"}, BadCase{{"bogus"}, "unknown command 'bogus'"},
        BadCase{{"Float", "lensframe", "1", "2"}, "unknown command 'Float'"},
        BadCase{{"float", "lensframe", "30"}, "missing operand for 'float APP X Y'"},
        BadCase{{"activate", "lensframe"}, "missing operand for 'activate APP OUTPUT'"},
        BadCase{{"float", "lensframe", "30", "400", "5"}, "extra operand '5' for 'float APP X Y'"},
        BadCase{{"outputs", "HDMI-A-1"}, "extra operand 'HDMI-A-1' for 'outputs'"},
        BadCase{{"wait-ready", "1", "2"}, "extra operand '2'"},
        BadCase{{"float", "lensframe", "thirty", "400"}, "float: X must be an integer, not 'thirty'"},
        BadCase{{"float", "lensframe", "30", "400px"}, "float: Y must be an integer, not '400px'"},
        BadCase{{"float", "lensframe", "", "400"}, "float: X must be an integer, not ''"},
        BadCase{{"float", "lensframe", " 30", "400"}, "float: X must be an integer, not ' 30'"},
        BadCase{{"float", "lensframe", "0x1e", "400"}, "float: X must be an integer, not '0x1e'"},
        BadCase{{"position", "lensframe", "2147483648", "0"},
                "position: X '2147483648' is out of range (-2147483648 to 2147483647)"},
        BadCase{{"scale", "lensframe", "640", "-2147483649"}, "scale: H '-2147483649' is out of range"},
        BadCase{{"scale", "lensframe", "99999999999999999999", "1"}, "scale: W '99999999999999999999' is out of range"},
        BadCase{{"wait-ready", "-1"}, "wait-ready: COUNT '-1' is out of range (0 to 2147483647)"},
        BadCase{{"wait-ready", "many"}, "wait-ready: COUNT must be an integer"},
        BadCase{{"--target"}, "option --target needs a value"},
        BadCase{{"--target=", "outputs"}, "--target needs an address"},
        BadCase{{"--bogus", "outputs"}, "unknown option '--bogus'"},
        BadCase{{"--timeout", "soon", "outputs"}, "--timeout wants a whole number of seconds"},
        BadCase{{"--timeout", "-1", "outputs"}, "--timeout wants a whole number of seconds"},
        BadCase{{"--timeout=99999999999999999999", "outputs"}, "--timeout wants a whole number of seconds"},
        BadCase{{"--timeout", " 5", "outputs"}, "--timeout wants a whole number of seconds"},
        BadCase{{"help", "bogus"}, "unknown command 'bogus'"},
        BadCase{{"fullscreen", "--target", "127.0.0.1:1"}, "option --target goes before the command"},
        BadCase{{"normal", "--verbose"}, "unknown option '--verbose'"},
        BadCase{{"deactivate", "a", "b\x1b[2J"}, "extra operand 'b\\x1b[2J'"},
        BadCase{{"--bogus\x1b[2J", "outputs"}, "unknown option '--bogus\\x1b[2J'"},
        BadCase{{"-x\xff", "outputs"}, "unknown option '-x\\xff'"},
        BadCase{{"fullscreen", "--odd\xc2\x9b"}, "unknown option '--odd\\xc2\\x9b'"},
        BadCase{{"fullscreen", "lens\xff"}, "fullscreen: APP 'lens\\xff' is not valid UTF-8"},
        BadCase{{"float", "\xc0\xaf", "1", "2"}, "float: APP '\\xc0\\xaf' is not valid UTF-8"},
        BadCase{{"on-output", "lensframe", "HDMI\xe2\x82"}, "on-output: OUTPUT 'HDMI\\xe2\\x82' is not valid UTF-8"},
        BadCase{{"activate", "lensframe", "\xed\xa0\x80"}, "activate: OUTPUT '\\xed\\xa0\\x80' is not valid UTF-8"}),
    RowName<BadCase>);

// A target that cannot be meant is refused before anything is dialled.
class ShellctlBadTarget : public ::testing::TestWithParam<BadCase> {};

TEST_P(ShellctlBadTarget, ExitTwoWithTheReason) {
  // Calls the program directly, since Call() would add a valid --target of its own in front of the
  // one under test.
  Result r = shellctl(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("shellctl: " + GetParam().expected), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage: shellctl"), std::string::npos) << r.err;
}

// Port 18446744073709551617 is 2^64 + 1 and would wrap to the valid port 1 in 64-bit arithmetic;
// 65536 would wrap to 0 in 16 bits. In the bracketed IPv6 address only the part after the last
// colon is the port.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellctlBadTarget,
    ::testing::Values(
        BadCase{{"--target", "127.0.0.1:99999", "outputs"},
                "--target: port '99999' of '127.0.0.1:99999' is not a number from 1 to 65535"},
        BadCase{{"--target=127.0.0.1:65536", "outputs"}, "--target: port '65536' of '127.0.0.1:65536' is not"},
        BadCase{{"--target", "127.0.0.1:-1", "normal", "x"}, "--target: port '-1' of '127.0.0.1:-1' is not"},
        BadCase{{"--target", "127.0.0.1:0", "outputs"}, "--target: port '0' of '127.0.0.1:0' is not"},
        BadCase{{"--target", "127.0.0.1:99999999999999999999", "outputs"},
                "--target: port '99999999999999999999' of '127.0.0.1:99999999999999999999' is not a number from 1"},
        BadCase{{"--target=[::1]:18446744073709551617", "outputs"},
                "--target: port '18446744073709551617' of '[::1]:18446744073709551617' is not"},
        BadCase{{"--target", "127.0.0.1: 80", "outputs"}, "--target: port ' 80' of '127.0.0.1: 80' is not"},
        BadCase{{"--target", "localhost", "outputs"},
                "--target: 'localhost' has no port (HOST:PORT or unix:PATH)"},
        BadCase{{"--target", "h:\x1b[2J", "outputs"}, "--target: port '\\x1b[2J' of 'h:\\x1b[2J' is not"}),
    RowName<BadCase>);

// ---- help ----

struct HelpCase {
  std::vector<std::string> args;
  // Each text must occur somewhere in the output; their order is not checked.
  std::vector<std::string> expected;  // on standard output
};
void PrintTo(const HelpCase &c, std::ostream *os) { PrintArgs(c.args, os); }

class ShellctlHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(ShellctlHelp, PrintsHelpOnStandardOutput) {
  // Help needs no server, so none is started and no target is given.
  Result r = shellctl(GetParam().args);
  EXPECT_EQ(r.status, 0);
  // Help that was asked for goes to standard output with status 0, whereas the usage text after a
  // mistake goes to standard error with status 2.
  EXPECT_EQ(r.err, "");
  for (const std::string &text : GetParam().expected) EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// The general help must name every command with its operands, and both options. A new command
// belongs in this list to be covered by all three ways of asking.
const std::vector<std::string> kAllCommands = {
    "activate APP OUTPUT", "deactivate APP", "float APP X Y",  "fullscreen APP", "normal APP",
    "on-output APP OUTPUT", "position APP X Y", "scale APP W H", "outputs",        "watch",
    "wait-ready [COUNT]",  "--target ADDRESS", "--timeout SECONDS"};

// Help also works after a command and takes precedence over missing operands: `scale lensframe -h`
// lacks its numbers but still succeeds. Only a preceding `--` turns -h into an operand, as a row
// of the request table shows.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellctlHelp,
    ::testing::Values(HelpCase{{"--help"}, kAllCommands}, HelpCase{{"-h"}, kAllCommands},
                      HelpCase{{"help"}, kAllCommands},
                      HelpCase{{"float", "--help"}, {"Usage: shellctl [OPTION]... float APP X Y", "x_pos X"}},
                      HelpCase{{"scale", "lensframe", "-h"}, {"Usage: shellctl [OPTION]... scale APP W H"}},
                      HelpCase{{"help", "watch"}, {"APP_ID STATE"}},
                      HelpCase{{"help", "wait-ready"}, {"wait-ready [COUNT]", "default 10"}}),
    RowName<HelpCase>);

}  // namespace
