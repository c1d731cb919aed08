// The server library with a backend of the test's own, spoken to through the
// raw generated stub on a free loopback port: what a compositor's backend can
// rely on.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include <grpcpp/generic/generic_stub.h>

#include "eventually.h"
#include "kiv_shell.grpc.pb.h"
#include "shellserver/server.h"

namespace {

using kiv_shell_ipc::KivShellManagerService;
using shellserver::Caller;
using namespace std::chrono_literals;

// Every unary RPC runs the unary function, GetOutputs gives the outputs, the
// stream runs the stream function. All are set before the calls; they are
// guarded all the same, since what orders them before the server's threads
// runs through gRPC, where ThreadSanitizer cannot see it.
class TestBackend : public shellserver::Backend {
 public:
  using Unary = std::function<grpc::Status(const std::string &rpc, const Caller &)>;
  using Stream = std::function<grpc::Status(const Caller &, shellserver::StateWriter &)>;

  // Swaps the function under the lock; a call that has already copied the former one still runs
  // that to its end.
  void SetUnary(Unary unary) {
    std::lock_guard<std::mutex> lock(mutex_);
    unary_ = std::move(unary);
  }
  void SetStream(Stream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = std::move(stream);
  }
  void SetOutputs(std::vector<std::string> outputs) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_ = std::move(outputs);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

// Stringizing Rpc ties the noted name to the method: UNARY(SetAppFloat, FloatRequest) notes
// "SetAppFloat" and hands the same string to the unary function. The request itself is ignored.
#define UNARY(Rpc, Type) \
  grpc::Status Rpc(const Caller &caller, const kiv_shell_ipc::Type &) override { return Run(#Rpc, caller); }
  UNARY(ActivateApp, ActivateRequest)
  UNARY(DeactivateApp, DeactivateRequest)
  UNARY(SetAppSplit, SplitRequest)
  UNARY(SetAppFloat, FloatRequest)
  UNARY(SetAppFullscreen, FullscreenRequest)
  UNARY(SetAppNormal, NormalRequest)
  UNARY(SetAppOnOutput, AppOnOutputRequest)
  UNARY(SetAppPosition, AppPositionRequest)
  UNARY(SetAppScale, AppScaleRequest)
#undef UNARY
  grpc::Status GetOutputs(const Caller &caller, const kiv_shell_ipc::OutputRequest &,
                          std::vector<std::string> *names) override {
    // Noted here, before the outputs are filled in, so Run is called with note false; otherwise
    // the name would stand in seen_ twice.
    Note("GetOutputs");
    {
      // The inner scope gives the mutex up before Run, which takes it again; std::mutex is not
      // recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      *names = outputs_;
    }
    return Run("GetOutputs", caller, false);
  }
  grpc::Status AppStatusState(const Caller &caller, const kiv_shell_ipc::AppStateRequest &,
                              shellserver::StateWriter &writer) override {
    Note("AppStatusState");
    // The function is copied out and run without mutex_, so a stream that blocks for long holds up
    // neither Seen() nor the other methods.
    Stream stream;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stream = stream_;
    }
    return stream ? stream(caller, writer) : grpc::Status::OK;
  }
  // The prefix keeps the arrival of a request apart from the run of its method: one SetAppNormal
  // call leaves "received SetAppNormal" and "SetAppNormal".
  void Received(const Caller &, const shellserver::Request &request) override { Note("received " + request.name); }

 private:
  // Shared end of the unary methods: notes the name, copies the function under the lock and calls
  // it unlocked, so that many calls can be inside it at once. Without a function set the answer is
  // OK.
  grpc::Status Run(const std::string &rpc, const Caller &caller, bool note = true) {
    if (note) Note(rpc);
    Unary unary;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unary = unary_;
    }
    return unary ? unary(rpc, caller) : grpc::Status::OK;
  }
  void Note(const std::string &what) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(what);
  }
  std::mutex mutex_;
  Unary unary_;
  Stream stream_;
  std::vector<std::string> outputs_;
  // Entries in the order they were noted, repeats included.
  std::vector<std::string> seen_;
};

