// shellctl: one command-line call of the compositor's window-management service.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "common/options.h"
#include "shellclient/shell_client.h"

int main(int argc, char **argv) {
  shellctl::Invocation inv = shellctl::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (inv.kind == shellctl::Invocation::Kind::kHelp) {
    fputs(inv.help.c_str(), stdout);
    return 0;
  }
  if (inv.kind == shellctl::Invocation::Kind::kError)
    return toolcli::usage_error("shellctl", inv.error, shellctl::usage_line(inv.command),
                                inv.command ? std::string("shellctl help ") + inv.command->name : "");

  const std::string target = inv.target.empty() ? ShellClient::DefaultTarget() : inv.target;
  ShellClient client(target);
  // The stream has no deadline; the client's timeout bounds unary calls only.
  client.set_timeout(std::chrono::seconds(inv.timeout_seconds));
  shellctl::Call call{*inv.command, client, target, inv.values, grpc::Status()};
  return inv.command->run(call);
}
