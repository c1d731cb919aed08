// Uses the installed headers and library: the client, the reader and the generated messages.
#include <shellclient/shell_client.h>

#include <cstdio>

int main(int argc, char **argv) {
  ShellClient client(argc > 1 ? argv[1] : ShellClient::DefaultTarget());
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id("consumer");
  bool ok = client.SetAppFloat(request.app_id(), 10, 20);
  printf("default target %s, float %s, %zu outputs\n", ShellClient::DefaultTarget(), ok ? "sent" : "failed",
         client.GetOutputs().size());
  return 0;
}
