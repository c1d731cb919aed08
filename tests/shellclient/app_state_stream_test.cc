// The app-state stream: ShellClient::AppStatusState, the Reader's callbacks on
// gRPC's threads, AwaitAppStatusState and the client's destructor, against a
// fake server on the fixed endpoint of this test's own network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fake_shell_server.h"
#include "shellclient/shell_client.h"

namespace {

using namespace std::chrono_literals;

// The exact text a stream leaves on standard error from start to end. Tests compare captured
// output with it by equality, so a missing line, an extra one, or OnDone running twice fails them.
const char kOnDoneLines[] = "OnDone()\nOnDone() done\n";

// What the callback saw, shared with the test through user_data.
struct Seen {
  // Guards messages and threads: the callback fills them on gRPC's threads while the test's thread
  // waits and reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> messages;
  // One id per message, pushed under the same lock as the message, so both vectors have the same
  // length.
  std::vector<std::thread::id> threads;

  // Waits for at least n messages. The test is >= because more may arrive before the waiter gets
  // the lock, and it is checked before the first sleep, so messages recorded before the call
  // count. False means 10 seconds passed without them.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
  // Returns a copy made under the lock, so a caller can compare it while the stream may still be
  // adding messages.
  std::vector<std::pair<int, std::string>> Messages() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }
};

// The callback most tests hand to the stream. user_data must point to a Seen that lives until the
// last message; the fixture's seen_ does, since the clients are locals of the test body and go
// first.
void record(kiv_shell_ipc::AppStateResponse response, void *user_data) {
  Seen *seen = static_cast<Seen *>(user_data);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->messages.emplace_back(response.state(), response.app_id());
  seen->threads.push_back(std::this_thread::get_id());
  seen->changed.notify_all();
}

// Records, then spoils its own copy; later messages must not show it.
void record_and_spoil(kiv_shell_ipc::AppStateResponse response, void *user_data) {
  // Must come before the two setters, so that Seen holds the values as delivered.
  record(response, user_data);
  // 99 and "spoilt" occur in no scripted message. A reader that handed out its own object could
  // let them leak into the next one, above all where state is 0 and so absent from the wire.
  response.set_state(99);
  response.set_app_id("spoilt");
}

// Ignores its user_data, so it may be given null. ADD_FAILURE records the failure without an early
// return, which suits a function that may run on a gRPC thread.
void must_not_be_called(kiv_shell_ipc::AppStateResponse, void *) { ADD_FAILURE() << "second callback called"; }

// Gives each test a fresh server and an empty Seen. The client is left to the test body, because
// several tests destroy it while the stream is in a chosen state.
class StreamTest : public testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }

  // Starts the stream, waits for its end, and returns the final status and
  // what the stream printed on standard error meanwhile.
  grpc::Status RunStream(ShellClient &client, std::string *err) {
    // The capture starts before the stream does, since OnDone prints from another thread at a
    // moment the test does not control. gtest allows one capture of standard error at a time, so
    // the caller must not have one open.
    testing::internal::CaptureStderr();
    client.AppStatusState(record, &seen_);
    // Blocks until the stream has ended. Reading the capture after it relies on both OnDone lines
    // being printed before Await returns.
    grpc::Status status = client.AwaitAppStatusState();
    *err = testing::internal::GetCapturedStderr();
    return status;
  }

  fakeshell::FakeShellServer server_;
  Seen seen_;
};

TEST_F(StreamTest, AStreamWithoutMessagesNeverCallsTheCallback) {
  ShellClient client;
  std::string err;
  grpc::Status status = RunStream(client, &err);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(err, kOnDoneLines);
  EXPECT_TRUE(seen_.Messages().empty());
  std::vector<fakeshell::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "/kiv_shell_ipc.KivShellManagerService/AppStatusState");
  // The request message has no fields set, so it serialises to zero bytes.
  EXPECT_EQ(requests[0].raw, "");
  // The largest time point is how gRPC reports a call without a deadline. A limit here would cut
  // off a stream that is meant to stay open.
  EXPECT_EQ(requests[0].deadline, std::chrono::system_clock::time_point::max());
}

