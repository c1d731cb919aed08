// shellctl: one command-line call of the compositor's window-management service.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "shellclient/shell_client.h"
#include "shellclient/text.h"

using shellclient::EscapeLine;
using shellctl::Invocation;

namespace {

// Has no default case; a value outside the listed states falls through to "UNKNOWN".
const char *state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// The server's message is outside text: DescribeStatus escapes it.
int report(const char *rpc, const grpc::Status &status) {
  if (status.ok()) return 0;
  fprintf(stderr, "shellctl: %s failed: %s\n", rpc, shellclient::DescribeStatus(status).c_str());
  return 1;
}

// Called for each message of the stream. The flush after each line lets a reader on a pipe see a
// state when it arrives, not when the stdio buffer fills.
void print_state(kiv_shell_ipc::AppStateResponse response, void *) {
  std::string line = EscapeLine(response.app_id()) + " " + std::to_string(response.state()) + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

// The stream is started first, with print_state as its callback, and then awaited for its final
// status. The closing note goes to standard error so that standard output carries app states only.
int watch(ShellClient &client) {
  client.AppStatusState(print_state, nullptr);
  grpc::Status status = client.AwaitAppStatusState();
  if (!status.ok()) return report("AppStatusState", status);
  fprintf(stderr, "shellctl: stream ended: OK\n");
  return 0;
}

// The long long factor keeps the product from overflowing: the largest count, 2147483647, gives
// 1073741823500 ms, far beyond 32 bits. A count of 3 waits up to 1500 ms and is reported as 1.5 s.
int wait_ready(ShellClient &client, const std::string &target, int32_t count) {
  grpc_connectivity_state state;
  if (client.WaitUntilChannelReady(std::chrono::milliseconds(500LL * count), &state)) return 0;
  fprintf(stderr, "shellctl: %s is not ready after %.1f s (channel state %s)\n", EscapeLine(target).c_str(),
          count * 0.5, state_name(state));
  return 1;
}

// The status is checked before anything is printed, so a failed call writes no names to standard
// output.
int outputs(ShellClient &client) {
  grpc::Status status;
  std::vector<std::string> names = client.GetOutputs(&status);
  if (!status.ok()) return report("GetOutputs", status);
  for (const std::string &name : names) printf("%s\n", EscapeLine(name).c_str());
  return 0;
}

using Request = std::function<bool(ShellClient &, const std::vector<std::string> &, const std::vector<int32_t> &,
                                   grpc::Status *)>;

// The unary requests without output, by command name.
const std::map<std::string, Request> &requests() {
  // op holds every operand as text, while n holds only the integers, so their indexes differ: for
  // "float term 5 7", op is {term, 5, 7} and n is {5, 7}, which makes n[0] the X coordinate. The
  // lambdas index without checks and rely on the operand counts and masks of the command table.
  static const std::map<std::string, Request> table = {
      {"activate", [](ShellClient &c, auto &op, auto &, grpc::Status *s) { return c.ActivateApp(op[0], op[1], s); }},
      {"deactivate", [](ShellClient &c, auto &op, auto &, grpc::Status *s) { return c.DeactivateApp(op[0], s); }},
      {"float", [](ShellClient &c, auto &op, auto &n, grpc::Status *s) { return c.SetAppFloat(op[0], n[0], n[1], s); }},
      {"fullscreen", [](ShellClient &c, auto &op, auto &, grpc::Status *s) { return c.SetAppFullscreen(op[0], s); }},
      {"normal", [](ShellClient &c, auto &op, auto &, grpc::Status *s) { return c.SetAppNormal(op[0], s); }},
      {"on-output",
       [](ShellClient &c, auto &op, auto &, grpc::Status *s) { return c.SetAppOnOutput(op[0], op[1], s); }},
      {"position",
       [](ShellClient &c, auto &op, auto &n, grpc::Status *s) { return c.SetAppPosition(op[0], n[0], n[1], s); }},
      {"scale", [](ShellClient &c, auto &op, auto &n, grpc::Status *s) { return c.SetAppScale(op[0], n[0], n[1], s); }},
  };
  return table;
}

// Expects an invocation that passed check_operands, with the numbers it produced. The result is
// the exit status of the process.
int run(const Invocation &inv, const std::vector<int32_t> &numbers) {
  const std::string target = inv.target.empty() ? ShellClient::DefaultTarget() : inv.target;
  const std::string name = inv.command->name;
  ShellClient client(target);
  // The stream has no deadline; the client's timeout bounds unary calls only.
  client.set_timeout(std::chrono::seconds(inv.timeout_seconds));
  // These three commands are handled before the lookup because they print output or wait instead
  // of sending one plain request. wait-ready also has a null rpc name, which report must not be
  // given.
  if (name == "watch") return watch(client);
  // COUNT is the only optional operand, so an empty list means it was left out and 10 periods, or
  // 5 seconds, apply.
  if (name == "wait-ready") return wait_ready(client, target, numbers.empty() ? 10 : numbers[0]);
  if (name == "outputs") return outputs(client);
  auto request = requests().find(name);
  // Reached when a command is in the parser's table but has neither a branch above nor an entry in
  // requests().
  if (request == requests().end()) {
    fprintf(stderr, "shellctl: command '%s' has no implementation\n", name.c_str());
    return 2;
  }
  grpc::Status status;
  // The bool result is ignored; the exit status comes from the grpc::Status that the call fills
  // in.
  request->second(client, inv.operands, numbers, &status);
  return report(inv.command->rpc, status);
}

}  // namespace

int main(int argc, char **argv) {
  Invocation inv = shellctl::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (inv.kind == Invocation::Kind::kHelp) {
    fputs(inv.help.c_str(), stdout);
    return 0;
  }
  std::vector<int32_t> numbers;
  std::string error = inv.error;
  // The order of the two tests matters: a kError result may have no command, and check_operands
  // would dereference it. When the operand check fails, it replaces the empty error text with its
  // own.
  if (inv.kind == Invocation::Kind::kError || !shellctl::check_operands(inv, &numbers, &error)) {
    // With a known command the hint is, for example, "shellctl help float"; without one it points
    // to the general help. usage_line makes the same choice from the null pointer.
    std::string more = inv.command ? std::string("shellctl help ") + inv.command->name : "shellctl --help";
    fprintf(stderr, "shellctl: %s\n%sTry '%s' for more information.\n", error.c_str(),
            shellctl::usage_line(inv.command).c_str(), more.c_str());
    return 2;
  }
  return run(inv, numbers);
}
