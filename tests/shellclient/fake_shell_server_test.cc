// The fake server itself, spoken to through the raw generated stub so that
// these cases do not depend on the client library they help to test.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_shell_server.h"
#include <grpcpp/generic/generic_stub.h>

#include "kiv_shell.grpc.pb.h"

namespace {

using kiv_shell_ipc::KivShellManagerService;
using namespace std::chrono_literals;

// Runs the server on a port of its own and talks to it through the generated stub. Each test gets
// a new server, so its recorded requests start at zero.
class FakeServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.error();
    // The address is read after Start, because with port 0 the real port is known only once the
    // server is bound.
    channel_ = grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials());
    stub_ = KivShellManagerService::NewStub(channel_);
  }

  // Makes one blocking SetAppFloat call and returns its status alone. The context is local because
  // gRPC allows a ClientContext to serve one call only.
  grpc::Status Float(const std::string &app_id, int x, int y) {
    kiv_shell_ipc::FloatRequest request;
    request.set_app_id(app_id);
    request.set_x_pos(x);
    request.set_y_pos(y);
    kiv_shell_ipc::FloatResponse response;
    grpc::ClientContext context;
    return stub_->SetAppFloat(&context, request, &response);
  }

  // Port 0 lets the system choose a free port, so this fixture does not need the fixed endpoint.
  fakeshell::FakeShellServer server_{"127.0.0.1:0"};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<KivShellManagerService::Stub> stub_;
};

TEST_F(FakeServerTest, RecordsMethodRawBytesAndDecodedMessage) {
  EXPECT_GT(server_.port(), 0);
  ASSERT_TRUE(Float("lensframe", 30, 400).ok());
  std::vector<fakeshell::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const fakeshell::Request &r = requests[0];
  EXPECT_EQ(r.method, "/kiv_shell_ipc.KivShellManagerService/SetAppFloat");
  EXPECT_EQ(r.name, "SetAppFloat");
  // 0x0a is field 1 with a length, 9, then the name; 0x10 0x1e is x = 30; 0x18 is field 3. 400
  // takes two bytes: its low seven bits, 0x10, with the continuation bit give 0x90, and 400 >> 7
  // is 3. That makes 2 + 9 + 2 + 3 = 16 bytes.
  EXPECT_EQ(r.raw, std::string("\x0a\x09lensframe\x10\x1e\x18\x90\x03", 16));
  ASSERT_NE(r.As<kiv_shell_ipc::FloatRequest>(), nullptr);
  EXPECT_EQ(r.As<kiv_shell_ipc::FloatRequest>()->y_pos(), 400);
  // Asking for another message type gives null rather than a wrong cast.
  EXPECT_EQ(r.As<kiv_shell_ipc::AppScaleRequest>(), nullptr);
  EXPECT_EQ(r.Line(), "SetAppFloat app_id: \"lensframe\" x_pos: 30 y_pos: 400");
}

TEST_F(FakeServerTest, KeepsTheBytesOfARequestThatDoesNotParse) {
  // A field number the schema lacks decodes (it is kept as unknown); a
  // truncated field does not, and the product's server answers INVALID_ARGUMENT.
  grpc::GenericStub generic(channel_);
  // The field announces five bytes and only two follow. The literal is split because a and b are
  // hex digits and would otherwise be read as part of the \x05 escape.
  std::string bytes("\x0a\x05" "ab", 4);
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::ClientContext context;
  // Besides bounding the call, this lets the last check tell a recorded deadline from the "none"
  // value.
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  // UnaryCall returns at once and reports through its callback, so the promise carries the status
  // back. Waiting on it also keeps the context and both buffers alive until the call is over.
  std::promise<grpc::Status> done;
  generic.UnaryCall(&context, "/kiv_shell_ipc.KivShellManagerService/SetAppNormal", grpc::StubOptions(), &request,
                    &response, [&](grpc::Status s) { done.set_value(s); });
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  std::vector<fakeshell::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, bytes);
  EXPECT_EQ(requests[0].message, nullptr);
  EXPECT_EQ(requests[0].Line(), "SetAppNormal <4 bytes that do not decode>");
  EXPECT_NE(requests[0].deadline, std::chrono::system_clock::time_point::max());
}

TEST_F(FakeServerTest, AnswersAMethodOutsideTheServiceUnimplemented) {
  grpc::GenericStub generic(channel_);
  // A buffer of no slices is an empty body, which would parse as a message of any of these types.
  // The null message below therefore comes from the unknown method and not from bad bytes.
  grpc::ByteBuffer request(nullptr, 0), response;
  grpc::ClientContext context;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&context, "/kiv_shell_ipc.KivShellManagerService/SetAppSplat", grpc::StubOptions(), &request,
                    &response, [&](grpc::Status s) { done.set_value(s); });
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  std::vector<fakeshell::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].name, "SetAppSplat");
  EXPECT_EQ(requests[0].message, nullptr);
}