// Each test gets a server, a port and a backend of its own, since gtest builds a new fixture
// object for every test.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Start comes first: the server asks for port 0, so the address to connect to is known only
    // once the kernel has picked a port. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(server_.Start()) << server_.error();
    channel_ = grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials());
    stub_ = KivShellManagerService::NewStub(channel_);
  }

  // Makes one SetAppNormal call with an empty request and returns its status instead of checking
  // it, so it can run on other threads. The deadline turns a server that never answers into
  // DEADLINE_EXCEEDED rather than a hang.
  grpc::Status Normal(std::chrono::milliseconds deadline = 10s) {
    kiv_shell_ipc::NormalResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    return stub_->SetAppNormal(&context, kiv_shell_ipc::NormalRequest(), &response);
  }

  // Declared before server_, which holds a pointer to it: members are destroyed in reverse order,
  // so the server goes while its backend still exists.
  TestBackend backend_;
  shellserver::Server server_{"127.0.0.1:0", &backend_};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<KivShellManagerService::Stub> stub_;
};

// The uid that owns the TCP socket from local_port to remote_port; -1 if there
// is none. gRPC's client makes dual-stack sockets, so a connection to
// 127.0.0.1 may be listed in tcp6 (as ::ffff:127.0.0.1): both are read.
long socket_owner(int local_port, int remote_port) {
  for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    // The first line of the table is its heading.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      unsigned local, remote;
      long uid;
      // Only the three conversions without a star count, hence the 3: local port, remote port and
      // uid. Ports are in hexadecimal, so an entry ending in :1F90 is port 8080, while the uid is
      // decimal.
      if (sscanf(line.c_str(), " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %ld", &local, &remote,
                 &uid) == 3 &&
          static_cast<int>(local) == local_port && static_cast<int>(remote) == remote_port)
        return uid;
    }
  }
  return -1;
}

TEST_F(ServerTest, TheCallerIsTheClientsOwnSocket) {
  std::promise<Caller> caller_seen;
  const int server_port = server_.port();
  // The ownership check has to run inside the method, and its result travels back as the call's
  // status: the uid found becomes the error message that the test prints.
  backend_.SetUnary([&caller_seen, server_port](const std::string &, const Caller &caller) {
    caller_seen.set_value(caller);
    // While the call is open its socket is listed, owned by us.
    long uid = socket_owner(caller.port, server_port);
    return uid == static_cast<long>(getuid()) ? grpc::Status::OK
                                              : grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::to_string(uid));
  });
  grpc::Status status = Normal();
  EXPECT_TRUE(status.ok()) << "owner " << status.error_message();
  Caller seen = caller_seen.get_future().get();
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_GT(seen.port, 0);
  // The caller's port is the client's end of the connection, never the one the server listens on.
  EXPECT_NE(seen.port, server_.port());
  EXPECT_EQ(seen.peer, "ipv4:127.0.0.1:" + std::to_string(seen.port));
  // Normal() set a deadline of 10 s before this line, so it lies below now + 11 s. A call without
  // a deadline shows one in the far future and would fail here.
  EXPECT_LT(seen.deadline, std::chrono::system_clock::now() + 11s);
  bool agent = false;
  // gRPC's client sends user-agent by itself, so finding it shows that metadata reaches the
  // backend though the test adds none.
  for (const auto &entry : seen.metadata) agent = agent || entry.first == "user-agent";
  EXPECT_TRUE(agent);
}

// Goes through RpcNames() rather than a list of its own, so an RPC added there is tested too. Each
// unary answer carries the name of the method that ran, which shows up a request routed to the
// wrong one.
TEST_F(ServerTest, EveryRpcReachesItsMethodAndItsStatusReachesTheCaller) {
  backend_.SetUnary([](const std::string &rpc, const Caller &) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no " + rpc + " here");
  });
  backend_.SetStream([](const Caller &, shellserver::StateWriter &) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "compositor gone");
  });
  grpc::GenericStub generic(channel_);
  for (const std::string &rpc : shellserver::Server::RpcNames()) {
    SCOPED_TRACE(rpc);
    grpc::ClientContext context;
    grpc::Status status;
    // The stream is called through the typed stub, as its status comes only after the end of its
    // messages.
    if (rpc == "AppStatusState") {
      auto reader = stub_->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
      kiv_shell_ipc::AppStateResponse message;
      // The method writes nothing, so the first Read already reports the end, and Finish then
      // gives the status.
      EXPECT_FALSE(reader->Read(&message));
      status = reader->Finish();
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(status.error_message(), "compositor gone");
      continue;
    }
    // An empty message is a valid request of every unary RPC.
    grpc::Slice nothing("");
    grpc::ByteBuffer request(&nothing, 1), response;
    std::promise<grpc::Status> done;
    // The callback runs on a thread of gRPC's. Waiting for the promise before the iteration ends
    // keeps context, request, response and done alive for as long as the call uses them.
    generic.UnaryCall(&context, "/kiv_shell_ipc.KivShellManagerService/" + rpc, grpc::StubOptions(), &request,
                      &response, [&](grpc::Status s) { done.set_value(s); });
    status = done.get_future().get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "no " + rpc + " here");
  }
  // The calls are made one after another, so the order is fixed: for each RPC the "received"
  // entry, then the method's own.
  std::vector<std::string> want;
  for (const std::string &rpc : shellserver::Server::RpcNames()) {
    want.push_back("received " + rpc);
    want.push_back(rpc);
  }
  EXPECT_EQ(backend_.Seen(), want);
}

