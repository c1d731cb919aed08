// shell-server-kwin: KivShellManagerService on a Plasma (KWin) desktop,
// through KWin's D-Bus interface on the session bus. What each request does,
// the answers, the bounds and the messages are in its manual page,
// docs/man/shell-server-kwin.1.scd.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/options.h"
#include "kwin_backend.h"
#include "kwin_rules.h"
#include "shellclient/parse_integer.h"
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

int usage_error(const std::string &message) { return toolcli::usage_error("shell-server-kwin", message); }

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

// -1 to go on serving, else the exit status (after the help or the usage
// error).
int read_command_line(int argc, char **argv, std::string *listen, int *rule_timeout) {
  enum { kHelp, kListen, kRuleTimeout };
  const std::vector<std::string> args(argv, argv + argc);
  toolcli::OptionReader reader(
      args, 1, {{kHelp, "--help", 'h', false}, {kListen, "--listen", 0, true}, {kRuleTimeout, "--rule-timeout", 0, true}});
  for (toolcli::OptionReader::Item item; (item = reader.Next()) != toolcli::OptionReader::Item::kEnd;) {
    if (item == toolcli::OptionReader::Item::kError) return usage_error(reader.error());
    if (item == toolcli::OptionReader::Item::kOperand)
      return usage_error("unexpected argument '" + shellclient::EscapeLine(reader.text()) + "'");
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
      case kRuleTimeout:
        if (shellclient::ParseInteger(value, 1, 3600, shellclient::Signs::kNone, rule_timeout) !=
            shellclient::IntError::kNone)
          return usage_error("--rule-timeout: '" + shellclient::EscapeLine(value) +
                             "' is not a number of seconds from 1 to 3600");
        break;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string listen = "127.0.0.1:14005";
  int rule_timeout = 30;
  if (int status = read_command_line(argc, argv, &listen, &rule_timeout); status >= 0) return status;

  toolcli::quiet_grpc_log();
  // Before gRPC, sd-bus or the backend start a thread.
  shellserver::StopSignals stop_signals;

  kwinshell::KwinBackend::Options options;
  options.log = log_line;
  options.rule_lifetime = std::chrono::seconds(rule_timeout);
  options.server_host = shellserver::ListenHost(listen);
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