TEST_F(FakeServerTest, AnswersWithTheChosenStatus) {
  server_.SetStatus("SetAppFloat", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such app"));
  grpc::Status status = Float("x", 1, 2);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such app");
  // A chosen error changes the answer, not the record.
  EXPECT_EQ(server_.Requests().size(), 1u);  // recorded all the same
}

TEST_F(FakeServerTest, ListsTheChosenOutputs) {
  server_.SetOutputs({"A", "", "B"});
  kiv_shell_ipc::ListOutputResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(stub_->GetOutputs(&context, kiv_shell_ipc::OutputRequest(), &response).ok());
  ASSERT_EQ(response.outputs_size(), 3);
  // The empty name sits in the middle, so dropping it would shift "B" and change the count.
  EXPECT_EQ(response.outputs(1).name(), "");
  EXPECT_EQ(response.outputs(2).name(), "B");
  // The request has no fields, so its line is the method name alone.
  EXPECT_EQ(server_.Requests().at(0).Line(), "GetOutputs");
}

TEST_F(FakeServerTest, HoldsCallsUntilReleased) {
  server_.Hold("SetAppFloat");
  server_.SetStatus("SetAppFloat", grpc::Status(grpc::StatusCode::ABORTED, "late"));
  // Needs its own thread, since the call blocks until Release.
  std::future<grpc::Status> call = std::async(std::launch::async, [this] { return Float("held", 0, 0); });
  // A request is recorded when it arrives, before it is held, so this returns while the call is
  // still unanswered.
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(server_.HeldCount(), 1u);
  server_.Release("SetAppFloat");
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(server_.HeldCount(), 0u);
  // Release lifts the hold from the method, not just from the one waiting call; otherwise this
  // call would block.
  EXPECT_TRUE(Float("after", 0, 0).ok() == false);  // still the chosen status, no longer held
}

// Reads until Read returns false, which marks the end of the stream whether it went well or not;
// only Finish then tells which. The context is declared before the reader because it must outlive
// it.
std::vector<std::pair<int, std::string>> read_stream(KivShellManagerService::Stub *stub, grpc::Status *status) {
  grpc::ClientContext context;
  auto reader = stub->AppStatusState(&context, kiv_shell_ipc::AppStateRequest());
  std::vector<std::pair<int, std::string>> got;
  kiv_shell_ipc::AppStateResponse message;
  while (reader->Read(&message)) got.emplace_back(message.state(), message.app_id());
  *status = reader->Finish();
  return got;
}

TEST_F(FakeServerTest, PlaysTheStateScriptThenTheFinalStatus) {
  // Covers a plain state, the default 0 that is not sent, and a negative one with an empty id.
  server_.SetStateScript({{1, "a"}, {0, "b"}, {-3, ""}}, grpc::Status(grpc::StatusCode::DATA_LOSS, "bye", "det"));
  grpc::Status status;
  auto got = read_stream(stub_.get(), &status);
  std::vector<std::pair<int, std::string>> want = {{1, "a"}, {0, "b"}, {-3, ""}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(status.error_message(), "bye");
  EXPECT_EQ(status.error_details(), "det");
}

TEST_F(FakeServerTest, HoldsTheStreamOpenUntilEnded) {
  server_.SetStateScript({{7, "x"}}, grpc::Status::OK, true);
  std::future<grpc::Status> stream = std::async(std::launch::async, [this] {
    grpc::Status status;
    read_stream(stub_.get(), &status);
    return status;
  });
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  // The script's only message is already due, so a stream that ended with its script would be
  // finished by now.
  EXPECT_EQ(stream.wait_for(200ms), std::future_status::timeout);
  server_.EndStreams();
  EXPECT_TRUE(stream.get().ok());
}

TEST_F(FakeServerTest, RefusesATakenPort) {
  // The fixture's server is bound to this address already, so the second one must fail in Start
  // and say why.
  fakeshell::FakeShellServer second(server_.address());
  EXPECT_FALSE(second.Start());
  EXPECT_NE(second.error().find("Address already in use"), std::string::npos) << second.error();
}

TEST_F(FakeServerTest, StopsWithACallStillHeld) {
  server_.Hold("SetAppNormal");
  std::future<bool> call = std::async(std::launch::async, [this] {
    kiv_shell_ipc::NormalResponse response;
    grpc::ClientContext context;
    return stub_->SetAppNormal(&context, kiv_shell_ipc::NormalRequest(), &response).ok();
  });
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  // Has to precede get(): no one releases the call, so Stop must let it go.
  server_.Stop();
  // The held call is answered with OK during the stop and not cut off with an error.
  EXPECT_TRUE(call.get());
}

}  // namespace
