// Uses the installed headers and library: the client, its status text, the reader and the generated messages.
#include <shellclient/shell_client.h>
#include <shellclient/text.h>

#include <cstdio>

int main(int argc, char **argv) {
  ShellClient client(argc > 1 ? argv[1] : ShellClient::DefaultTarget());
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id("consumer");
  client.set_timeout(std::chrono::seconds(5));
  grpc::Status status;
  bool ok = client.SetAppFloat(request.app_id(), 10, 20, &status);
  printf("default target %s, float %s (%s), %zu outputs\n", ShellClient::DefaultTarget(), ok ? "sent" : "failed",
         shellclient::StatusCodeName(status.error_code()), client.GetOutputs().size());
  return 0;
}
