// The standalone stand-in server, run as a child process on the fixed
// endpoint inside this test's own network namespace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_shell_server.h"
#include "kiv_shell.grpc.pb.h"
#include "shellclient/shell_client.h"

namespace {

using namespace std::chrono_literals;

// A child with its standard output and error on pipes, read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), SHELL_SERVER_STUB);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fd_[0] = out[0];
    fd_[1] = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fd_)
      if (fd >= 0) close(fd);
    if (drain_.joinable()) drain_.join();
  }

  // Next line of stdout (stream 0) or stderr (1) without its end; false at
  // the end of the stream or after the timeout.
  bool ReadLine(int stream, std::string *line, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string &buffer = buffer_[stream];
    for (;;) {
      size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        *line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {fd_[stream], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = read(fd_[stream], chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  // Everything left on a stream until the child closes it.
  std::string Rest(int stream) {
    std::string all, line;
    while (ReadLine(stream, &line)) all += line + "\n";
    return all + buffer_[stream];
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Stops reading standard output: the child's next write finds no reader.
  void CloseStdout() {
    close(fd_[0]);
    fd_[0] = -1;
  }
  // Reads and drops standard output from now on, so the child never blocks on it.
  void DrainStdout() {
    int fd = fd_[0];
    fd_[0] = -1;
    drain_ = std::thread([fd] {
      char chunk[4096];
      while (read(fd, chunk, sizeof chunk) > 0) {
      }
      close(fd);
    });
  }
  // Exit status, or -1 if the child did not exit in time or died of a signal.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(10 * 1000);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool WaitReady() {
    std::string line;
    return ReadLine(1, &line) && line == "listening on 127.0.0.1:14005";
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int fd_[2] = {-1, -1};
  std::string buffer_[2];
  std::thread drain_;
};

// Resident memory of a process in kB, from /proc; -1 if unknown.
long resident_kb(pid_t pid) {
  FILE *status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, status))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(status);
  return kb;
}

// n SetAppFloat calls from several threads at once; false if any failed.
bool flood(ShellClient &client, int n) {
  const int threads = 8;
  std::vector<std::future<bool>> workers;
  for (int t = 0; t < threads; ++t)
    workers.push_back(std::async(std::launch::async, [&client, n, t] {
      bool ok = true;
      for (int i = t; i < n; i += threads) ok = client.SetAppFloat("lensframe", i, 400) && ok;
      return ok;
    }));
  bool ok = true;
  for (auto &worker : workers) ok = worker.get() && ok;
  return ok;
}

TEST(ShellServerStub, PrintsEachRequestAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child stub({});
    ASSERT_TRUE(stub.WaitReady());
    ShellClient client;
    EXPECT_TRUE(client.SetAppFloat("lensframe", 30, 400));
    EXPECT_TRUE(client.SetAppFullscreen(""));
    EXPECT_TRUE(client.SetAppPosition("tilewright-client", -5, 0));
    std::string line;
    ASSERT_TRUE(stub.ReadLine(0, &line));
    EXPECT_EQ(line, "SetAppFloat app_id: \"lensframe\" x_pos: 30 y_pos: 400");
    ASSERT_TRUE(stub.ReadLine(0, &line));
    EXPECT_EQ(line, "SetAppFullscreen");
    ASSERT_TRUE(stub.ReadLine(0, &line));
    EXPECT_EQ(line, "SetAppPosition app_id: \"tilewright-client\" x: -5");
    stub.Signal(sig);
    EXPECT_EQ(stub.Wait(), 0) << "signal " << sig;
  }
}

TEST(ShellServerStub, AnswersAsToldOnTheCommandLine) {
  Child stub({"--fail", "SetAppFloat=NOT_FOUND:no such window", "--fail=SetAppNormal=14", "--outputs", "A,,B",
              "--states", "1:appA,2:appB", "--end", "ABORTED:over"});
  ASSERT_TRUE(stub.WaitReady());
  auto channel = grpc::CreateChannel("127.0.0.1:14005", grpc::InsecureChannelCredentials());
  auto raw = kiv_shell_ipc::KivShellManagerService::NewStub(channel);
  {
    grpc::ClientContext context;
    kiv_shell_ipc::FloatResponse response;
    grpc::Status status = raw->SetAppFloat(&context, kiv_shell_ipc::FloatRequest(), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "no such window");
  }
  ShellClient client;
  EXPECT_FALSE(client.SetAppNormal("x"));
  EXPECT_TRUE(client.DeactivateApp("x"));
  EXPECT_EQ(client.GetOutputs(), (std::vector<std::string>{"A", "", "B"}));

  grpc::ClientContext context;
  auto reader = raw->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
  kiv_shell_ipc::AppStateResponse message;
  std::vector<std::string> got;
  while (reader->Read(&message)) got.push_back(std::to_string(message.state()) + ":" + message.app_id());
  grpc::Status end = reader->Finish();
  EXPECT_EQ(got, (std::vector<std::string>{"1:appA", "2:appB"}));
  EXPECT_EQ(end.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(end.error_message(), "over");
  stub.Signal(SIGTERM);
  EXPECT_EQ(stub.Wait(), 0);
  EXPECT_EQ(stub.Rest(0), "SetAppFloat\nSetAppNormal app_id: \"x\"\nDeactivateApp app_id: \"x\"\nGetOutputs\nAppStatusState\n");
}

TEST(ShellServerStub, HoldsTheStreamOpenUntilStopped) {
  Child stub({"--states", "3:lensframe", "--hold-open"});
  ASSERT_TRUE(stub.WaitReady());
  auto channel = grpc::CreateChannel("127.0.0.1:14005", grpc::InsecureChannelCredentials());
  auto raw = kiv_shell_ipc::KivShellManagerService::NewStub(channel);
  grpc::ClientContext context;
  auto reader = raw->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
  kiv_shell_ipc::AppStateResponse message;
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.app_id(), "lensframe");
  std::future<bool> more = std::async(std::launch::async, [&] { return reader->Read(&message); });
  EXPECT_EQ(more.wait_for(200ms), std::future_status::timeout);
  stub.Signal(SIGINT);
  EXPECT_FALSE(more.get());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(stub.Wait(), 0);
}

TEST(ShellServerStub, RefusesATakenPortClearly) {
  fakeshell::FakeShellServer holder;
  ASSERT_TRUE(holder.Start()) << holder.error();
  Child stub({});
  EXPECT_EQ(stub.Wait(), 1);
  EXPECT_EQ(stub.Rest(1), "shell-server-stub: cannot listen on 127.0.0.1:14005: Address already in use\n");
}

TEST(ShellServerStub, MemoryStaysFlatUnderAFlood) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed memory from reuse, so resident memory grows regardless";
#endif
  Child stub({});
  ASSERT_TRUE(stub.WaitReady());
  stub.DrainStdout();
  ShellClient client;
  client.set_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(flood(client, 5000));  // pools, arenas and caches settle
  long before = resident_kb(stub.pid());
  ASSERT_TRUE(flood(client, 20000));
  long after = resident_kb(stub.pid());
  ASSERT_GT(before, 0);
  // Keeping every request took over 500 bytes each: some 11 MB here.
  EXPECT_LT(after - before, 4 * 1024) << before << " kB before, " << after << " kB after";
  stub.Signal(SIGTERM);
  EXPECT_EQ(stub.Wait(), 0);
}

