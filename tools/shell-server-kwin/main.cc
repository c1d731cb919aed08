// shell-server-kwin: KivShellManagerService on a Plasma (KWin) desktop,
// through KWin's D-Bus interface on the session bus.
//
// Command line
//   shell-server-kwin [--listen ADDRESS] [--rule-timeout SECONDS]
//   shell-server-kwin --help
//
// It loads a resident script into KWin (org.kde.kwin.Scripting) that asks
// this server for requests over D-Bus and acts on windows that exist; a
// request for a window that does not exist yet becomes a rule in
// kwinrulesrc. The manual page (man shell-server-kwin) has what each
// request does and the answers to bad ones.

#include <fcntl.h>
#include <getopt.h>
#include <grpc/support/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kwin_backend.h"
#include "kwin_rules.h"
#include "shellclient/text.h"
#include "shellserver/server.h"
#include "shellserver/signals.h"

extern const char kPlacementScript[];

namespace {

const char kUsage[] =
    "Usage: shell-server-kwin [--listen ADDRESS] [--rule-timeout SECONDS]\n"
    "Serves KivShellManagerService on this Plasma desktop, through KWin on the session bus\n"
    "(DBUS_SESSION_BUS_ADDRESS). Only processes of the user it runs as are served.\n"
    "\n"
    "  --listen ADDRESS        TCP address to serve (default 127.0.0.1:14005; HOST:0 picks a free port)\n"
    "  --rule-timeout SECONDS  how long a rule for a window to come waits for it (default 30, 1 to 3600)\n"
    "  --help                  show this help\n"
    "\n"
    "Once listening it prints \"listening on ADDRESS\" on standard error. SIGINT or SIGTERM\n"
    "stops it (exit status 0); a bad command line gives 2, an address that cannot be bound or\n"
    "no session bus 1.\n";

int usage_error(const std::string &message) {
  fprintf(stderr, "shell-server-kwin: %s\nTry 'shell-server-kwin --help'.\n", message.c_str());
  return 2;
}

void quiet_log(gpr_log_func_args *) {}

void log_line(const std::string &line) { fprintf(stderr, "shell-server-kwin: %s\n", line.c_str()); }

// KWin reads the script from a file, and again when it restarts: one fixed
// path in the runtime directory, replaced whole, so a server that was killed
// leaves nothing new behind. Without a runtime directory, a directory of our
// own in /tmp, removed at the end (*temporary).
bool write_script(std::string *path, std::string *dir, bool *temporary, std::string *why) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  *temporary = !(runtime && runtime[0] == '/');
  if (*temporary) {
    *dir = "/tmp/shell-server-kwin-XXXXXX";
    if (!mkdtemp(dir->data())) {
      *why = *dir + ": " + strerror(errno);
      return false;
    }
  } else {
    *dir = std::string(runtime) + "/shell-server-kwin";
    if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
      *why = *dir + ": " + strerror(errno);
      return false;
    }
  }
  *path = *dir + "/placement.js";
  std::string temp = *path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  bool ok = file && fputs(kPlacementScript, file) >= 0;
  ok = (file ? fclose(file) == 0 : false) && ok;
  if (ok && rename(temp.c_str(), path->c_str()) == 0) return true;
  *why = *path + ": " + strerror(errno);
  if (fd >= 0) unlink(temp.c_str());
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  std::string listen = "127.0.0.1:14005";
  long rule_timeout = 30;
  enum { kListen = 1, kRuleTimeout };
  static const option kOptions[] = {{"listen", required_argument, nullptr, kListen},
                                    {"rule-timeout", required_argument, nullptr, kRuleTimeout},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kListen: {
        std::string value = optarg, problem;
        if (value.empty()) return usage_error("--listen needs an address");
        if (!shellclient::CheckAddress(value, true, &problem)) return usage_error("--listen: " + problem);
        if (value.rfind("unix:", 0) == 0)
          return usage_error("--listen: only a TCP address can be served: callers are told apart by their TCP socket");
        listen = value;
        break;
      }
      case kRuleTimeout: {
        char *end = nullptr;
        errno = 0;
        rule_timeout = strtol(optarg, &end, 10);
        if (!*optarg || *end || errno || rule_timeout < 1 || rule_timeout > 3600)
          return usage_error("--rule-timeout: '" + shellclient::EscapeLine(optarg) +
                             "' is not a number of seconds from 1 to 3600");
        break;
      }
      case ':':
        return usage_error("option " + shellclient::EscapeLine(argv[optind - 1]) + " needs a value");
      default:
        return usage_error("unknown option '" + shellclient::EscapeLine(argv[optind - 1]) + "'");
    }
  }
  if (optind < argc) return usage_error("unexpected argument '" + shellclient::EscapeLine(argv[optind]) + "'");

  gpr_set_log_function(quiet_log);
  // Before gRPC, sd-bus or the backend start a thread.
  shellserver::StopSignals stop_signals;

  kwinshell::KwinBackend::Options options;
  options.log = log_line;
  options.rule_lifetime = std::chrono::seconds(rule_timeout);
  options.server_host = listen.substr(0, listen.rfind(':'));
  if (options.server_host.size() >= 2 && options.server_host.front() == '[')
    options.server_host = options.server_host.substr(1, options.server_host.size() - 2);
  options.rules_path = kwinrules::DefaultPath();
  if (options.rules_path.empty()) {
    fprintf(stderr, "shell-server-kwin: neither XDG_CONFIG_HOME nor HOME is an absolute path: "
                    "KWin's window rules cannot be found\n");
    return 1;
  }
  std::string script_dir, why;
  bool temporary = false;
  if (!write_script(&options.script_path, &script_dir, &temporary, &why)) {
    fprintf(stderr, "shell-server-kwin: cannot write the KWin script: %s\n", why.c_str());
    if (temporary) rmdir(script_dir.c_str());
    return 1;
  }
  // Only the server that serves the session removes the script: a second one
  // that cannot start leaves the first's in place.
  auto remove_script = [&](bool serving) {
    if (!serving && !temporary) return;
    unlink(options.script_path.c_str());
    rmdir(script_dir.c_str());
  };

  kwinshell::KwinBackend backend(options);
  shellserver::Server server(listen, &backend);
  if (!server.Start()) {
    fprintf(stderr, "shell-server-kwin: %s\n", server.error().c_str());
    remove_script(false);
    return 1;
  }
  backend.SetServerPort(server.port());
  if (!backend.Start(&why)) {
    fprintf(stderr, "shell-server-kwin: %s\n", why.c_str());
    server.Stop();
    backend.Stop();
    remove_script(false);
    return 1;
  }
  fprintf(stderr, "listening on %s\n", server.address().c_str());

  stop_signals.Wait();
  server.Stop();
  backend.Stop();
  remove_script(true);
  return 0;
}