TEST_F(ServerTest, GetOutputsListsWhatTheBackendFilledIn) {
  // The empty name in the middle shows that names are passed on as they are, neither dropped nor
  // reordered.
  backend_.SetOutputs({"HEADLESS-1", "", "DP-2"});
  kiv_shell_ipc::ListOutputResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(stub_->GetOutputs(&context, kiv_shell_ipc::OutputRequest(), &response).ok());
  ASSERT_EQ(response.outputs_size(), 3);
  EXPECT_EQ(response.outputs(0).name(), "HEADLESS-1");
  EXPECT_EQ(response.outputs(1).name(), "");
  EXPECT_EQ(response.outputs(2).name(), "DP-2");
}

// Methods that block do not hold up one another, nor calls that do not block.
TEST_F(ServerTest, BlockingMethodsRunAtOnce) {
  const int kBlocked = 24;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
  backend_.SetUnary([&](const std::string &rpc, const Caller &) {
    // Only SetAppNormal waits; SetAppFloat goes straight through and serves as the call that must
    // not be held up.
    if (rpc != "SetAppNormal") return grpc::Status::OK;
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    // Waiting releases the mutex, so all 24 methods can be in here together. The 30 s bound lets
    // the methods end even if the test never opens the gate.
    changed.wait_for(lock, 30s, [&] { return open; });
    --waiting;
    changed.notify_all();
    return grpc::Status::OK;
  });
  std::vector<std::future<grpc::Status>> calls;
  // Each Normal() blocks its thread until answered. The async policy is named because the default
  // one may put the call off until get(), and then nothing would be waiting.
  for (int i = 0; i < kBlocked; ++i) calls.push_back(std::async(std::launch::async, [this] { return Normal(); }));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return waiting == kBlocked; })) << waiting << " waiting";
  }
  kiv_shell_ipc::FloatResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  // Made while open is still false, so all the blocked methods are still inside; if they used up
  // the server's threads, this call would run into its deadline.
  EXPECT_TRUE(stub_->SetAppFloat(&context, kiv_shell_ipc::FloatRequest(), &response).ok());
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  for (auto &call : calls) EXPECT_TRUE(call.get().ok());
  // The answers came over gRPC; the methods may still be on their way out,
  // using what this body owns.
  std::unique_lock<std::mutex> lock(mutex);
  // The count falls to 0 with the mutex held, so this wait sees it only after the last method has
  // let go of the mutex.
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return waiting == 0; })) << waiting << " still in the method";
}

