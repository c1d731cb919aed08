// Headless KWin for the tests: its directories, its bus, its identity.
#include "test_kwin.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_sway.h"

namespace testkwin {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kKwinBinary[] = "/usr/bin/kwin_wayland";

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool user_namespaces_work() {
  static const bool works = [] {
    std::string id = std::to_string(testsway::spare_id());
    return testchild::run({"unshare", "--user", "--map-user=" + id, "--map-group=" + id, "--", "true"}).status == 0;
  }();
  return works;
}

}  // namespace

Kwin::Kwin() = default;

Kwin::~Kwin() {
  stop();
  kwin_ = testchild::Child();
  if (bus_.running()) {
    bus_.signal(SIGTERM);
    bus_.wait_exit(5s);
  }
  bus_ = testchild::Child();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

bool Kwin::available(std::string* why) {
  if (getenv("KIV_TEST_EMULATED")) {
    *why = "KWin does not run under emulation (qemu-user)";
    return false;
  }
  if (access(kKwinBinary, X_OK) != 0) {
    *why = std::string(kKwinBinary) + " is not installed (scripts/install-deps installs kwin-wayland)";
    return false;
  }
  if (getuid() == 0 && !user_namespaces_work()) {
    *why = "KWin refuses root, and no user namespace can be made here to run it as another identity";
    return false;
  }
  return true;
}

std::string Kwin::bus_address() const { return "unix:path=" + runtime_ + "/bus"; }

testchild::Env Kwin::env() const {
  return {{"XDG_RUNTIME_DIR", runtime_},
          {"WAYLAND_DISPLAY", runtime_ + "/wayland-kwin"},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
          {"XDG_CONFIG_HOME", config_},
          {"XDG_DATA_HOME", dir_ + "/data"},
          {"XDG_CACHE_HOME", dir_ + "/cache"},
          {"XDG_STATE_HOME", dir_ + "/state"},
          {"WAYLAND_SOCKET", std::nullopt},
          {"DISPLAY", std::nullopt}};
}

testchild::Result Kwin::busctl(const std::vector<std::string>& args, milliseconds timeout) const {
  std::vector<std::string> argv = {"busctl", "--address=" + bus_address()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testchild::run(argv, {}, timeout);
}

bool Kwin::script_loaded(const std::string& name) const {
  testchild::Result r = busctl({"call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded", "s", name});
  return r.status == 0 && r.out.find("true") != std::string::npos;
}

bool Kwin::start(milliseconds timeout) {
  why_.clear();
  if (dir_.empty()) {
    const char* base = getenv("TEST_TMPDIR");
    if (!base || !*base) base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/kwin-XXXXXX";
    if (!mkdtemp(dir.data())) {
      why_ = "testkwin: mkdtemp " + dir + ": " + strerror(errno);
      return false;
    }
    dir_ = dir;
    runtime_ = dir_ + "/run", config_ = dir_ + "/config", binary_ = dir_ + "/bin/kwin_wayland";
    for (const std::string& d : {runtime_, config_, dir_ + "/bin", dir_ + "/data", dir_ + "/cache", dir_ + "/state"})
      mkdir(d.c_str(), 0700);
    std::error_code error;
    // A plain copy leaves the file capability behind.
    fs::copy_file(kKwinBinary, binary_, error);
    if (error) {
      why_ = "testkwin: copying " + std::string(kKwinBinary) + ": " + error.message();
      return false;
    }
    chmod(binary_.c_str(), 0755);
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig>\n  <type>session</type>\n  <listen>" << bus_address() << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n  <auth>ANONYMOUS</auth>\n  <allow_anonymous/>\n"
        << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        << "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n    <allow user=\"*\"/>\n  </policy>\n"
        << "</busconfig>\n";
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!bus_.running()) {
    bus_ = testchild::spawn_process({"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"});
    while (!exists(runtime_ + "/bus")) {
      if (!bus_.running() || std::chrono::steady_clock::now() > deadline) {
        why_ = "testkwin: the session bus did not start: " + bus_.err();
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<std::string> argv;
  if (getuid() == 0) {
    std::string id = std::to_string(testsway::spare_id());
    argv = {"unshare", "--user", "--map-user=" + id, "--map-group=" + id, "--"};
  }
  argv.push_back(binary_);
  for (const char* arg : {"--virtual", "--width", "1280", "--height", "1024", "--output-count", "2", "--socket",
                          "wayland-kwin", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"})
    argv.push_back(arg);
  testchild::Env env = this->env();
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["HOME"] = dir_;
  env["QT_QPA_PLATFORM"] = std::nullopt;
  env["KDE_FULL_SESSION"] = std::nullopt;
  kwin_ = testchild::spawn_process(argv, env);
  while (true) {
    if (!kwin_.running()) {
      why_ = "testkwin: KWin ended while starting (status " + std::to_string(kwin_.exit_status()) + ")";
      return false;
    }
    // Its scripting answers once KWin has taken its name and set up.
    if (exists(runtime_ + "/wayland-kwin") &&
        busctl({"call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded", "s", "none"}).status == 0)
      break;
    if (std::chrono::steady_clock::now() > deadline) {
      why_ = "testkwin: KWin did not come up within " + std::to_string(timeout.count()) + " ms";
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool Kwin::stop(milliseconds timeout) {
  if (!kwin_.running()) return true;
  kwin_.signal(SIGTERM);
  return kwin_.wait_exit(timeout);
}

std::string Kwin::failure() const { return why_ + "\n" + kwin_.err(); }

bool Kwin::windows(std::vector<Window>* out, milliseconds timeout) {
  std::string tag = "testkwin-probe-" + std::to_string(++probes_);
  std::string path = dir_ + "/" + tag + ".js";
  std::ofstream(path) << "print('" << tag << " ' + JSON.stringify(workspace.clientList().filter(function (c) {\n"
                      << "  return c.normalWindow; }).map(function (c) { var g = c.frameGeometry; return {\n"
                      << "  app: String(c.resourceClass), pid: c.pid, x: g.x, y: g.y, w: g.width, h: g.height,\n"
                      << "  full: c.fullScreen, min: c.minimized, active: workspace.activeClient === c,\n"
                      << "  screen: c.screen}; })));\n";
  testchild::Result r = busctl({"call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", "ss",
                                path, tag});
  // Scripting.start runs every script loaded and not yet running. Not run on
  // /ID: KWin gives an unloaded script's id to the next one while the old
  // object may still hold the path.
  if (r.status != 0 ||
      busctl({"call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start"}).status != 0) {
    why_ = "testkwin: the probe script did not load: " + r.err;
    return false;
  }
  std::string line;
  bool seen = kwin_.wait_err_line("js: " + tag + " ", timeout, &line);
  busctl({"call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", "s", tag});
  unlink(path.c_str());
  if (!seen) return false;
  nlohmann::json list = nlohmann::json::parse(line.substr(line.find(tag) + tag.size() + 1), nullptr, false);
  if (!list.is_array()) return false;
  out->clear();
  for (const auto& item : list) {
    Window w;
    w.app_id = item.value("app", "");
    w.pid = item.value("pid", 0);
    w.x = int(item.value("x", 0.0)), w.y = int(item.value("y", 0.0));
    w.width = int(item.value("w", 0.0)), w.height = int(item.value("h", 0.0));
    w.fullscreen = item.value("full", false), w.minimized = item.value("min", false);
    w.active = item.value("active", false);
    w.screen = item.value("screen", -1);
    out->push_back(w);
  }
  return true;
}

}  // namespace testkwin
