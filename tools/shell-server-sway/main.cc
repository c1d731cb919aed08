// shell-server-sway: KivShellManagerService on a sway desktop, through sway's
// IPC socket.
//
// Command line
//   shell-server-sway [--listen ADDRESS]
//   shell-server-sway --help
//     --listen ADDRESS  the TCP address to serve, HOST:PORT (default
//                       127.0.0.1:14005; HOST:0 picks a free port). Unix
//                       sockets are refused: callers are told apart by the
//                       owner of their TCP socket.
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
//   A float, full screen, normal or output request from a process that has
//   no window of that app id yet (none at all, or only other instances')
//   also leaves a for_window rule that places that process's next window of
//   the app id while sway maps it, before its first frame; the process is
//   found from the caller's TCP port (sock_diag or /proc/net/tcp, then
//   /proc/PID/fd). sway
//   cannot remove a rule; each names the process by pid besides the app id,
//   so it only ever acts on that process's windows, as that process asked,
//   and a later request of the process adds a later rule that sway runs
//   after it. A rule for a process that has ended cannot match again but for
//   a later process given the same pid: the process's start time
//   (/proc/PID/stat) is kept with the rule, and when such a process's window
//   appears, what the rule floated or made full screen is undone (a move to
//   an output stays). At most 4096 rules for processes that still run and
//   32768 in all go to one sway. The other requests answer NOT_FOUND when no
//   window has the app id.
//
// Answers
//   OK once sway has done it. PERMISSION_DENIED: the caller's socket belongs
//   to another user, or cannot be found (sock_diag, /proc/net/tcp(6)) (a caller on
//   another machine, when listening beyond loopback). INVALID_ARGUMENT: an
//   empty or non-UTF-8 app id, an empty output name, a real output whose name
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
    "Usage: shell-server-sway [--listen ADDRESS]\n"
    "Serves KivShellManagerService on this sway desktop, through sway's IPC socket\n"
    "(SWAYSOCK while it answers, else the newest live sway-ipc.UID.*.sock in XDG_RUNTIME_DIR).\n"
    "Only processes of the user it runs as are served.\n"
    "\n"
    "  --listen ADDRESS  TCP address to serve (default 127.0.0.1:14005; HOST:0 picks a free port)\n"
    "  --help            show this help\n"
    "\n"
    "Once listening it prints \"listening on ADDRESS\" on standard error. SIGINT or SIGTERM\n"
    "stops it (exit status 0); a bad command line gives 2, an address that cannot be bound 1.\n";

int usage_error(const std::string &message) {
  fprintf(stderr, "shell-server-sway: %s\nTry 'shell-server-sway --help'.\n", message.c_str());
  return 2;
}

void quiet_log(gpr_log_func_args *) {}

void log_line(const std::string &line) { fprintf(stderr, "shell-server-sway: %s\n", line.c_str()); }

}  // namespace

int main(int argc, char **argv) {
  std::string listen = "127.0.0.1:14005";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    shellclient::OptionArgument option = shellclient::SplitOption(arg);
    if (option.name == "--help" || option.name == "-h") {
      if (option.inline_value) return usage_error("option " + option.name + " takes no value");
      fputs(kUsage, stdout);
      return 0;
    } else if (option.name == "--listen") {
      std::string value;
      if (option.inline_value) {
        value = option.value;
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return usage_error("option --listen needs a value");
      }
      std::string problem;
      if (value.empty()) return usage_error("--listen needs an address");
      if (!shellclient::CheckAddress(value, true, &problem)) return usage_error("--listen: " + problem);
      if (value.rfind("unix:", 0) == 0)
        return usage_error("--listen: only a TCP address can be served: callers are told apart by their TCP socket");
      listen = value;
    } else {
      return usage_error("unknown argument '" + shellclient::EscapeLine(arg) + "'");
    }
  }

  gpr_set_log_function(quiet_log);
  // Before gRPC or the backend start a thread.
  shellserver::StopSignals stop_signals;

  swayshell::SwayBackend::Options options;
  options.log = log_line;
  options.server_host = listen.substr(0, listen.rfind(':'));
  if (options.server_host.size() >= 2 && options.server_host.front() == '[')
    options.server_host = options.server_host.substr(1, options.server_host.size() - 2);
  // For the test suite only, which cannot open thousands of windows: the
  // rule bounds as "LIVE,ALL".
  if (const char *limits = getenv("SHELL_SERVER_SWAY_TEST_RULE_LIMITS")) {
    unsigned long live = 0, all = 0;
    if (sscanf(limits, "%lu,%lu", &live, &all) == 2 && live > 0 && all > 0) {
      options.max_live_rules = live;
      options.max_rules = all;
    }
  }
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