TEST_F(StreamTest, MessagesArriveInOrderEachAsItsOwnCopy) {
  // state 0 is not sent on the wire and must read back as 0, not as a leftover.
  server_.SetStateScript({{3, "lensframe"}, {0, "tilewright-client"}, {-7, ""}});
  ShellClient client;
  testing::internal::CaptureStderr();
  // The spoiling callback runs for every message, so the second and third are each delivered after
  // a copy has been changed.
  client.AppStatusState(record_and_spoil, &seen_);
  grpc::Status status = client.AwaitAppStatusState();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kOnDoneLines);
  EXPECT_TRUE(status.ok());
  std::vector<std::pair<int, std::string>> want = {{3, "lensframe"}, {0, "tilewright-client"}, {-7, ""}};
  EXPECT_EQ(seen_.Messages(), want);
  // Reads threads without the mutex, which works because Await has returned and the stream
  // delivers nothing more. No callback may have run on the thread that started the stream.
  for (std::thread::id id : seen_.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(StreamWire, AppStateResponseCarriesStateAsFieldOne) {
  kiv_shell_ipc::AppStateResponse message;
  message.set_state(5);
  message.set_app_id("x");
  // 0x08 is field 1 as a varint (1 << 3 | 0) and 0x05 its value; 0x12 is field 2 with a length (2
  // << 3 | 2), 0x01 the length, then the x: five bytes.
  EXPECT_EQ(message.SerializeAsString(), std::string("\x08\x05\x12\x01x", 5));
  message.set_state(0);
  // proto3 leaves out a field at its default, so state 0 removes its tag and value and three of
  // the five bytes remain.
  EXPECT_EQ(message.SerializeAsString(), std::string("\x12\x01x", 3));
}

TEST_F(StreamTest, TheServerEndingWithAnErrorKeepsCodeMessageAndDetails) {
  // The details are two control bytes rather than text, so the comparison shows they are carried
  // as raw bytes.
  server_.SetStateScript({{1, "a"}}, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many", "\x01\x02"));
  ShellClient client;
  std::string err;
  grpc::Status status = RunStream(client, &err);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "too many");
  EXPECT_EQ(status.error_details(), "\x01\x02");
  EXPECT_EQ(err, kOnDoneLines);
  // The message sent ahead of the error is still delivered.
  EXPECT_EQ(seen_.Messages().size(), 1u);
}

TEST_F(StreamTest, ASecondAwaitGivesTheSameCodeWithoutTexts) {
  server_.SetStatus("AppStatusState", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no", "why"));
  ShellClient client;
  std::string err;
  grpc::Status first = RunStream(client, &err);
  EXPECT_EQ(first.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(first.error_message(), "no");
  EXPECT_EQ(first.error_details(), "why");
  // Two rounds show that the answer settles: the third call gives what the second gave, with the
  // code kept and both texts gone.
  for (int i = 0; i < 2; ++i) {
    grpc::Status again = client.AwaitAppStatusState();
    EXPECT_EQ(again.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(again.error_message(), "");
    EXPECT_EQ(again.error_details(), "");
  }
}

TEST_F(StreamTest, AWaiterBlockedBeforeTheEndWakesWithTheFinalStatus) {
  // The last argument keeps the stream open after the script until EndStreams, so the test decides
  // when the waiter may wake.
  server_.SetStateScript({{1, "a"}, {2, "b"}}, grpc::Status(grpc::StatusCode::ABORTED, "ended", "d"), true);
  ShellClient client;
  testing::internal::CaptureStderr();
  client.AppStatusState(record, &seen_);
  std::future<grpc::Status> waiter = std::async(std::launch::async, [&] { return client.AwaitAppStatusState(); });
  // Both messages have arrived, so the next check is made on an open stream and not on one still
  // connecting.
  ASSERT_TRUE(seen_.WaitFor(2));
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  // From here on the final status can reach the client; before it a return from Await would be an
  // error.
  server_.EndStreams();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  grpc::Status status = waiter.get();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kOnDoneLines);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "ended");
  EXPECT_EQ(status.error_details(), "d");
}

// Uses no fixture, so nothing listens on the endpoint and the connection is refused.
TEST(StreamNoServer, AStreamToNoServerEndsWithAnError) {
  ShellClient client;
  Seen seen;
  testing::internal::CaptureStderr();
  client.AppStatusState(record, &seen);
  grpc::Status status = client.AwaitAppStatusState();
  // OnDone runs for a call that never connected too; without it the Await above would not return.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kOnDoneLines);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(seen.Messages().empty());
}

TEST_F(StreamTest, ASecondStartIsRefusedAndLeavesTheFirstStreamAlone) {
  server_.SetStateScript({{1, "a"}, {2, "b"}}, grpc::Status::OK, true);
  ShellClient client;
  testing::internal::CaptureStderr();
  client.AppStatusState(record, &seen_);
  // The first stream must be running before the second start, or the refusal would be tested
  // against one that is still connecting.
  ASSERT_TRUE(seen_.WaitFor(2));
  Seen other;
  client.AppStatusState(must_not_be_called, &other);
  server_.EndStreams();
  grpc::Status status = client.AwaitAppStatusState();
  // Still refused once the first stream has ended: the reader serves one call.
  client.AppStatusState(must_not_be_called, &other);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string refused = "AppStatusState() already started; a client serves one stream\n";
  // The order matters as well: one refusal while the stream is open, the OnDone lines at its end,
  // then the refusal after it.
  EXPECT_EQ(err, refused + kOnDoneLines + refused);
  EXPECT_TRUE(status.ok());
  std::vector<std::pair<int, std::string>> want = {{1, "a"}, {2, "b"}};
  EXPECT_EQ(seen_.Messages(), want);
  // One request in all: both refused starts returned without contacting the server.
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_TRUE(client.AwaitAppStatusState().ok());
}

TEST(StreamNotStarted, AwaitWithoutAStreamFailsAtOnce) {
  ShellClient client;  // nothing listens, and nothing is contacted
  testing::internal::CaptureStderr();
  // Runs on another thread because a wrong Await would wait for an OnDone that never comes; the
  // bounded wait below then reports it.
  std::future<grpc::Status> waiter = std::async(std::launch::async, [&] { return client.AwaitAppStatusState(); });
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "blocked on a stream that was never started";
  grpc::Status status = waiter.get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "AppStatusState() has not been started");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StreamTest, EveryWaiterWakesWithTheFinalStatus) {
  server_.SetStateScript({{1, "a"}}, grpc::Status(grpc::StatusCode::ABORTED, "ended", "d"), true);
  ShellClient client;
  testing::internal::CaptureStderr();
  client.AppStatusState(record, &seen_);
  ASSERT_TRUE(seen_.WaitFor(1));
  std::vector<std::future<grpc::Status>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return client.AwaitAppStatusState(); }));
  // Each waiter must still be blocked. The three waits take up to 600 ms together, which also
  // gives every thread time to enter Await before the stream ends.
  for (auto &waiter : waiters) EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  server_.EndStreams();
  for (auto &waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "a waiter stayed asleep";
    grpc::Status status = waiter.get();
    // Code, message and details go to each thread that was already waiting, not just to the first
    // one to wake.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), "ended");
    EXPECT_EQ(status.error_details(), "d");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kOnDoneLines);
  // A later call finds the code alone, as after a single waiter.
  grpc::Status later = client.AwaitAppStatusState();
  EXPECT_EQ(later.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(later.error_message(), "");
}

