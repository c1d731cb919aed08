#include "shellserver/unparsed.h"

#include <chrono>
#include <mutex>

#include <google/protobuf/stubs/logging.h>

namespace shellserver {

namespace {

using grpc::experimental::InterceptionHookPoints;

google::protobuf::LogHandler *protobuf_log = nullptr;

void quiet_about_utf8(google::protobuf::LogLevel level, const char *file, int line, const std::string &message) {
  if (message.find("invalid UTF-8 data when parsing") != std::string::npos) return;
  if (protobuf_log) protobuf_log(level, file, line, message);
}

// One line for the first refusal, then at most one a minute, counting the rest.
class Refusals {
 public:
  explicit Refusals(std::function<void(const std::string &)> log) : log_(std::move(log)) {}

  void Tell(const std::string &method) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_line_ < std::chrono::minutes(1)) {
      unsaid_++;
      return;
    }
    std::string line = "refused a " + method + " request that does not parse";
    if (unsaid_ > 0) line += ", and " + std::to_string(unsaid_) + " more such requests since the last line";
    said_ = true;
    unsaid_ = 0;
    last_line_ = now;
    log_(line);
  }

 private:
  std::function<void(const std::string &)> log_;
  std::mutex mutex_;
  bool said_ = false;
  std::chrono::steady_clock::time_point last_line_;
  unsigned long unsaid_ = 0;
};

// gRPC hands the method no message when the bytes did not parse, and then
// answers with a status of its own, which this one replaces.
class RefuseUnparsed : public grpc::experimental::Interceptor {
 public:
  RefuseUnparsed(grpc::experimental::ServerRpcInfo *info, Refusals *refusals) : info_(info), refusals_(refusals) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods *batch) override {
    if (batch->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) && !batch->GetRecvMessage())
      unparsed_ = true;
    if (batch->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && unparsed_) {
      std::string method = info_->method();
      method = method.substr(method.rfind('/') + 1);
      batch->ModifySendStatus(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                           "the " + method + " request does not parse: a text field that is not "
                                                             "UTF-8, or bytes that are not such a request"));
      refusals_->Tell(method);
    }
    batch->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo *info_;
  Refusals *refusals_;
  bool unparsed_ = false;
};

class RefuseUnparsedFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit RefuseUnparsedFactory(std::function<void(const std::string &)> log) : refusals_(std::move(log)) {}
  grpc::experimental::Interceptor *CreateServerInterceptor(grpc::experimental::ServerRpcInfo *info) override {
    return new RefuseUnparsed(info, &refusals_);
  }

 private:
  Refusals refusals_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> RefuseUnparsedRequests(
    std::function<void(const std::string &)> log) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { protobuf_log = google::protobuf::SetLogHandler(quiet_about_utf8); });
  return std::make_unique<RefuseUnparsedFactory>(std::move(log));
}

}  // namespace shellserver