TEST_F(ServerTest, ACallerThatGivesUpEndsTheWait) {
  std::promise<std::pair<bool, bool>> ended;  // Cancelled, Stopping
  // The method outlasts its caller: the client gives up after 300 ms, and the wait is expected to
  // end then and not after its 30 s. Cancelled without Stopping tells a lost caller from a server
  // shutting down.
  backend_.SetUnary([&](const std::string &, const Caller &caller) {
    bool woken = caller.WaitEnded(30s);
    ended.set_value({woken && caller.Cancelled(), caller.Stopping()});
    return grpc::Status::OK;
  });
  EXPECT_EQ(Normal(300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto result = ended.get_future();
  // A bounded wait before get(), which would hang if the method never ended.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(true, false));
}

// The answer given when the server stops still reaches a caller that waits.
TEST_F(ServerTest, StopEndsWaitingMethodsAndTheirAnswersGoOut) {
  // Atomic, as the unary and the stream method raise it on different server threads while the test
  // polls it.
  std::atomic<int> waiting{0};
  backend_.SetUnary([&](const std::string &, const Caller &caller) {
    ++waiting;
    // The way a backend with a condition variable of its own is woken.
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    // Setting ended under the mutex means the wake-up cannot fall between the wait's check and its
    // sleep. The method takes the lock only after registering, so the callback could run at once,
    // even on this thread, without a deadlock.
    caller.OnEnded([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 30s, [&] { return ended; });
    // The two answers tell a wait ended by the stop from one that ran out or ended for another
    // reason.
    return caller.Stopping() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping")
                             : grpc::Status(grpc::StatusCode::INTERNAL, "not ended");
  });
  backend_.SetStream([&](const Caller &caller, shellserver::StateWriter &writer) {
    writer.Write(1, "lensframe");
    ++waiting;
    caller.WaitEnded(30s);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, caller.Stopping() ? "stream stopping" : "not ended");
  });
  std::future<grpc::Status> call = std::async(std::launch::async, [this] { return Normal(); });
  std::future<grpc::Status> stream = std::async(std::launch::async, [this] {
    grpc::ClientContext context;
    auto reader = stub_->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
    kiv_shell_ipc::AppStateResponse message;
    // Drains the message written before the wait; Finish is called only once Read has reported the
    // end of the stream.
    while (reader->Read(&message)) {
    }
    return reader->Finish();
  });
  // Both methods must be inside their waits before Stop, or the test would not show that Stop ends
  // them.
  ASSERT_TRUE(eventually([&] { return waiting == 2; }, 10s));
  auto before = std::chrono::steady_clock::now();
  server_.Stop();
  // Far below the 30 s the methods would wait by themselves, so a stop that merely sat out the
  // waits fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  grpc::Status status = call.get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "server stopping");
  status = stream.get();
  EXPECT_EQ(status.error_message(), "stream stopping");
}

// This process's threads by name.
std::map<std::string, size_t> threads_by_name() {
  std::map<std::string, size_t> count;
  // Linux lists one directory for each thread of the process here.
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ends between the listing and the read has no name to give and is left out.
    if (std::getline(comm, name)) ++count[name];
  }
  return count;
}
// Makes one line for failure messages, sorted by name as the map is, such as "a x2, b x1".
std::string describe(const std::map<std::string, size_t> &threads) {
  std::string text;
  for (const auto &[name, n] : threads) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return text;
}
// gRPC's synchronous server runs methods on threads of this name (cut to
// the kernel's 15 bytes). Its other threads (timers, the event engine) are
// the process's, and under emulation timers that fire late in a bunch keep
// a few more of them for a while.
size_t server_threads() { return threads_by_name()["grpcpp_sync_ser"]; }

// Threads made for calls that wait, unary or streams, are given back once
// their callers have gone; a stream whose method waits for events hears of it.
TEST_F(ServerTest, ThreadsOfCallersThatWentAreGivenBack) {
  std::atomic<int> waiting{0}, ended{0};
  // The body shared by the unary and the stream method, so that one pair of counters covers both
  // kinds.
  auto wait = [&](const Caller &caller) {
    ++waiting;
    bool woken = caller.WaitEnded(60s);
    if (woken && caller.Cancelled()) ++ended;  // before it stops waiting, which the test waits for
    --waiting;
    return grpc::Status::OK;
  };
  // Made before the blocking functions are set, so it returns at once and the count in before
  // includes the threads an idle server keeps.
  ASSERT_TRUE(Normal().ok());  // gRPC's own threads are up
  backend_.SetStream([&](const Caller &caller, shellserver::StateWriter &) { return wait(caller); });
  backend_.SetUnary([&](const std::string &, const Caller &caller) { return wait(caller); });
  const size_t before = server_threads();
  const int kEach = 16;
  // Declared before readers, so the contexts outlive the readers that use them.
  std::vector<std::unique_ptr<grpc::ClientContext>> streams;
  std::vector<std::unique_ptr<grpc::ClientReader<kiv_shell_ipc::AppStateResponse>>> readers;
  for (int i = 0; i < kEach; ++i) {
    streams.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub_->AppStatusState(streams.back().get(), kiv_shell_ipc::AppStateRequest()));
  }
  std::vector<std::future<grpc::Status>> calls;
  // The unary callers leave by their 1 s deadline, the streams by the TryCancel below: two ways
  // for a caller to go.
  for (int i = 0; i < kEach; ++i) calls.push_back(std::async(std::launch::async, [this] { return Normal(1s); }));
  ASSERT_TRUE(eventually([&] { return waiting == 2 * kEach; }, 10s)) << waiting << " waiting";
  // A waiting method occupies a thread, so 32 waiting methods need at least 32.
  EXPECT_GE(server_threads(), size_t{2 * kEach}) << describe(threads_by_name());
  for (auto &context : streams) context->TryCancel();
  for (auto &call : calls) EXPECT_EQ(call.get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  for (auto &reader : readers) EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(eventually([&] { return waiting == 0; }, 10s)) << waiting << " methods still wait";
  // Each method raises ended before it lowers waiting, so with waiting at 0 the count is final: 32
  // when every wait was ended by its caller's going.
  EXPECT_EQ(ended, 2 * kEach);
  // gRPC keeps up to two idle pollers beyond those it had.
  EXPECT_TRUE(eventually([&] { return server_threads() <= before + 2; }, 10s))
      << server_threads() << " server threads, " << before << " before; all: " << describe(threads_by_name());
}

TEST_F(ServerTest, WritesFailOnceTheReaderHasGone) {
  std::promise<int> written;
  backend_.SetStream([&](const Caller &caller, shellserver::StateWriter &writer) {
    // Both the state of the next message and the number of writes that succeeded.
    int n = 0;
    // Unbounded but for the reader: it reads one message and cancels.
    while (writer.Write(n, std::string(1024, 'x'))) ++n;
    // -1 stands for a write that failed though the call was not cancelled, and makes the final
    // check for at least 1 fail.
    written.set_value(caller.Cancelled() ? n : -1);
    return grpc::Status::OK;
  });
  {
    grpc::ClientContext context;
    auto reader = stub_->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
    kiv_shell_ipc::AppStateResponse message;
    ASSERT_TRUE(reader->Read(&message));
    // The method counts from 0, so the first message read carries state 0.
    EXPECT_EQ(message.state(), 0);
    context.TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  auto n = written.get_future();
  ASSERT_EQ(n.wait_for(10s), std::future_status::ready) << "Write went on after the reader left";
  EXPECT_GE(n.get(), 1);
}

TEST_F(ServerTest, WritersOnSeveralThreadsTakeTurns) {
  // Static, so the lambdas can use it without capturing it.
  static constexpr int kEach = 200;
  backend_.SetStream([](const Caller &, shellserver::StateWriter &writer) {
    // Each writer has its own range: write(0) sends 0 to 199 and write(kEach) sends 200 to 399, so
    // every state is sent exactly once.
    auto write = [&writer](int first) {
      bool ok = true;
      // Write stands before && ok, so it is called even after a failure, and one failure keeps ok
      // false.
      for (int i = first; i < first + kEach; ++i) ok = writer.Write(i, "app") && ok;
      return ok;
    };
    std::future<bool> other = std::async(std::launch::async, write, kEach);
    bool ok = write(0);
    // other.get() stands first, so the second thread is waited for whatever this one's result was.
    return other.get() && ok ? grpc::Status::OK : grpc::Status(grpc::StatusCode::INTERNAL, "a write failed");
  });
  grpc::ClientContext context;
  auto reader = stub_->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
  kiv_shell_ipc::AppStateResponse message;
  std::vector<bool> seen(2 * kEach);
  int count = 0;
  while (reader->Read(&message)) {
    ++count;
    // The range check keeps an unexpected state from indexing outside seen; such a message still
    // counts in count.
    if (message.state() >= 0 && message.state() < 2 * kEach) seen[message.state()] = true;
  }
  grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(count, 2 * kEach);
  // Together with the total this rules out lost and doubled messages: 400 arrived, and 400
  // different states were among them.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 2 * kEach);
}

TEST_F(ServerTest, RefusesAPortAnotherServerHolds) {
  TestBackend other;
  // Asks for the first server's address with the port it was given, not for port 0, so the two
  // must collide.
  shellserver::Server second(server_.address(), &other);
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.error(), "cannot listen on " + server_.address() + ": Address already in use");
  EXPECT_TRUE(Normal().ok()) << "the first server still answers";
}

// Bytes that are no request of the method: the caller's fault, said as such,
// and told in the log once rather than once a request.
TEST_F(ServerTest, ARequestThatDoesNotParseIsRefusedWithoutTheBackend) {
  std::vector<std::string> lines;
  // The log function runs on the server's threads, while the test reads the lines on its own.
  std::mutex lines_mutex;
  server_.SetLog([&](const std::string &line) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines.push_back(line);
  });
  struct Case {
    const char *what;
    std::string rpc, bytes;
  };
  // The lengths are given because the bytes are not meant as C strings. Some literals are split
  // because a hex escape takes in every hex digit after it: "\x01" directly followed by a would
  // become the one byte \x1a.
  const Case cases[] = {
      {"app id not UTF-8", "SetAppFloat", std::string("\x0a\x01\xff\x10\x01", 5)},
      {"output name not UTF-8", "SetAppOnOutput", std::string("\x0a\x01" "a" "\x12\x02\xc3\x28", 7)},
      {"truncated field", "SetAppNormal", std::string("\x0a\x05" "ab", 4)},
      {"stream request not a message", "AppStatusState", std::string("\xff", 1)},
  };
  grpc::GenericStub generic(channel_);
  testing::internal::CaptureStderr();
  // 25 rounds of 4 cases make 100 refusals, against the single log line expected below.
  for (int round = 0; round < 25; ++round) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      grpc::Slice slice(c.bytes);
      grpc::ByteBuffer request(&slice, 1), response;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      std::promise<grpc::Status> done;
      // The stream RPC is called as a unary one here too: it is refused before any message, so the
      // status is all there is to receive.
      generic.UnaryCall(&context, "/kiv_shell_ipc.KivShellManagerService/" + c.rpc, grpc::StubOptions(), &request,
                        &response, [&](grpc::Status s) { done.set_value(s); });
      grpc::Status status = done.get_future().get();
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_NE(status.error_message().find("the " + c.rpc + " request does not parse"), std::string::npos)
          << status.error_message();
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  // The protobuf library can print its own complaint about bad UTF-8 to stderr; none may show up.
  EXPECT_EQ(err.find("UTF-8"), std::string::npos) << err;
  // Neither Received nor a method has noted anything, so the refusal came before the backend.
  EXPECT_TRUE(backend_.Seen().empty());
  std::lock_guard<std::mutex> lock(lines_mutex);
  ASSERT_EQ(lines.size(), 1u);
  // The first case of the first round is the one that is told; the 99 refusals after it add no
  // line.
  EXPECT_EQ(lines[0], "refused a SetAppFloat request that does not parse");
  // A request that parses is served as ever.
  EXPECT_TRUE(Normal().ok());
}

