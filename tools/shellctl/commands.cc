/*
 * Holds the table behind shellctl's commands, in which each row joins a command word to its
 * operands, help text and a handler. A handler gets a Call, reads the checked operands by
 * position, makes its request through the client and returns the process exit status. Unary
 * requests leave their gRPC status in the Call, and Finish turns that into 0 or 1. Results go to
 * standard output and diagnostics to standard error, so output can be piped cleanly.
 */
#include "commands.h"

#include <chrono>
#include <cstdio>

#include "shellclient/text.h"

namespace shellctl {

using shellclient::EscapeLine;

namespace {

constexpr OperandKind kText = OperandKind::kText;
constexpr OperandKind kInt32 = OperandKind::kInt32;

// The server's message is outside text: DescribeStatus escapes it.
int report(const char *rpc, const grpc::Status &status) {
  if (status.ok()) return 0;
  fprintf(stderr, "shellctl: %s failed: %s\n", rpc, shellclient::DescribeStatus(status).c_str());
  return 1;
}

const char *state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  // Sits after the switch instead of in a default label, so a compiler can still warn when an
  // enumerator has no case.
  return "UNKNOWN";
}

int outputs(Call &c) {
  std::vector<std::string> names = c.client.GetOutputs(&c.status);
  // Checked before printing, so a failed call prints no names. An empty list with an OK status
  // prints nothing and exits 0.
  if (!c.status.ok()) return c.Finish();
  for (const std::string &name : names) printf("%s\n", EscapeLine(name).c_str());
  return 0;
}

void print_state(kiv_shell_ipc::AppStateResponse response, void *) {
  // The state comes last so that a reader can split at the last space: "my app 3" is app "my app"
  // in state 3.
  std::string line = EscapeLine(response.app_id()) + " " + std::to_string(response.state()) + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is normally block-buffered when it is a pipe or a file; without the flush, a
  // reader would see states late and in batches.
  fflush(stdout);
}

int watch(Call &c) {
  c.client.AppStatusState(print_state, nullptr);
  // Supplies the stream's final status; until then print_state does the output.
  c.status = c.client.AwaitAppStatusState();
  if (!c.status.ok()) return c.Finish();
  fprintf(stderr, "shellctl: stream ended: OK\n");
  return 0;
}

int wait_ready(Call &c) {
  int32_t count = c.number(0);
  grpc_connectivity_state state;
  // 500LL makes the product 64-bit: a count of 10 gives 5000 ms, while 2147483647 periods would
  // overflow a 32-bit int.
  if (c.client.WaitUntilChannelReady(std::chrono::milliseconds(500LL * count), &state)) return 0;
  // Printed here and not through Finish, because this row's rpc is null and there is no request
  // status to report. A count of 3 shows as 1.5 s.
  fprintf(stderr, "shellctl: %s is not ready after %.1f s (channel state %s)\n", EscapeLine(c.target).c_str(),
          count * 0.5, state_name(state));
  return 1;
}

}  // namespace

int Call::Finish() const { return report(command.rpc, status); }

std::string Command::synopsis() const {
  std::string text = name;
  // An optional operand gets brackets, as in "wait-ready [COUNT]".
  for (const Operand &o : operands) text += std::string(o.optional ? " [" : " ") + o.name + (o.optional ? "]" : "");
  return text;
}

const std::vector<Command> &commands() {
  // Built on the first call and kept until the program exits, so the pointers find_command returns
  // into it stay valid.
  static const std::vector<Command> table = {
      {"activate", "ActivateApp", {{"APP", kText}, {"OUTPUT", kText}}, "activate the window of APP on OUTPUT",
       "Sends ActivateApp with app_id APP and output_name OUTPUT.",
       [](Call &c) {
         c.client.ActivateApp(c.text(0), c.text(1), &c.status);
         return c.Finish();
       }},
      {"deactivate", "DeactivateApp", {{"APP", kText}}, "deactivate the window of APP",
       "Sends DeactivateApp with app_id APP.",
       [](Call &c) {
         c.client.DeactivateApp(c.text(0), &c.status);
         return c.Finish();
       }},
      {"float", "SetAppFloat", {{"APP", kText}, {"X", kInt32}, {"Y", kInt32}}, "float the window of APP at X, Y",
       "Sends SetAppFloat with app_id APP, x_pos X and y_pos Y (integers).",
       [](Call &c) {
         // Indexes count all of the row's operands, whatever their kind. For "float term 10 20",
         // text(0) is "term", number(1) is 10 and number(2) is 20, so reordering a row's operands
         // means changing its handler too.
         c.client.SetAppFloat(c.text(0), c.number(1), c.number(2), &c.status);
         return c.Finish();
       }},
      {"fullscreen", "SetAppFullscreen", {{"APP", kText}}, "make the window of APP full screen",
       "Sends SetAppFullscreen with app_id APP.",
       [](Call &c) {
         c.client.SetAppFullscreen(c.text(0), &c.status);
         return c.Finish();
       }},
      {"normal", "SetAppNormal", {{"APP", kText}}, "make the window of APP normal", "Sends SetAppNormal with app_id APP.",
       [](Call &c) {
         c.client.SetAppNormal(c.text(0), &c.status);
         return c.Finish();
       }},
      {"on-output", "SetAppOnOutput", {{"APP", kText}, {"OUTPUT", kText}}, "show the window of APP on OUTPUT",
       "Sends SetAppOnOutput with app_id APP and output OUTPUT.",
       [](Call &c) {
         c.client.SetAppOnOutput(c.text(0), c.text(1), &c.status);
         return c.Finish();
       }},
      {"position", "SetAppPosition", {{"APP", kText}, {"X", kInt32}, {"Y", kInt32}}, "move the window of APP to X, Y",
       "Sends SetAppPosition with app_id APP, x X and y Y (integers).",
       [](Call &c) {
         c.client.SetAppPosition(c.text(0), c.number(1), c.number(2), &c.status);
         return c.Finish();
       }},
      {"scale", "SetAppScale", {{"APP", kText}, {"W", kInt32}, {"H", kInt32}}, "scale the window of APP to W by H",
       "Sends SetAppScale with app_id APP, width W and height H (integers).",
       [](Call &c) {
         c.client.SetAppScale(c.text(0), c.number(1), c.number(2), &c.status);
         return c.Finish();
       }},
      {"outputs", "GetOutputs", {}, "list the compositor's outputs",
       "Sends GetOutputs and prints the output names, one a line, in the server's order\n"
       "(an empty name gives an empty line).",
       outputs},
      {"watch", "AppStatusState", {}, "print app states as the compositor reports them",
       "Starts the AppStatusState stream and prints one line per message, \"APP_ID STATE\"\n"
       "(the state code last), until the server ends the stream. The final status goes\n"
       "to standard error; the exit status is 0 when the stream ended with OK.\n"
       "The --timeout option does not apply to the stream.",
       watch},
      {"wait-ready", nullptr, {{"COUNT", OperandKind::kCount, true, 10}}, "wait until the server can be reached",
       "Waits up to COUNT half-second periods (default 10) for the channel to become\n"
       "ready. Exit status 0 when it is ready, 1 when it is not.",
       wait_ready},
  };
  return table;
}

// Matches the whole name, case included, and returns null when no row has it.
const Command *find_command(const std::string &name) {
  for (const Command &c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace shellctl