TEST(ShellServerStub, GoesOnServingWhenItsOutputIsClosed) {
  Child stub({});
  ASSERT_TRUE(stub.WaitReady());
  stub.CloseStdout();
  ShellClient client;
  client.set_timeout(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.SetAppFloat("lensframe", 30, 400)) << "call " << i;
  stub.Signal(SIGTERM);
  EXPECT_EQ(stub.Wait(), 0);
  EXPECT_EQ(stub.Rest(1), "shell-server-stub: standard output: Broken pipe; requests are no longer printed\n");
}

TEST(ShellServerStub, RejectsBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"extra"}, {"--listen"}, {"--fail", "SetAppFloat"}, {"--fail", "SetAppFloat=LOUD"},
      {"--fail", "SetAppFloat=99"}, {"--states", "x:app"}, {"--states", "1"}, {"--end", "nope"},
      {"--hold-open=1"}, {"--fail", "SetAppFlot=NOT_FOUND"}, {"--hold", "setappfloat"}, {"--hold", ""},
      {"--listen", "127.0.0.1:99999"}, {"--listen=127.0.0.1:-1"}, {"--listen", "127.0.0.1"},
  };
  for (const auto &args : cases) {
    Child stub(args);
    EXPECT_EQ(stub.Wait(), 2) << args[0];
    std::string err = stub.Rest(1);
    EXPECT_EQ(err.rfind("shell-server-stub: ", 0), 0u) << err;
    EXPECT_NE(err.find("--help"), std::string::npos) << err;
    EXPECT_EQ(stub.Rest(0), "");
  }
  // What is wrong is said, with outside text escaped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> said = {
      {{"--listen", "127.0.0.1:65536"},
       "shell-server-stub: --listen: port '65536' of '127.0.0.1:65536' is not a number from 0 to 65535\n"},
      {{"--bogus\x1b[2J"}, "shell-server-stub: unknown argument '--bogus\\x1b[2J'\n"},
      {{"--hold", "Set\xc2\x9b"}, "shell-server-stub: --hold: no RPC named 'Set\\xc2\\x9b' (one of "},
  };
  for (const auto &c : said) {
    Child stub(c.first);
    EXPECT_EQ(stub.Wait(), 2) << c.first[0];
    std::string err = stub.Rest(1);
    EXPECT_EQ(err.rfind(c.second, 0), 0u) << err;
  }
  Child help({"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_EQ(help.Rest(0).rfind("Usage: shell-server-stub", 0), 0u);
}

}  // namespace
