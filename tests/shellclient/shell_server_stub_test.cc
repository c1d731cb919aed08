// The standalone stand-in server, run as a child process on the fixed
// endpoint inside this test's own network namespace.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "child_process.h"
#include "fake_shell_server.h"
#include "kiv_shell.grpc.pb.h"
#include "shellclient/shell_client.h"

namespace {

using namespace std::chrono_literals;

using testchild::Child;

// The arguments come in by value, so putting the program's path at the front leaves the caller's
// list as it was. RejectsBadCommandLines relies on that, as it still reads args[0] after the call.
Child Stub(std::vector<std::string> args) {
  args.insert(args.begin(), SHELL_SERVER_STUB);
  return testchild::spawn_process(args);
}
// Blocks until the child reports its endpoint on standard error, for 10 s at most. The whole line
// has to match, so a child listening on another address or port counts as not ready. Call this
// before the first RPC, or the client may connect before the port is open.
bool WaitReady(Child &stub) {
  std::string line;
  return stub.wait_err_line("listening on", 10s, &line) && line == "listening on 127.0.0.1:14005";
}
// Exit status, or -1 if the child did not exit in time or died of a signal.
int Wait(Child &stub) { return stub.wait_exit(10s) ? stub.exit_status() : -1; }

// Resident memory of a process in kB, from /proc; -1 if unknown.
long resident_kb(pid_t pid) {
  // Null once the process is gone, hence the early -1. The temporary path string lives until the
  // end of this full expression, so its c_str() stays valid during fopen.
  FILE *status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  // The space in the sscanf format matches any run of blanks, tabs included. A status without a
  // VmRSS line, such as that of a process that has ended but not been reaped, leaves kb at -1.
  while (fgets(line, sizeof line, status))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(status);
  return kb;
}

// n SetAppFloat calls from several threads at once; false if any failed.
bool flood(ShellClient &client, int n) {
  // Thread t takes calls t, t + 8, t + 16 and so on, so no index is sent twice and none is left
  // out. With n = 5000 each thread makes 625 calls, with n = 20000 it makes 2500.
  const int threads = 8;
  std::vector<std::future<bool>> workers;
  for (int t = 0; t < threads; ++t)
    workers.push_back(std::async(std::launch::async, [&client, n, t] {
      bool ok = true;
      // The call stands left of && so that a failure does not short-circuit the calls after it;
      // the server gets all n requests either way.
      for (int i = t; i < n; i += threads) ok = client.SetAppFloat("lensframe", i, 400) && ok;
      return ok;
    }));
  bool ok = true;
  // get() comes first here too, so every worker is collected even after one has reported a
  // failure.
  for (auto &worker : workers) ok = worker.get() && ok;
  return ok;
}

TEST(ShellServerStub, PrintsEachRequestAndStopsOnSignal) {
  // Both rounds use the same fixed port, so the first stub has to be gone before the second
  // starts; the Wait at the end of the round sees to that.
  for (int sig : {SIGTERM, SIGINT}) {
    Child stub = Stub({});
    ASSERT_TRUE(WaitReady(stub));
    ShellClient client;
    EXPECT_TRUE(client.SetAppFloat("lensframe", 30, 400));
    EXPECT_TRUE(client.SetAppFullscreen(""));
    EXPECT_TRUE(client.SetAppPosition("tilewright-client", -5, 0));
    // A finished RPC does not prove that its printed line has come through the pipe yet. The calls
    // are made one after another, so once the last one's line is here the two before it are as
    // well.
    ASSERT_TRUE(stub.wait_out_line("SetAppPosition", 10s)) << stub.out();
    // Fields at their default value are not printed: the empty app_id leaves the bare RPC name,
    // and the y of 0 is missing from the last line.
    EXPECT_EQ(stub.out(),
              "SetAppFloat app_id: \"lensframe\" x_pos: 30 y_pos: 400\n"
              "SetAppFullscreen\n"
              "SetAppPosition app_id: \"tilewright-client\" x: -5\n");
    stub.signal(sig);
    // Wait gives -1 for a child killed by the signal, so 0 shows that the stub caught it and ended
    // by itself.
    EXPECT_EQ(Wait(stub), 0) << "signal " << sig;
  }
}

TEST(ShellServerStub, AnswersAsToldOnTheCommandLine) {
  // Covers both ways to pass a value, as the next argument and after '=', and both ways to give a
  // code, by name with a message and by number without one. 14 is UNAVAILABLE.
  Child stub = Stub({"--fail", "SetAppFloat=NOT_FOUND:no such window", "--fail=SetAppNormal=14", "--outputs", "A,,B",
              "--states", "1:appA,2:appB", "--end", "ABORTED:over"});
  ASSERT_TRUE(WaitReady(stub));
  auto channel = grpc::CreateChannel("127.0.0.1:14005", grpc::InsecureChannelCredentials());
  // ShellClient's calls are checked only as true or false, so the exact code and message are read
  // through a raw gRPC stub.
  auto raw = kiv_shell_ipc::KivShellManagerService::NewStub(channel);
  {
    // A ClientContext serves a single call, so this one gets its own scope and the stream below
    // makes a fresh one.
    grpc::ClientContext context;
    kiv_shell_ipc::FloatResponse response;
    grpc::Status status = raw->SetAppFloat(&context, kiv_shell_ipc::FloatRequest(), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "no such window");
  }
  ShellClient client;
  EXPECT_FALSE(client.SetAppNormal("x"));
  // No --fail names this RPC, so it succeeds: a failure set for one RPC does not spread to the
  // others.
  EXPECT_TRUE(client.DeactivateApp("x"));
  EXPECT_EQ(client.GetOutputs(), (std::vector<std::string>{"A", "", "B"}));

  grpc::ClientContext context;
  auto reader = raw->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
  kiv_shell_ipc::AppStateResponse message;
  std::vector<std::string> got;
  while (reader->Read(&message)) got.push_back(std::to_string(message.state()) + ":" + message.app_id());
  // Finish comes after Read has returned false. Both states arrive before the stream ends with the
  // status given by --end.
  grpc::Status end = reader->Finish();
  EXPECT_EQ(got, (std::vector<std::string>{"1:appA", "2:appB"}));
  EXPECT_EQ(end.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(end.error_message(), "over");
  stub.signal(SIGTERM);
  EXPECT_EQ(Wait(stub), 0);
  // Requests answered with an error are printed like the rest. The raw FloatRequest had no field
  // set, so only its name appears.
  EXPECT_EQ(stub.out(), "SetAppFloat\nSetAppNormal app_id: \"x\"\nDeactivateApp app_id: \"x\"\nGetOutputs\nAppStatusState\n");
}

TEST(ShellServerStub, HoldsTheStreamOpenUntilStopped) {
  Child stub = Stub({"--states", "3:lensframe", "--hold-open"});
  ASSERT_TRUE(WaitReady(stub));
  auto channel = grpc::CreateChannel("127.0.0.1:14005", grpc::InsecureChannelCredentials());
  auto raw = kiv_shell_ipc::KivShellManagerService::NewStub(channel);
  grpc::ClientContext context;
  auto reader = raw->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
  kiv_shell_ipc::AppStateResponse message;
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.app_id(), "lensframe");
  // This Read blocks while the stream is held, so it runs on a thread of its own. It may write to
  // message, which must be left alone until more.get() returns.
  std::future<bool> more = std::async(std::launch::async, [&] { return reader->Read(&message); });
  // A timeout is the wanted result: the stream has neither ended nor sent a second message.
  EXPECT_EQ(more.wait_for(200ms), std::future_status::timeout);
  stub.signal(SIGINT);
  // Stopping the stub ends the held stream, which releases the blocked Read with false. Without
  // --end the final status is OK.
  EXPECT_FALSE(more.get());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(Wait(stub), 0);
}

TEST(ShellServerStub, RefusesATakenPortClearly) {
  // Has to be listening before the stub starts, and stay in scope until the stub has given up on
  // the port.
  fakeshell::FakeShellServer holder;
  ASSERT_TRUE(holder.Start()) << holder.error();
  Child stub = Stub({});
  // Failing to listen exits with 1, while a bad command line exits with 2.
  EXPECT_EQ(Wait(stub), 1);
  EXPECT_EQ(stub.err(), "shell-server-stub: cannot listen on 127.0.0.1:14005: Address already in use\n");
}

TEST(ShellServerStub, MemoryStaysFlatUnderAFlood) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed memory from reuse, so resident memory grows regardless";
#endif
  // gRPC's server ends and makes threads as the flood's calls come and go;
  // natively that costs nothing lasting.
  if (getenv("KIV_TEST_EMULATED"))
    GTEST_SKIP() << "qemu-user keeps some 280 kB of every thread that ends, so resident memory grows regardless";
  Child stub = Stub({});
  ASSERT_TRUE(WaitReady(stub));
  ShellClient client;
  // With eight threads calling at once a single call may be slow, and one timeout would fail the
  // whole flood.
  client.set_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(flood(client, 5000));  // pools, arenas and caches settle
  long before = resident_kb(stub.pid());
  ASSERT_TRUE(flood(client, 20000));
  long after = resident_kb(stub.pid());
  // Rules out the -1 of a failed reading. The 4096 kB allowed below come to about 209 bytes for
  // each of the 20000 calls, well under the 500 that a kept request took.
  ASSERT_GT(before, 0);
  // Keeping every request took over 500 bytes each: some 11 MB here.
  EXPECT_LT(after - before, 4 * 1024) << before << " kB before, " << after << " kB after";
  stub.signal(SIGTERM);
  EXPECT_EQ(Wait(stub), 0);
}

