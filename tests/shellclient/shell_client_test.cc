// ShellClient's unary operations and WaitForChannelReady against a real gRPC
// server. Each test process has its own network namespace, so the default
// client talks to a fake server on the fixed endpoint 127.0.0.1:14005.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <regex>

#include "fake_shell_server.h"
#include "shellclient/shell_client.h"
#include "stalled_service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a string from byte values. Taking ints avoids the narrowing error that values such as
// 0xff would cause in a list of char, and push_back keeps zero bytes that a C string would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Uses the steady clock, so a change of the system time cannot upset a measured duration.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Starts a server where a default client connects. Tests that need the endpoint empty or taken by
// something else use plain TEST instead.
class ShellClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  fakeshell::FakeShellServer server_;  // 127.0.0.1:14005
};

// One row per request operation: how it is called and what must reach the server.
struct Operation {
  // The last part of the method path, which is also the key for the server's SetStatus.
  const char *rpc;
  // True means success, except in the GetOutputs row, where it means the list was empty.
  std::function<bool(ShellClient &)> call;
  std::string raw;  // the request exactly as on the wire
};

const std::vector<Operation> &operations() {
  // Built at the first call and shared by the tests that follow; being const, no test can change
  // it for another. Strings start with 0x0a for field 1 or 0x12 for field 2, numbers with 0x10 or
  // 0x18 for fields 2 and 3. In the SetAppScale row 1920 has low seven bits 0, giving 0x80, and
  // 1920 >> 7 is 0x0f; 1080 gives 0xb8 (0x38 plus the continuation bit) and 0x08.
  static const std::vector<Operation> table = {
      {"ActivateApp", [](ShellClient &c) { return c.ActivateApp("a", "HDMI-1"); },
       bytes({0x0a, 1, 'a', 0x12, 6, 'H', 'D', 'M', 'I', '-', '1'})},
      {"DeactivateApp", [](ShellClient &c) { return c.DeactivateApp("a"); }, bytes({0x0a, 1, 'a'})},
      {"SetAppFloat", [](ShellClient &c) { return c.SetAppFloat("lensframe", 30, 400); },
       bytes({0x0a, 9, 'l', 'e', 'n', 's', 'f', 'r', 'a', 'm', 'e', 0x10, 30, 0x18, 0x90, 0x03})},
      {"SetAppFullscreen", [](ShellClient &c) { return c.SetAppFullscreen("tilewright-client"); },
       bytes({0x0a, 17, 't', 'i', 'l', 'e', 'w', 'r', 'i', 'g', 'h', 't', '-', 'c', 'l', 'i', 'e', 'n', 't'})},
      {"SetAppNormal", [](ShellClient &c) { return c.SetAppNormal("a"); }, bytes({0x0a, 1, 'a'})},
      {"SetAppOnOutput", [](ShellClient &c) { return c.SetAppOnOutput("a", "DP-2"); },
       bytes({0x0a, 1, 'a', 0x12, 4, 'D', 'P', '-', '2'})},
      {"SetAppPosition", [](ShellClient &c) { return c.SetAppPosition("a", 5, 6); },
       bytes({0x0a, 1, 'a', 0x10, 5, 0x18, 6})},
      {"SetAppScale", [](ShellClient &c) { return c.SetAppScale("a", 1920, 1080); },
       bytes({0x0a, 1, 'a', 0x10, 0x80, 0x0f, 0x18, 0xb8, 0x08})},
      {"GetOutputs", [](ShellClient &c) { return c.GetOutputs().empty(); }, ""},
  };
  return table;
}

TEST_F(ShellClientTest, DefaultTargetIsTheFixedEndpoint) {
  EXPECT_STREQ(ShellClient::DefaultTarget(), "127.0.0.1:14005");
}

