// The installed stand-in server (shell-server-stub) driven by shellctl, both
// as child processes, on the fixed endpoint inside this test's namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>

#include <chrono>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using testchild::Child;
using testchild::Result;

Result shellctl(std::vector<std::string> args) {
  args.insert(args.begin(), SHELLCTL);
  return testchild::run(args);
}

std::unique_ptr<Child> StartStub(std::vector<std::string> args) {
  args.insert(args.begin(), SHELL_SERVER_STUB);
  return std::make_unique<Child>(testchild::spawn_process(args));
}

// The exit status once it has ended (128 + a signal), -1 if it did not in time.
int Wait(Child &child) {
  // -1 cannot be mistaken for a real result: exit statuses start at 0, and death by SIGTERM (15)
  // gives 143.
  if (!child.wait_exit(10s)) return -1;
  return child.term_signal() ? 128 + child.term_signal() : child.exit_status();
}

TEST(StandIn, PrintsEachRequestFromShellctlWithItsFields) {
  auto stub = StartStub({"--outputs", "HDMI-A-1,DP-2", "--states", "1:lensframe,0:tilewright-client"});
  ASSERT_TRUE(stub->wait_err_line("listening on 127.0.0.1:14005", 10s)) << stub->err();

  Result r = shellctl({"float", "lensframe", "30", "-400"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string line;
  ASSERT_TRUE(stub->wait_out_line("SetAppFloat", 10s, &line)) << stub->out();
  EXPECT_EQ(line, "SetAppFloat app_id: \"lensframe\" x_pos: 30 y_pos: -400");

  r = shellctl({"on-output", "tilewright-client", "DP-2"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(stub->wait_out_line("SetAppOnOutput", 10s, &line)) << stub->out();
  EXPECT_EQ(line, "SetAppOnOutput app_id: \"tilewright-client\" output: \"DP-2\"");

  r = shellctl({"outputs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "HDMI-A-1\nDP-2\n");
  EXPECT_TRUE(stub->wait_out_line("GetOutputs", 10s)) << stub->out();

  // The stub runs without --hold-open, so it ends the stream with OK after the two states, and
  // that lets shellctl finish. The script says STATE:APP, while the client prints the app first.
  r = shellctl({"watch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "lensframe 1\ntilewright-client 0\n");
  EXPECT_TRUE(stub->wait_out_line("AppStatusState", 10s)) << stub->out();

  stub->signal(SIGTERM);
  // 0 shows that the stub caught SIGTERM and shut down by itself; being killed by it would give
  // 143.
  EXPECT_EQ(Wait(*stub), 0) << stub->err();
}

TEST(StandIn, AnswersWithTheStatusItIsToldToFailWith) {
  auto stub = StartStub({"--fail", "SetAppFullscreen=NOT_FOUND:no such window"});
  ASSERT_TRUE(stub->wait_err_line("listening on", 10s)) << stub->err();
  Result r = shellctl({"fullscreen", "lensframe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SetAppFullscreen failed: NOT_FOUND (5): no such window"), std::string::npos) << r.err;
  std::string line;
  // The request line is expected even though the call was answered with an error.
  ASSERT_TRUE(stub->wait_out_line("SetAppFullscreen", 10s, &line)) << stub->out();
  EXPECT_EQ(line, "SetAppFullscreen app_id: \"lensframe\"");
}

TEST(StandIn, RefusesAPortThatAnotherStandInServes) {
  auto first = StartStub({});
  ASSERT_TRUE(first->wait_err_line("listening on", 10s)) << first->err();

  auto second = StartStub({});
  int status = Wait(*second);
  EXPECT_NE(status, 0);
  // A timeout also differs from 0, so it has to be ruled out separately.
  EXPECT_NE(status, -1) << "the second server did not give up";
  EXPECT_NE(second->err().find("14005"), std::string::npos) << second->err();
  EXPECT_EQ(second->err().find("listening on"), std::string::npos) << second->err();

  // The first still gets every request.
  Result r = shellctl({"deactivate", "lensframe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(first->wait_out_line("DeactivateApp app_id: \"lensframe\"", 10s)) << first->out();
}

TEST(StandIn, RefusesAPortThatAnotherProgramListensOn) {
  // Close-on-exec keeps the spawned stub from inheriting this listener.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(14005);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  auto stub = StartStub({});
  int status = Wait(*stub);
  // Closed only after the stub has ended, so the port stays taken during its whole attempt to
  // bind.
  close(fd);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "the stand-in did not give up";
  EXPECT_NE(stub->err().find("14005"), std::string::npos) << stub->err();
}

}  // namespace