// ---- destruction ----

TEST_F(StreamTest, DestroyingTheClientCancelsARunningStream) {
  server_.SetStateScript({{1, "a"}}, grpc::Status::OK, true);
  // Held by pointer so that the test picks the moment of destruction.
  auto client = std::make_unique<ShellClient>();
  testing::internal::CaptureStderr();
  client->AppStatusState(record, &seen_);
  ASSERT_TRUE(seen_.WaitFor(1));
  // The stream is held open by the server, so the destructor has to end it itself. It runs on
  // another thread so that a hang can be reported.
  std::future<void> destroyed = std::async(std::launch::async, [&] { client.reset(); });
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready) << "the destructor hung";
  // OnDone has run before the reader went away.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kOnDoneLines);
  EXPECT_EQ(seen_.Messages().size(), 1u);
}

TEST_F(StreamTest, DestroyingTheClientWhileTheStreamIsStillConnecting) {
  // The held call reaches the server but gets no answer, so the client is destroyed before it has
  // seen anything of the stream.
  server_.Hold("AppStatusState");
  auto client = std::make_unique<ShellClient>();
  testing::internal::CaptureStderr();
  client->AppStatusState(record, &seen_);
  // Without this wait the client might be destroyed before its call had left the process.
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  client.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kOnDoneLines);
  EXPECT_TRUE(seen_.Messages().empty());
}

TEST_F(StreamTest, DestroyingTheClientAfterTheStreamOrWithoutOne) {
  {
    // Destroyed at the closing brace without a stream; a destructor that waited for OnDone
    // regardless would hang here.
    ShellClient unused;
  }
  auto client = std::make_unique<ShellClient>();
  std::string err;
  EXPECT_TRUE(RunStream(*client, &err).ok());
  testing::internal::CaptureStderr();
  client.reset();
  // The stream ended inside RunStream, so destruction has nothing to cancel and OnDone must not
  // print again.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- the reader on its own stub ----

// A reader owns its stream: started, waited for by other threads and cut
// short by Cancel, which ends it CANCELLED for every waiter; a second start
// is refused without touching the first.
TEST_F(StreamTest, AReaderCancelledFromAnotherThreadEndsForEveryWaiter) {
  server_.SetStateScript({{1, "a"}}, grpc::Status::OK, true);
  auto channel = grpc::CreateChannel(ShellClient::DefaultTarget(), grpc::InsecureChannelCredentials());
  auto stub = kiv_shell_ipc::KivShellManagerService::NewStub(channel);
  // Declared after the stub it uses, so it is destroyed before it.
  Reader reader(stub.get());
  reader.Cancel();  // nothing to cancel yet: the stream below still starts
  testing::internal::CaptureStderr();
  ASSERT_TRUE(reader.Start(record, &seen_));
  EXPECT_FALSE(reader.Start(must_not_be_called, nullptr));
  ASSERT_TRUE(seen_.WaitFor(1));
  std::future<grpc::Status> waiter = std::async(std::launch::async, [&] { return reader.Await(); });
  // Cancels from a thread that neither started the stream nor waits for it. The server holds the
  // stream open, so nothing else ends it.
  std::thread([&] { reader.Cancel(); }).join();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "Cancel did not end the stream";
  EXPECT_EQ(waiter.get().error_code(), grpc::StatusCode::CANCELLED);
  // As with the client, a later Await still finds the code.
  EXPECT_EQ(reader.Await().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kOnDoneLines);
  EXPECT_EQ(seen_.Messages().size(), 1u);
}

}  // namespace
