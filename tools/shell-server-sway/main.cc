// shell-server-sway: KivShellManagerService on a sway desktop, through sway's
// IPC socket. What each request does, the answers, the bounds and the
// messages are in its manual page, docs/man/shell-server-sway.1.scd.

#include <getopt.h>
#include <malloc.h>
#include <grpc/support/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

int usage_error(const std::string &message) {
  fprintf(stderr, "shell-server-sway: %s\nTry 'shell-server-sway --help'.\n", message.c_str());
  return 2;
}

void quiet_log(gpr_log_func_args *) {}

void log_line(const std::string &line) { fprintf(stderr, "shell-server-sway: %s\n", line.c_str()); }

bool parse_count(const char *option, const char *text, size_t *value, std::string *problem) {
  long long number = 0;
  if (shellclient::ParseInteger(text, 1, 1000000, shellclient::Signs::kNone, &number) != shellclient::IntError::kNone) {
    *problem = std::string("--") + option + " needs a whole number from 1 to 1000000, not '" +
               shellclient::EscapeLine(text) + "'";
    return false;
  }
  *value = size_t(number);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string listen = "127.0.0.1:14005";
  swayshell::SwayBackend::Options options;
  enum { kListen = 256, kMaxRules, kMaxRulesPerProcess };
  static const option longopts[] = {
      {"help", no_argument, nullptr, 'h'},
      {"listen", required_argument, nullptr, kListen},
      {"max-rules", required_argument, nullptr, kMaxRules},
      {"max-rules-per-process", required_argument, nullptr, kMaxRulesPerProcess},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    int index = 0;
    int c = getopt_long(argc, argv, "+:h", longopts, &index);
    if (c == -1) break;
    std::string problem;
    switch (c) {
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kListen: {
        std::string value = optarg;
        if (value.empty()) return usage_error("--listen needs an address");
        if (!shellclient::CheckAddress(value, true, &problem)) return usage_error("--listen: " + problem);
        if (value.rfind("unix:", 0) == 0)
          return usage_error("--listen: only a TCP address can be served: callers are told apart by their TCP socket");
        listen = value;
        break;
      }
      case kMaxRules:
        if (!parse_count("max-rules", optarg, &options.max_rules, &problem)) return usage_error(problem);
        break;
      case kMaxRulesPerProcess:
        if (!parse_count("max-rules-per-process", optarg, &options.max_rules_per_process, &problem))
          return usage_error(problem);
        break;
      case ':':
        return usage_error("option " + shellclient::EscapeLine(argv[optind - 1]) + " needs a value");
      default:
        return usage_error("unknown argument '" + shellclient::EscapeLine(argv[optind - 1]) + "'");
    }
  }
  if (optind < argc) return usage_error("unknown argument '" + shellclient::EscapeLine(argv[optind]) + "'");

  // Every thread that serves a call would get a malloc arena of its own,
  // which keeps what it freed: the server's memory would grow with the
  // threads a burst of callers once had, and creep for hours, not follow
  // the work.
  mallopt(M_ARENA_MAX, 2);
  gpr_set_log_function(quiet_log);
  // Before gRPC or the backend start a thread.
  shellserver::StopSignals stop_signals;

  options.log = log_line;
  options.server_host = listen.substr(0, listen.rfind(':'));
  if (options.server_host.size() >= 2 && options.server_host.front() == '[')
    options.server_host = options.server_host.substr(1, options.server_host.size() - 2);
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