TEST_F(ShellClientTest, EachOperationSendsExactlyItsFieldsToItsMethod) {
  ShellClient client;
  for (const Operation &op : operations()) {
    SCOPED_TRACE(op.rpc);
    // The server keeps the requests of earlier rows, so each round checks that exactly one was
    // added.
    size_t before = server_.Requests().size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // No outputs were set, so the GetOutputs row sees an empty list and is true like the others.
    EXPECT_TRUE(op.call(client));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<fakeshell::Request> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const fakeshell::Request &r = requests.back();
    EXPECT_EQ(r.method, std::string("/kiv_shell_ipc.KivShellManagerService/") + op.rpc);
    EXPECT_EQ(r.raw, op.raw);
    EXPECT_NE(r.message, nullptr);
    EXPECT_EQ(r.deadline, std::chrono::system_clock::time_point::max());
    // gRPC adds user-agent itself; any other entry would be metadata from the client library.
    for (const auto &entry : r.metadata) EXPECT_EQ(entry.first, "user-agent");
  }
}

TEST_F(ShellClientTest, ANonOkStatusGivesFalseAndPrintsNothing) {
  // The rows take these codes in turn by index, so with nine rows each code is used at least
  // twice.
  const std::vector<grpc::StatusCode> codes = {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::UNAVAILABLE,
                                               grpc::StatusCode::INTERNAL, grpc::StatusCode::CANCELLED};
  ShellClient client;
  for (size_t i = 0; i < operations().size(); ++i) {
    const Operation &op = operations()[i];
    SCOPED_TRACE(op.rpc);
    server_.SetStatus(op.rpc, grpc::Status(codes[i % codes.size()], "refused"));
    // Makes the list non-empty, so an empty result can only come from the failed status.
    server_.SetOutputs({"A"});
    testing::internal::CaptureStderr();
    // GetOutputs' row reports true for an empty list, which is what a failure gives.
    EXPECT_EQ(op.call(client), op.rpc == std::string("GetOutputs"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // One request per row: a failure is not retried, not even UNAVAILABLE.
  EXPECT_EQ(server_.Requests().size(), operations().size());
}

TEST_F(ShellClientTest, ZeroCoordinatesAreNotSent) {
  ShellClient client;
  ASSERT_TRUE(client.SetAppFloat("lensframe", 0, 0));
  fakeshell::Request r = server_.Requests().at(0);
  // Both coordinates are at their default, so the tags are missing too and only the eleven bytes
  // of the name field remain.
  EXPECT_EQ(r.raw, bytes({0x0a, 9, 'l', 'e', 'n', 's', 'f', 'r', 'a', 'm', 'e'}));
  const auto *request = r.As<kiv_shell_ipc::FloatRequest>();
  ASSERT_NE(request, nullptr);
  // A field that was not sent reads back as 0, so nothing is lost.
  EXPECT_EQ(request->x_pos(), 0);
  EXPECT_EQ(request->y_pos(), 0);
}

TEST_F(ShellClientTest, NegativeCoordinatesAreTenByteVarints) {
  ShellClient client;
  ASSERT_TRUE(client.SetAppFloat("a", -1, INT32_MIN));
  ASSERT_TRUE(client.SetAppScale("a", -400, 0));
  std::vector<fakeshell::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A negative int32 is extended to 64 bits before it is split into groups of seven, which takes
  // ten bytes. -1 gives nine 0xff and a final 0x01. INT32_MIN has 31 zero bits below its ones:
  // four 0x80, then 0xf8 for the group where the ones begin, four 0xff and 0x01.
  EXPECT_EQ(requests[0].raw, bytes({0x0a, 1, 'a',                                                  //
                                    0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,  //
                                    0x18, 0x80, 0x80, 0x80, 0x80, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x01}));
  const auto *f = requests[0].As<kiv_shell_ipc::FloatRequest>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->x_pos(), -1);
  EXPECT_EQ(f->y_pos(), INT32_MIN);
  // The first 3 are the tag, length and letter of the name.
  EXPECT_EQ(requests[1].raw.size(), 3u + 11u);  // tag and ten bytes; height 0 is not sent
  EXPECT_EQ(requests[1].As<kiv_shell_ipc::AppScaleRequest>()->width(), -400);
}

TEST_F(ShellClientTest, AnEmptyAppIdIsAnEmptyMessage) {
  ShellClient client;
  EXPECT_TRUE(client.SetAppFullscreen(""));
  EXPECT_TRUE(client.DeactivateApp(""));
  // An empty string and two zeros are all defaults, so even the request with three fields has no
  // bytes.
  EXPECT_TRUE(client.SetAppFloat("", 0, 0));
  for (const fakeshell::Request &r : server_.Requests()) {
    EXPECT_EQ(r.raw, "") << r.name;
    // Zero bytes are a valid message, so the server must still decode it.
    EXPECT_NE(r.message, nullptr) << r.name;
  }
}

TEST_F(ShellClientTest, AnAppIdThatIsNotUtf8IsSentAsIsAndRefused) {
  ShellClient client;
  // The complaint goes to standard error, so it is captured both to be checked and to keep it out
  // of the test's output.
  testing::internal::CaptureStderr();
  // The byte 0xff occurs in no valid UTF-8 text.
  EXPECT_FALSE(client.SetAppFloat("\xff", 1, 0));
  std::string err = testing::internal::GetCapturedStderr();
  // The generated code names the field; the server cannot parse the request.
  EXPECT_NE(err.find("kiv_shell_ipc.FloatRequest.app_id"), std::string::npos) << err;
  std::vector<fakeshell::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The bad byte is sent unchanged with length 1, followed by x = 1; y is 0 and left out.
  EXPECT_EQ(requests[0].raw, bytes({0x0a, 1, 0xff, 0x10, 1}));
  EXPECT_EQ(requests[0].message, nullptr);
}

TEST_F(ShellClientTest, GetOutputsKeepsOrderAndEmptyNames) {
  ShellClient client;
  server_.SetOutputs({"A", "", "B"});
  EXPECT_EQ(client.GetOutputs(), (std::vector<std::string>{"A", "", "B"}));
  server_.SetOutputs({});
  EXPECT_EQ(client.GetOutputs(), std::vector<std::string>{});
  // The list is filled before the status is set, so the last check shows that a failed call gives
  // no names even where the server has some.
  server_.SetOutputs({"A", "B"});
  server_.SetStatus("GetOutputs", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(client.GetOutputs(), std::vector<std::string>{});
}

TEST_F(ShellClientTest, ACallWaitsForTheAnswerWithoutADeadline) {
  ShellClient client;
  server_.Hold("SetAppFloat");
  // Runs on its own thread, because a client without a timeout waits as long as the server holds
  // the call.
  std::future<bool> call = std::async(std::launch::async, [&] { return client.SetAppFloat("lensframe", 30, 400); });
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
  server_.Release("SetAppFloat");
  EXPECT_TRUE(call.get());
}

TEST_F(ShellClientTest, TheTargetConstructorReachesAnotherAddress) {
  // Port 0 gives this server an address different from the fixture's, and both run at once.
  fakeshell::FakeShellServer other("127.0.0.1:0");
  ASSERT_TRUE(other.Start()) << other.error();
  ShellClient client(other.address());
  EXPECT_TRUE(client.SetAppNormal("x"));
  EXPECT_EQ(other.Requests().size(), 1u);
  // The fixture's server listens on the default endpoint, so zero requests there shows that the
  // given target replaced the default and was not tried after it.
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST(ShellClientUnix, TheTargetConstructorTakesAUnixSocket) {
  std::string dir = ::testing::TempDir() + "shellclient-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer; dir
  // holds the real path afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string address = std::string("unix:") + dir + "/shell.sock";
  {
    // The inner block ends the client and then the server before the socket file and its directory
    // are removed.
    fakeshell::FakeShellServer server(address);
    ASSERT_TRUE(server.Start()) << server.error();
    ShellClient client(address);
    EXPECT_TRUE(client.SetAppOnOutput("x", "y"));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Line(), "SetAppOnOutput app_id: \"x\" output: \"y\"");
  }
  // rmdir takes only an empty directory, so the socket goes first. The result is not checked, and
  // it does not matter if the file has already gone.
  unlink((std::string(dir) + "/shell.sock").c_str());
  rmdir(dir.c_str());
}

// ---- no server ----

TEST(ShellClientNoServer, EveryOperationFailsAtOnceAndPrintsNothing) {
  ShellClient client;
  for (const Operation &op : operations()) {
    SCOPED_TRACE(op.rpc);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With nobody listening, GetOutputs gives an empty list, which its row reports as true; the
    // other rows give false.
    EXPECT_EQ(op.call(client), op.rpc == std::string("GetOutputs"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// A listener that accepts TCP but never speaks gRPC shows when the client connects.
TEST(ShellClientNoServer, TheConstructorContactsNothingAndTheFirstCallConnects) {
  // Takes the default client's port with a bare socket in place of a gRPC server.
  int listener = fakeshell::listen_on_loopback(14005, 4);
  ASSERT_GE(listener, 0) << strerror(errno);
  // A listening socket becomes readable when a connection waits to be accepted, so poll can see a
  // connect without accepting it.
  struct pollfd p = {listener, POLLIN, 0};

  auto client = std::make_unique<ShellClient>();
  // 0 means the 300 ms passed with no connection.
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the constructor connected";
  // Blocks until the peer goes away, so it needs a thread of its own.
  std::future<bool> call = std::async(std::launch::async, [&] { return client->SetAppFloat("lensframe", 30, 400); });
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the first call did not connect";
  // Accepted so that the test holds the connection and can close it.
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The handshake never comes, so the call waits (no deadline) until the peer goes.
  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
  close(peer);
  // The listener is closed as well, so a new attempt would find no one and the call can fail.
  close(listener);
  EXPECT_FALSE(call.get());
}

// ---- WaitForChannelReady ----

const char kWaiting[] = "waiting for channel state to be ready, current state ";

TEST(ShellClientWait, CountZeroReadsOnceAndReturns) {
  ShellClient client;
  testing::internal::CaptureStderr();
  client.WaitForChannelReady(0);
  // Every sleep is announced just before it: no message, no sleep, however
  // long a loaded machine took over the one read.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ShellClientWait, CountThreeOnANeverReadyChannelWaitsThreeTimes) {
  ShellClient client;  // nothing listens on 14005 here
  testing::internal::CaptureStderr();
  // The channel is new when the clock starts, so the measured time covers all three sleeps.
  Clock::time_point start = Clock::now();
  client.WaitForChannelReady(3);
  double elapsed = seconds_since(start);
  std::string err = testing::internal::GetCapturedStderr();
  // Three messages on one line; the first read finds the new channel idle
  // and starts it connecting, so later reads see it connecting or failing.
  std::smatch m;
  std::string w = kWaiting;
  // The digits are gRPC's connectivity states: 0 idle, 1 connecting, 3 failed for now. 2, ready,
  // must not appear. The three groups follow each other directly because the messages end without
  // a newline.
  ASSERT_TRUE(std::regex_match(err, m, std::regex("(" + w + "0)(" + w + "[13])(" + w + "[13])"))) << err;
  // Three sleeps make 1.5 s; the bound is 50 ms lower to allow for timer rounding.
  EXPECT_GE(elapsed, 1.45);  // three sleeps of 500 ms, and the messages say no fourth
}

TEST_F(ShellClientTest, WaitForChannelReadyOnAReadyChannelReturnsAtOnce) {
  ShellClient client;
  // A call that succeeded has brought the channel up, which spares this test a wait of its own.
  ASSERT_TRUE(client.SetAppNormal("x"));  // the channel is now ready
  testing::internal::CaptureStderr();
  client.WaitForChannelReady(5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no message, so no sleep
}

TEST_F(ShellClientTest, WaitForChannelReadyStopsOnceTheChannelIsReady) {
  ShellClient client;  // new and idle; the first read starts it connecting
  testing::internal::CaptureStderr();
  // The count is a limit and not a fixed number of waits; here it is generous so that a slow
  // connect still ends in a ready channel.
  client.WaitForChannelReady(10);
  std::string err = testing::internal::GetCapturedStderr();
  // It returns as soon as a read finds the channel ready: before the tenth
  // wait, however many a loaded machine needs to connect over loopback.
  std::string w = kWaiting;
  // One message with state 0 and at most eight more make nine, one short of the ten allowed. State
  // 3 is not accepted, since a server is listening.
  EXPECT_TRUE(std::regex_match(err, std::regex(w + "0(" + w + "[01]){0,8}"))) << err;
  EXPECT_TRUE(server_.Requests().empty());  // readiness alone sends no request
}


// ---- status and deadline ----

// Every request operation, through its status out-parameter.
struct StatusOperation {
  const char *rpc;
  // Here false means failure in every row: the GetOutputs entry is true for a non-empty list, the
  // reverse of its row in the other table. A test that expects success must therefore give the
  // server an output.
  std::function<bool(ShellClient &, grpc::Status *)> call;
};

const std::vector<StatusOperation> &status_operations() {
  static const std::vector<StatusOperation> table = {
      {"ActivateApp", [](ShellClient &c, grpc::Status *s) { return c.ActivateApp("a", "HDMI-1", s); }},
      {"DeactivateApp", [](ShellClient &c, grpc::Status *s) { return c.DeactivateApp("a", s); }},
      {"SetAppFloat", [](ShellClient &c, grpc::Status *s) { return c.SetAppFloat("a", 30, 400, s); }},
      {"SetAppFullscreen", [](ShellClient &c, grpc::Status *s) { return c.SetAppFullscreen("a", s); }},
      {"SetAppNormal", [](ShellClient &c, grpc::Status *s) { return c.SetAppNormal("a", s); }},
      {"SetAppOnOutput", [](ShellClient &c, grpc::Status *s) { return c.SetAppOnOutput("a", "DP-2", s); }},
      {"SetAppPosition", [](ShellClient &c, grpc::Status *s) { return c.SetAppPosition("a", 5, 6, s); }},
      {"SetAppScale", [](ShellClient &c, grpc::Status *s) { return c.SetAppScale("a", 640, 360, s); }},
      {"GetOutputs", [](ShellClient &c, grpc::Status *s) { return !c.GetOutputs(s).empty(); }},
  };
  return table;
}

// The client's view of one failure, for every operation in turn.
void ExpectEveryOperationFails(ShellClient &client, grpc::StatusCode code, const std::string &message,
                               double max_seconds) {
  // Each row is timed by itself, so max_seconds bounds one call and not the whole loop. An empty
  // message means that the text is not checked.
  for (const StatusOperation &op : status_operations()) {
    SCOPED_TRACE(op.rpc);
    // Starts as OK, so an operation that returned false without writing the status would fail the
    // code check.
    grpc::Status status(grpc::StatusCode::OK, "untouched");
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(op.call(client, &status));
    EXPECT_LT(seconds_since(start), max_seconds);
    EXPECT_EQ(status.error_code(), code) << status.error_message();
    if (!message.empty()) {
      EXPECT_EQ(status.error_message(), message);
    }
  }
}

TEST_F(ShellClientTest, SuccessFillsAnOkStatus) {
  ShellClient client;
  // Without an output the GetOutputs row would report false for a call that went well.
  server_.SetOutputs({"A"});
  for (const StatusOperation &op : status_operations()) {
    SCOPED_TRACE(op.rpc);
    // Starts as an error with a text, so both checks below hold only if the success overwrote it.
    grpc::Status status(grpc::StatusCode::INTERNAL, "stale");
    EXPECT_TRUE(op.call(client, &status));
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(status.error_message(), "");
  }
}

TEST_F(ShellClientTest, ARefusalGivesTheServersCodeAndMessage) {
  ShellClient client;
  for (const StatusOperation &op : status_operations())
    server_.SetStatus(op.rpc, grpc::Status(grpc::StatusCode::NOT_FOUND, std::string("no ") + op.rpc));
  for (const StatusOperation &op : status_operations()) {
    SCOPED_TRACE(op.rpc);
    grpc::Status status;
    EXPECT_FALSE(op.call(client, &status));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    // The text reaches the caller unchanged.
    EXPECT_EQ(status.error_message(), std::string("no ") + op.rpc);
  }
}

TEST(ShellClientStatus, NoServerGivesUnavailableAtOnce) {
  ShellClient client;
  // The timeout is longer than the 5 seconds each call may take, so an operation that waited for
  // its deadline would fail the time check.
  client.set_timeout(10s);
  ExpectEveryOperationFails(client, grpc::StatusCode::UNAVAILABLE, "", 5.0);
}

TEST_F(ShellClientTest, AHeldCallEndsAtTheTimeout) {
  // No call is released, so the deadline alone can end them.
  for (const StatusOperation &op : status_operations()) server_.Hold(op.rpc);
  ShellClient client;
  // Connects first, so the short timeout below is not spent on setting up the channel.
  ASSERT_TRUE(client.WaitUntilChannelReady(10s));
  // Applies to each call separately: the nine rows take about 1.8 s in all, while the limit of 5 s
  // is for one.
  client.set_timeout(200ms);
  EXPECT_EQ(client.timeout(), 200ms);
  ExpectEveryOperationFails(client, grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", 5.0);
  // On a slow machine a call may run out before it is even sent.
  EXPECT_GE(server_.Requests().size(), 1u);
}

TEST_F(ShellClientTest, TheTimeoutReachesTheServerAsTheCallsDeadline) {
  ShellClient client;
  client.set_timeout(7s);
  // Taken before the call, so the recorded deadline must lie between this time plus 7 s and the
  // time after the calls plus 7 s.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(client.SetAppNormal("x"));
  client.set_timeout(0ms);  // back to none
  ASSERT_TRUE(client.SetAppNormal("x"));
  std::vector<fakeshell::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // gRPC sends a deadline as the time left, and the server adds it to its own clock. The 50 ms on
  // either side allow for rounding in that.
  EXPECT_GE(requests[0].deadline, before + 7s - 50ms);
  EXPECT_LE(requests[0].deadline, std::chrono::system_clock::now() + 7s + 50ms);
  // A timeout of 0 means no deadline, not one that has already passed.
  EXPECT_EQ(requests[1].deadline, std::chrono::system_clock::time_point::max());
}

TEST(ShellClientStatus, ASilentPeerEndsAtTheTimeout) {
  fakeshell::StalledService silent(fakeshell::Stall::kSilent, "");
  std::string error;
  ASSERT_TRUE(silent.Start(&error)) << error;
  ShellClient client;
  client.set_timeout(300ms);
  // The code is checked but the text is not, as the message is left empty.
  ExpectEveryOperationFails(client, grpc::StatusCode::DEADLINE_EXCEEDED, "", 5.0);
}

TEST_F(ShellClientTest, AnAppIdThatIsNotUtf8FailsWithAStatus) {
  ShellClient client;
  grpc::Status status;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(client.SetAppFloat("\xff", 1, 0, &status));
  // Ends the capture and drops the text; only the status matters here.
  testing::internal::GetCapturedStderr();
  // The server's answer to bytes it cannot decode, passed on through the out-parameter.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(ShellClientTest, WaitUntilChannelReadySaysWhetherItConnected) {
  ShellClient client;
  // Starts as a state other than the expected one, so READY must have been written by the call.
  grpc_connectivity_state state = GRPC_CHANNEL_SHUTDOWN;
  EXPECT_TRUE(client.WaitUntilChannelReady(10s, &state));
  EXPECT_EQ(state, GRPC_CHANNEL_READY);
  // Connecting is enough to learn this; no operation was sent to try the channel.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(ShellClientStatus, WaitUntilChannelReadyGivesUpAtItsTimeout) {
  ShellClient client;  // nothing listens here
  testing::internal::CaptureStderr();
  Clock::time_point start = Clock::now();
  // Starts as READY, so the last check fails if giving up leaves the state unwritten.
  grpc_connectivity_state state = GRPC_CHANNEL_READY;
  EXPECT_FALSE(client.WaitUntilChannelReady(300ms, &state));
  double elapsed = seconds_since(start);
  // Unlike WaitForChannelReady, it prints nothing while it waits.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // 50 ms less than the timeout, to allow for timer rounding; a return before that would mean it
  // gave up early.
  EXPECT_GE(elapsed, 0.25);
  EXPECT_LT(elapsed, 5.0);
  EXPECT_NE(state, GRPC_CHANNEL_READY);
}

}  // namespace
