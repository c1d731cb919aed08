#pragma once

// A request that does not parse (a text field that is not UTF-8, bytes that
// are not such a request) is the caller's fault, but gRPC answers it
// INTERNAL, and protobuf writes a line to the log for each one.

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/support/server_interceptor.h>

namespace shellserver {

// For a server's interceptors: such a request is answered INVALID_ARGUMENT
// ("the SetAppFloat request does not parse: ..."), and `log` hears of such
// requests at most once a minute. protobuf's own line for each is dropped
// from then on, in the whole program.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> RefuseUnparsedRequests(
    std::function<void(const std::string &)> log);

}  // namespace shellserver
