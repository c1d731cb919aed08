// Stand-in for the compositor's window-management server, for development
// machines and demos: prints one line per request and answers as told.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/options.h"
#include "shellclient/text.h"
#include "shellserver/scripted_backend.h"
#include "shellserver/server.h"
#include "shellserver/signals.h"

namespace {

using shellclient::EscapeLine;

// Turns a command line into a scripted backend and serves it until a signal arrives.
// read_command_line checks every option it reads and collects the results in Settings; main copies
// these into the ScriptedBackend before the Server starts, so the first call already meets the
// full script. From then on the backend's request callback prints the lines, and main only waits.
// Request lines go to standard output, while the listening notice and errors go to standard error,
// so a reader of the output sees requests only.
const char kUsage[] =
    "Usage: shell-server-stub [OPTION]...\n"
    "Serves KivShellManagerService and prints one line per request on standard output:\n"
    "the RPC name, then the request's fields (\"SetAppFloat app_id: \\\"lensframe\\\" x_pos: 30 y_pos: 400\").\n"
    "\n"
    "  --listen ADDRESS       address to serve (default 127.0.0.1:14005; HOST:0 picks a free port,\n"
    "                         unix:PATH a Unix socket)\n"
    "  --fail RPC=CODE[:MSG]  answer every call of RPC (short name, e.g. SetAppFloat) with status\n"
    "                         CODE (a number 0 to 16 or a name such as UNAVAILABLE) and message MSG;\n"
    "                         may be repeated\n"
    "  --hold RPC             leave calls of RPC unanswered until the server stops; may be repeated\n"
    "  --outputs A,B,...      output names that GetOutputs lists, in order (default: none;\n"
    "                         empty names are allowed, as in A,,B)\n"
    "  --states S:APP,...     app states that AppStatusState plays to each stream, in order\n"
    "                         (S an integer state code, APP the app id)\n"
    "  --end CODE[:MSG]       status that ends each stream after its states (default OK)\n"
    "  --hold-open            keep each stream open after its states until the server stops\n"
    "  --verbose              also show gRPC's own log lines\n"
    "  --help                 show this help\n"
    "\n"
    "Once listening it prints \"listening on ADDRESS\" on standard error. SIGINT or SIGTERM\n"
    "stops it (exit status 0); a bad command line gives 2, an address that cannot be bound 1.\n";

// "CODE[:MSG]", CODE a number 0..16 or a name. On failure `problem` names the code.
bool parse_status(const std::string &text, grpc::Status *status, std::string *problem) {
  // Only the first colon separates, so a message may hold more of them: "UNAVAILABLE:a:b" gives
  // the name "UNAVAILABLE" and the message "a:b". With no colon, substr(0, npos) takes the whole
  // text as the name.
  size_t colon = text.find(':');
  std::string name = text.substr(0, colon);
  grpc::StatusCode code;
  if (!shellclient::ParseStatusCode(name, &code)) {
    *problem = "status code '" + EscapeLine(name) + "' is not a number from 0 to 16 or a name such as UNAVAILABLE";
    return false;
  }
  *status = grpc::Status(code, colon == std::string::npos ? std::string() : text.substr(colon + 1));
  return true;
}

// Cuts at each comma and keeps empty parts: "A,,B" gives "A", "" and "B", and "A," gives "A" and
// "". Empty text gives no parts at all, not one empty part, so an empty option value means an
// empty list.
std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // At the last part comma is npos, and comma - start is then still larger than what is left;
    // substr cuts it to the end of the text.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

int usage_error(const std::string &message) { return toolcli::usage_error("shell-server-stub", message); }

bool known_rpc(const std::string &name) { return shellserver::Server::IsRpcName(name); }

// Joins the server's own names, as in "A, B", for usage errors; known_rpc asks the same class, so
// no second list of names has to be kept here.
std::string rpc_list() {
  std::string list;
  for (const std::string &name : shellserver::Server::RpcNames()) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// What the command line asks for.
struct Settings {
  std::string listen = "127.0.0.1:14005";
  // Keyed by RPC name, so each RPC has one status: a later --fail for the same name replaces the
  // earlier one.
  std::map<std::string, grpc::Status> failures;
  std::vector<std::string> holds;
  std::vector<std::string> outputs;
  std::vector<shellserver::AppState> states;
  // A default grpc::Status is OK, which is how streams end when --end is not given.
  grpc::Status end_status;
  bool hold_open = false;
  bool verbose = false;
};

// -1 to go on serving with `settings`, else the exit status (after the help
// or the usage error).
int read_command_line(int argc, char **argv, Settings *settings) {
  enum { kHelp, kListen, kFail, kHold, kOutputs, kStates, kEnd, kHoldOpen, kVerbose };
  const std::vector<std::string> args(argv, argv + argc);
  toolcli::OptionReader reader(args, 1,
                               {{kHelp, "--help", 'h', false},
                                {kListen, "--listen", 0, true},
                                {kFail, "--fail", 0, true},
                                {kHold, "--hold", 0, true},
                                {kOutputs, "--outputs", 0, true},
                                {kStates, "--states", 0, true},
                                {kEnd, "--end", 0, true},
                                {kHoldOpen, "--hold-open", 0, false},
                                {kVerbose, "--verbose", 0, false}});
  // Options take effect in the order given, and the first bad one ends the program. --help also
  // returns at once, so a mistake after it goes unreported while one before it is an error.
  for (toolcli::OptionReader::Item item; (item = reader.Next()) != toolcli::OptionReader::Item::kEnd;) {
    if (item == toolcli::OptionReader::Item::kError) return usage_error(reader.error());
    if (item == toolcli::OptionReader::Item::kOperand)
      return usage_error("unknown argument '" + EscapeLine(reader.text()) + "'");
    const std::string &value = reader.value();
    switch (reader.id()) {
      case kHelp:
        fputs(kUsage, stdout);
        return 0;
      case kHoldOpen:
        settings->hold_open = true;
        break;
      case kVerbose:
        settings->verbose = true;
        break;
      case kListen: {
        if (value.empty()) return usage_error("--listen needs an address");
        std::string problem;
        if (!shellclient::CheckAddress(value, true, &problem)) return usage_error("--listen: " + problem);
        settings->listen = value;
        break;
      }
      case kFail: {
        // Splits at the first '=', so the message may hold others: "SetAppFloat=UNAVAILABLE:a=b"
        // fails SetAppFloat with the message "a=b".
        size_t sep = value.find('=');
        grpc::Status status;
        std::string problem;
        if (sep == std::string::npos || sep == 0)
          return usage_error("--fail wants RPC=CODE[:MESSAGE], not '" + EscapeLine(value) + "'");
        // The status is read before the RPC name is checked, so when both are wrong the error is
        // about the status.
        if (!parse_status(value.substr(sep + 1), &status, &problem)) return usage_error("--fail: " + problem);
        if (!known_rpc(value.substr(0, sep)))
          return usage_error("--fail: no RPC named '" + EscapeLine(value.substr(0, sep)) + "' (one of " + rpc_list() +
                             ")");
        settings->failures[value.substr(0, sep)] = status;
        break;
      }
      case kHold:
        if (!known_rpc(value))
          return usage_error("--hold: no RPC named '" + EscapeLine(value) + "' (one of " + rpc_list() + ")");
        settings->holds.push_back(value);
        break;
      case kOutputs:
        // Replaces the whole list: of several --outputs the last one counts, unlike --fail and
        // --hold, which add up.
        settings->outputs = split(value);
        break;
      case kStates:
        // Without this a second --states would append to the first; as it is, the last one counts,
        // as with --outputs.
        settings->states.clear();
        for (const std::string &item : split(value)) {
          size_t colon = item.find(':');
          int state = 0;
          // An item without a colon is treated as a bad number, so it gets the STATE:APP message
          // below and never reaches the push_back, where colon + 1 would wrap to 0 and make the
          // whole item the app id.
          shellclient::IntError e = colon == std::string::npos
                                        ? shellclient::IntError::kNotANumber
                                        : shellclient::ParseInteger(item.substr(0, colon), INT32_MIN, INT32_MAX,
                                                                    shellclient::Signs::kAllowed, &state);
          // A number that does not fit gets its own message: "2147483648:app" is out of range,
          // while "x:app" is told the expected form.
          if (e == shellclient::IntError::kOutOfRange)
            return usage_error("--states: state '" + EscapeLine(item.substr(0, colon)) +
                               "' is out of range (-2147483648 to 2147483647)");
          if (e != shellclient::IntError::kNone)
            return usage_error("--states wants STATE:APP,..., not '" + EscapeLine(item) + "'");
          // Everything after the first colon is the app id: "3:a:b" gives state 3 and "a:b", and
          // "3:" gives an empty app id. A comma cannot be part of one, since split has already cut
          // there.
          settings->states.push_back({state, item.substr(colon + 1)});
        }
        break;
      case kEnd:
        if (std::string problem; !parse_status(value, &settings->end_status, &problem))
          return usage_error("--end: " + problem);
        break;
    }
  }

  // Exit statuses are 0 or more, so main can tell "go on" from "exit with 0" after the help.
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  Settings settings;
  if (int status = read_command_line(argc, argv, &settings); status >= 0) return status;
  if (!settings.verbose) toolcli::quiet_grpc_log();

  // Before gRPC starts its threads. A closed standard output then fails a
  // write instead of ending the server.
  shellserver::StopSignals stop_signals;

  // Declared before the server, which holds a pointer to it, and so destroyed after it.
  shellserver::ScriptedBackend backend;
  for (const auto &failure : settings.failures) backend.SetStatus(failure.first, failure.second);
  for (const std::string &rpc : settings.holds) backend.Hold(rpc);
  backend.SetOutputs(settings.outputs);
  backend.SetStateScript(settings.states, settings.end_status, settings.hold_open);
  // The lines are all it keeps of the requests, so memory stays flat
  // however many calls it serves.
  backend.OnRequest([](const shellserver::Request &request) {
    // Once the reader of our output has gone, we go on serving unseen.
    static bool output_open = true;
    if (!output_open) return;
    std::string line = request.Line() + "\n";
    // Flushed for each request, since output to a pipe or file would otherwise sit in stdio's
    // buffer. The flush also brings a write error to light at this request, and the flag then
    // keeps the message below from being repeated.
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fflush(stdout) != 0) {
      output_open = false;
      fprintf(stderr, "shell-server-stub: standard output: %s; requests are no longer printed\n", strerror(errno));
    }
  });
  shellserver::Server server(settings.listen, &backend);
  if (!server.Start()) {
    fprintf(stderr, "shell-server-stub: %s\n", server.error().c_str());
    return 1;
  }
  // Printed only once Start has succeeded, and with the server's address, not the option's text:
  // after HOST:0 this is where a caller learns the port that was picked.
  fprintf(stderr, "listening on %s\n", server.address().c_str());

  stop_signals.Wait();
  // Calls under --hold and streams under --hold-open last until this point; the backend is still
  // alive while they end.
  server.Stop();
  return 0;
}