TEST(ShellServerStub, GoesOnServingWhenItsOutputIsClosed) {
  Child stub = Stub({});
  ASSERT_TRUE(WaitReady(stub));
  // With the reading end closed, the stub's next write to standard output fails with a broken
  // pipe. The default action of SIGPIPE would kill it, so the exit status of 0 below also shows
  // that it lives through that.
  stub.close_out();
  ShellClient client;
  client.set_timeout(std::chrono::seconds(10));
  // The first call runs into the closed pipe; the later ones show that serving goes on and, by the
  // exact text below, that the notice is printed once only.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.SetAppFloat("lensframe", 30, 400)) << "call " << i;
  stub.signal(SIGTERM);
  EXPECT_EQ(Wait(stub), 0);
  EXPECT_EQ(stub.err(),
            "listening on 127.0.0.1:14005\n"
            "shell-server-stub: standard output: Broken pipe; requests are no longer printed\n");
}

TEST(ShellServerStub, RejectsBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"extra"}, {"--listen"}, {"--fail", "SetAppFloat"}, {"--fail", "SetAppFloat=LOUD"},
      {"--fail", "SetAppFloat=99"}, {"--states", "x:app"}, {"--states", "1"}, {"--end", "nope"},
      {"--hold-open=1"}, {"--fail", "SetAppFlot=NOT_FOUND"}, {"--hold", "setappfloat"}, {"--hold", ""},
      {"--listen", "127.0.0.1:99999"}, {"--listen=127.0.0.1:-1"}, {"--listen", "127.0.0.1"},
  };
  for (const auto &args : cases) {
    Child stub = Stub(args);
    // A command line accepted by mistake would leave the stub serving, so Wait would run out of
    // time and give -1 instead of 2.
    EXPECT_EQ(Wait(stub), 2) << args[0];
    std::string err = stub.err();
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(err.rfind("shell-server-stub: ", 0), 0u) << err;
    EXPECT_NE(err.find("--help"), std::string::npos) << err;
    EXPECT_EQ(stub.out(), "");
  }
  // What is wrong is said, with outside text escaped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> said = {
      {{"--listen", "127.0.0.1:65536"},
       "shell-server-stub: --listen: port '65536' of '127.0.0.1:65536' is not a number from 0 to 65535\n"},
      {{"--bogus\x1b[2J"}, "shell-server-stub: unknown option '--bogus\\x1b[2J'\n"},
      {{"extra"}, "shell-server-stub: unknown argument 'extra'\n"},
      {{"--hold", "Set\xc2\x9b"}, "shell-server-stub: --hold: no RPC named 'Set\\xc2\\x9b' (one of "},
      // Numbers out of any range are refused like any other bad value.
      {{"--listen", "127.0.0.1:99999999999999999999"},
       "shell-server-stub: --listen: port '99999999999999999999' of '127.0.0.1:99999999999999999999' is not a "
       "number from 0 to 65535\n"},
      {{"--fail", "SetAppFloat=99:no such window"},
       "shell-server-stub: --fail: status code '99' is not a number from 0 to 16 or a name such as UNAVAILABLE\n"},
      {{"--fail=SetAppFloat=99999999999999999999:x"},
       "shell-server-stub: --fail: status code '99999999999999999999' is not a number from 0 to 16 or a name"},
      {{"--fail", "SetAppFloat=-1:x"}, "shell-server-stub: --fail: status code '-1' is not a number from 0 to 16"},
      {{"--fail", "SetAppFloat=LOUD:x"}, "shell-server-stub: --fail: status code 'LOUD' is not a number"},
      {{"--fail", "SetAppFloat= 5:x"}, "shell-server-stub: --fail: status code ' 5' is not a number"},
      {{"--fail", "SetAppFloat"}, "shell-server-stub: --fail wants RPC=CODE[:MESSAGE], not 'SetAppFloat'\n"},
      {{"--end", "17:x"}, "shell-server-stub: --end: status code '17' is not a number from 0 to 16"},
      {{"--states", "1:a,2147483648:b"},
       "shell-server-stub: --states: state '2147483648' is out of range (-2147483648 to 2147483647)\n"},
      {{"--states", "-99999999999999999999:b"}, "shell-server-stub: --states: state '-99999999999999999999' is out"},
      {{"--states", " 1:a"}, "shell-server-stub: --states wants STATE:APP,..., not ' 1:a'\n"},
  };
  // Each expected text is a prefix. Those ending in a newline pin the whole first line; the others
  // stop early, for instance before the list of RPC names.
  for (const auto &c : said) {
    Child stub = Stub(c.first);
    EXPECT_EQ(Wait(stub), 2) << c.first[0];
    std::string err = stub.err();
    EXPECT_EQ(err.rfind(c.second, 0), 0u) << err;
  }
  // Help that was asked for is no error: it goes to standard output and the status is 0.
  Child help = Stub({"--help"});
  EXPECT_EQ(Wait(help), 0);
  EXPECT_EQ(help.out().rfind("Usage: shell-server-stub", 0), 0u);
}

}  // namespace
