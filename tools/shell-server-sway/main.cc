// shell-server-sway: KivShellManagerService on a sway desktop, through sway's
// IPC socket. What each request does, the answers, the bounds and the
// messages are in its manual page, docs/man/shell-server-sway.1.scd.

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/options.h"
#include "shellclient/parse_integer.h"
#include "shellclient/text.h"
#include "shellserver/server.h"
#include "shellserver/signals.h"
#include "sway_backend.h"

namespace {

const char kUsage[] =
    "Usage: shell-server-sway [--listen ADDRESS] [--max-rules N] [--max-rules-per-process N]\n"
    "Serves KivShellManagerService on this sway desktop, through sway's IPC socket\n"
    "(SWAYSOCK while it answers, else the newest live sway-ipc.UID.*.sock in XDG_RUNTIME_DIR).\n"
    "Only processes of the user it runs as are served.\n"
    "\n"
    "  --listen ADDRESS             TCP address to serve (default 127.0.0.1:14005; HOST:0 picks a free port)\n"
    "  --max-rules N                placement rules for windows to come given to one sway (default 256)\n"
    "  --max-rules-per-process N    ... of them for one process (default 8)\n"
    "  --help                       show this help\n"
    "\n"
    "Once listening it prints \"listening on ADDRESS\" on standard error. SIGINT or SIGTERM\n"
    "stops it (exit status 0); a bad command line gives 2, an address that cannot be bound 1.\n";

int usage_error(const std::string &message) { return toolcli::usage_error("shell-server-sway", message); }

void log_line(const std::string &line) { fprintf(stderr, "shell-server-sway: %s\n", line.c_str()); }

bool parse_count(const std::string &option, const std::string &text, size_t *value, std::string *problem) {
  if (shellclient::ParseInteger(text, 1, 1000000, shellclient::Signs::kNone, value) != shellclient::IntError::kNone) {
    *problem = option + " needs a whole number from 1 to 1000000, not '" + shellclient::EscapeLine(text) + "'";
    return false;
  }
  return true;
}

// -1 to go on serving, else the exit status (after the help or the usage
// error).
int read_command_line(int argc, char **argv, std::string *listen, swayshell::SwayBackend::Options *options) {
  enum { kHelp, kListen, kMaxRules, kMaxRulesPerProcess };
  const std::vector<std::string> args(argv, argv + argc);
  toolcli::OptionReader reader(args, 1,
                               {{kHelp, "--help", 'h', false},
                                {kListen, "--listen", 0, true},
                                {kMaxRules, "--max-rules", 0, true},
                                {kMaxRulesPerProcess, "--max-rules-per-process", 0, true}});
  for (toolcli::OptionReader::Item item; (item = reader.Next()) != toolcli::OptionReader::Item::kEnd;) {
    if (item == toolcli::OptionReader::Item::kError) return usage_error(reader.error());
    if (item == toolcli::OptionReader::Item::kOperand)
      return usage_error("unknown argument '" + shellclient::EscapeLine(reader.text()) + "'");
    const std::string &value = reader.value();
    std::string problem;
    switch (reader.id()) {
      case kHelp:
        fputs(kUsage, stdout);
        return 0;
      case kListen:
        if (!shellserver::CheckListenOption(value, &problem)) return usage_error(problem);
        *listen = value;
        break;
      case kMaxRules:
        if (!parse_count("--max-rules", value, &options->max_rules, &problem)) return usage_error(problem);
        break;
      case kMaxRulesPerProcess:
        if (!parse_count("--max-rules-per-process", value, &options->max_rules_per_process, &problem))
          return usage_error(problem);
        break;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string listen = "127.0.0.1:14005";
  swayshell::SwayBackend::Options options;
  if (int status = read_command_line(argc, argv, &listen, &options); status >= 0) return status;

  // Every thread that serves a call would get a malloc arena of its own,
  // which keeps what it freed: the server's memory would grow with the
  // threads a burst of callers once had, and creep for hours, not follow
  // the work.
  mallopt(M_ARENA_MAX, 2);
  toolcli::quiet_grpc_log();
  // Before gRPC or the backend start a thread.
  shellserver::StopSignals stop_signals;

  options.log = log_line;
  options.server_host = shellserver::ListenHost(listen);
  swayshell::SwayBackend backend(options);
  shellserver::Server server(listen, &backend);
  server.SetLog(log_line);
  if (!server.Start()) {
    fprintf(stderr, "shell-server-sway: %s\n", server.error().c_str());
    return 1;
  }
  backend.SetServerPort(server.port());
  backend.Start();
  fprintf(stderr, "listening on %s\n", server.address().c_str());

  stop_signals.Wait();
  server.Stop();
  backend.Stop();
  return 0;
}
