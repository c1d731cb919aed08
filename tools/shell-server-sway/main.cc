// shell-server-sway: KivShellManagerService on a sway desktop, through sway's
// IPC socket.
//
// Command line
//   shell-server-sway [--listen ADDRESS] [--max-rules N] [--max-rules-per-process N]
//   shell-server-sway --help
//     --listen ADDRESS  the TCP address to serve, HOST:PORT (default
//                       127.0.0.1:14005; HOST:0 picks a free port). Unix
//                       sockets are refused: callers are told apart by the
//                       owner of their TCP socket.
//     --max-rules N     rules for windows to come given to one sway (256)
//     --max-rules-per-process N   ... to one process (8)
//   sway's socket: SWAYSOCK when it accepts a connection, else the newest
//   sway-ipc.UID.*.sock (UID the server's own) in XDG_RUNTIME_DIR that does.
//   It is looked for again whenever sway goes away, so a sway restarted
//   under another pid (another socket than the SWAYSOCK it gave us) is found.
//   Typical use: the sway config line `exec shell-server-sway`.
//
// Messages on standard error
//   "listening on ADDRESS"                 once it serves (the bound address)
//   "shell-server-sway: following sway at PATH"
//   "shell-server-sway: no sway (REASON); calls answer UNAVAILABLE until one runs"
//   "shell-server-sway: sway has gone away; calls answer UNAVAILABLE until it is back"
//   "shell-server-sway: cannot listen on ADDRESS: REASON"   exit status 1
//   "shell-server-sway: MESSAGE" and "Try 'shell-server-sway --help'."  a bad
//                                          command line, exit status 2
//   SIGINT or SIGTERM ends it in order: open calls are answered, streams end
//   with UNAVAILABLE, exit status 0.
//
// What each RPC does (an app id names every window with that app_id; each
// is acted on by its con_id)
//   SetAppFloat       floating enable, move absolute position X Y
//   SetAppFullscreen  fullscreen enable
//   SetAppNormal      fullscreen disable, floating disable
//   SetAppOnOutput    move container to output NAME
//   SetAppPosition    move absolute position X Y (a tiled window:
//                     FAILED_PRECONDITION, sway moves only floating ones)
//   SetAppScale       resize set width W px height H px; a floating window is
//                     moved back so that its top left corner stays
//   ActivateApp       [move container to output NAME,] focus (also brings a
//                     window back from the scratchpad)
//   DeactivateApp     move container to scratchpad
//   SetAppSplit       tile_orientation 0: split horizontal, 1: split vertical
//   GetOutputs        the names of get_outputs, in sway's order
//   AppStatusState    a state for each current window, then the focused one
//                     again as focused, then one per change; the stream ends
//                     with UNAVAILABLE when sway goes away. State codes:
//                     0 closed, 1 new, 2 focused, 3 fullscreen, 4 floating,
//                     5 normal (tiled), 6 hidden (scratchpad, or a workspace
//                     not shown), 7 unfocused (the window that lost the focus)
//   A float, full screen, normal or output request for an app id that no
//   window has leaves a for_window rule that places the calling process's
//   window of the app id while sway maps it, before its first frame; the
//   process is found from the caller's TCP port (sock_diag or
//   /proc/net/tcp, then /proc/PID/fd). sway cannot remove a rule; each
//   names the process by pid besides the app id, so it only ever acts on
//   that process's windows, as that process asked, and a later request of
//   the process adds a later rule that sway runs after it. At most
//   --max-rules go to one sway, --max-rules-per-process to one process.
//   When windows of the app id are open, they are acted on and no rule is
//   left: a caller without a window of its own there (a second instance,
//   or a tool) has its window placed as sway reports it, after its first
//   frame. A rule for a process that has ended cannot match again but for
//   a later process given the same pid: the process's start time
//   (/proc/PID/stat) is kept with the rule, and when such a process's window
//   appears, what the rule floated or made full screen is undone (a move to
//   an output stays). The other requests answer NOT_FOUND when no window
//   has the app id.
//
// Answers
//   OK once sway has done it. PERMISSION_DENIED: the caller's socket belongs
//   to another user, or cannot be found (sock_diag, /proc/net/tcp(6)) (a caller on
//   another machine, when listening beyond loopback). INVALID_ARGUMENT: an
//   empty or non-UTF-8 app id, an app id or output name over 1024 bytes
//   (the answer quotes its first 40), an empty output name, a real output whose name
//   is not plain (letters, digits, . _ -), a size that is not positive, an
//   orientation other than 0 or 1. NOT_FOUND: no window has the app id, or no
//   output has the name. FAILED_PRECONDITION: sway refused (its message
//   follows), or the calling process of a request for a window to come
//   cannot be found. RESOURCE_EXHAUSTED: no window has the app id and no
//   more rules can be added, so none would be placed (a request that acted
//   on windows that are there is answered OK without a rule).
//   UNAVAILABLE: no sway, or sway did not answer within 5 s. Nothing runs for
//   a refused request, and no text of a request becomes part of a sway
//   command: app ids are escaped as regular expressions, output names must be
//   ones sway lists, numbers are written as numbers.

#include <getopt.h>
#include <grpc/support/log.h>
#include <google/protobuf/stubs/logging.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

// protobuf speaks only of requests that do not parse (a string that is not
// UTF-8): any caller can send those as fast as it likes, so one line a
// minute at most, with a count of those not shown.
void protobuf_log(google::protobuf::LogLevel, const char *, int, const std::string &message) {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point next;
  static unsigned long long unshown = 0;
  std::lock_guard<std::mutex> lock(mutex);
  auto now = std::chrono::steady_clock::now();
  if (now < next) {
    unshown++;
    return;
  }
  std::string line = message.substr(0, message.find('\n'));
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  std::string more = unshown ? " (and " + std::to_string(unshown) + " more since the last line)" : "";
  log_line("a request does not parse: " + shellclient::EscapeLine(line) + more +
           "; the next such line comes a minute from now at the earliest");
  next = now + std::chrono::minutes(1);
  unshown = 0;
}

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

  gpr_set_log_function(quiet_log);
  google::protobuf::SetLogHandler(protobuf_log);
  // Before gRPC or the backend start a thread.
  shellserver::StopSignals stop_signals;

  options.log = log_line;
  options.server_host = listen.substr(0, listen.rfind(':'));
  if (options.server_host.size() >= 2 && options.server_host.front() == '[')
    options.server_host = options.server_host.substr(1, options.server_host.size() - 2);
  swayshell::SwayBackend backend(options);
  shellserver::Server server(listen, &backend);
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