TEST(ParsePeer, TcpPeersOnly) {
  struct Case {
    const char *peer;
    bool tcp;
    const char *host;
    int port;
  };
  // Ports 1 and 65535 are accepted, while 99999 does not fit in 16 bits. A missing port, an empty
  // one and a path without an address are refused.
  const Case cases[] = {
      {"ipv4:127.0.0.1:52144", true, "127.0.0.1", 52144},
      {"ipv6:[::1]:1", true, "::1", 1},
      {"ipv6:%5B::1%5D:52144", true, "::1", 52144},  // as gRPC gives it
      {"ipv6:%5b::1%5d:2", true, "::1", 2},
      {"ipv6:[::ffff:127.0.0.1]:65535", true, "::ffff:127.0.0.1", 65535},
      {"unix:/run/user/1000/shell.sock", false, "", 0},
      {"unix:", false, "", 0},
      {"ipv4:127.0.0.1:99999", false, "", 0},
      {"ipv4:127.0.0.1:", false, "", 0},
      {"ipv4:127.0.0.1", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.peer);
    // Fresh for each case; a refused peer must leave the host empty and the port 0, as the checks
    // below compare them for those cases too.
    std::string host;
    int port = 0;
    EXPECT_EQ(shellserver::ParsePeer(c.peer, &host, &port), c.tcp);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// A bracketed IPv6 host is looked up without its brackets, in either form,
// so the reason given is the bind's own.
TEST(ListenFailure, NamesWhyABracketedHostCannotBeBound) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  // Zeroed, so the port is 0 and the kernel picks a free one.
  struct sockaddr_in6 taken = {};
  taken.sin6_family = AF_INET6;
  taken.sin6_addr = in6addr_loopback;
  if (bind(fd, reinterpret_cast<sockaddr *>(&taken), sizeof taken) != 0) {
    close(fd);
    GTEST_SKIP() << "no ::1 here: " << strerror(errno);
  }
  ASSERT_EQ(listen(fd, 1), 0) << strerror(errno);
  // Reads back the picked port, which is in network byte order. The socket stays open until the
  // end of the test, so the port remains taken for both forms.
  socklen_t size = sizeof taken;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&taken), &size), 0);
  const std::string port = std::to_string(ntohs(taken.sin6_port));
  for (const std::string host : {"[::1]", "%5B::1%5D"}) {
    SCOPED_TRACE(host);
    // Only the reason is returned, without the "cannot listen on" text that a server's error()
    // puts before it.
    EXPECT_EQ(shellserver::ListenFailure(host + ":" + port), strerror(EADDRINUSE));
  }
  close(fd);
}

}  // namespace
