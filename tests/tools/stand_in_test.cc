// The installed stand-in server (shell-server-stub) driven by shellctl, both
// as child processes, on the fixed endpoint inside this test's namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_tools::Child;
using testing_tools::Result;
using testing_tools::Run;

Result shellctl(std::vector<std::string> args) {
  args.insert(args.begin(), SHELLCTL);
  return Run(args);
}

std::unique_ptr<Child> StartStub(std::vector<std::string> args) {
  args.insert(args.begin(), SHELL_SERVER_STUB);
  return std::make_unique<Child>(args);
}

TEST(StandIn, PrintsEachRequestFromShellctlWithItsFields) {
  auto stub = StartStub({"--outputs", "HDMI-A-1,DP-2", "--states", "1:lensframe,0:tilewright-client"});
  ASSERT_TRUE(stub->WaitForLine(1, "listening on 127.0.0.1:14005", 10s)) << stub->Output(1);

  Result r = shellctl({"float", "lensframe", "30", "-400"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string line;
  ASSERT_TRUE(stub->WaitForLine(0, "SetAppFloat", 10s, &line)) << stub->Output(0);
  EXPECT_EQ(line, "SetAppFloat app_id: \"lensframe\" x_pos: 30 y_pos: -400");

  r = shellctl({"on-output", "tilewright-client", "DP-2"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(stub->WaitForLine(0, "SetAppOnOutput", 10s, &line)) << stub->Output(0);
  EXPECT_EQ(line, "SetAppOnOutput app_id: \"tilewright-client\" output: \"DP-2\"");

  r = shellctl({"outputs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "HDMI-A-1\nDP-2\n");
  EXPECT_TRUE(stub->WaitForLine(0, "GetOutputs", 10s)) << stub->Output(0);

  r = shellctl({"watch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "lensframe 1\ntilewright-client 0\n");
  EXPECT_TRUE(stub->WaitForLine(0, "AppStatusState", 10s)) << stub->Output(0);

  EXPECT_EQ(stub->Stop(SIGTERM, 10s), 0);
}

TEST(StandIn, AnswersWithTheStatusItIsToldToFailWith) {
  auto stub = StartStub({"--fail", "SetAppFullscreen=NOT_FOUND:no such window"});
  ASSERT_TRUE(stub->WaitForLine(1, "listening on", 10s)) << stub->Output(1);
  Result r = shellctl({"fullscreen", "lensframe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SetAppFullscreen failed: NOT_FOUND (5): no such window"), std::string::npos) << r.err;
  std::string line;
  ASSERT_TRUE(stub->WaitForLine(0, "SetAppFullscreen", 10s, &line)) << stub->Output(0);
  EXPECT_EQ(line, "SetAppFullscreen app_id: \"lensframe\"");
}

TEST(StandIn, RefusesAPortThatAnotherStandInServes) {
  auto first = StartStub({});
  ASSERT_TRUE(first->WaitForLine(1, "listening on", 10s)) << first->Output(1);

  auto second = StartStub({});
  int status = second->Wait(10s);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "the second server did not give up";
  EXPECT_NE(second->Output(1).find("14005"), std::string::npos) << second->Output(1);
  EXPECT_EQ(second->Output(1).find("listening on"), std::string::npos) << second->Output(1);

  // The first still gets every request.
  Result r = shellctl({"deactivate", "lensframe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(first->WaitForLine(0, "DeactivateApp app_id: \"lensframe\"", 10s)) << first->Output(0);
}

TEST(StandIn, RefusesAPortThatAnotherProgramListensOn) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(14005);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  auto stub = StartStub({});
  int status = stub->Wait(10s);
  close(fd);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "the stand-in did not give up";
  EXPECT_NE(stub->Output(1).find("14005"), std::string::npos) << stub->Output(1);
}

}  // namespace
