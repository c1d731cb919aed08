// Headless sway for the tests: its runtime directory, its identity, its sockets.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_sway.h"

namespace testsway {

namespace {

using namespace std::chrono_literals;

// Whether this process can make a user namespace with one uid mapped to its own. Not
// under qemu-user, whose threads keep the kernel from making one, nor in a chroot.
bool user_namespaces_work() {
  static const bool works = [] {
    std::string id = std::to_string(spare_id());
    return testchild::run({"unshare", "--user", "--map-user=" + id, "--map-group=" + id, "--", "true"}).status == 0;
  }();
  return works;
}

// The Wayland socket sway made in dir (it picks the name), or "".
std::string wayland_socket_in(const std::string& dir) {
  std::string found;
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) found = dir + "/" + name;
    }
    closedir(listing);
  }
  return found;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void collect(const nlohmann::json& node, const std::string& output, const std::string& layout,
             std::vector<Window>* out) {
  std::string here = node.value("type", "") == "output" ? node.value("name", "") : output;
  if (node.contains("app_id") && node["app_id"].is_string()) {
    Window w;
    w.id = node.value("id", int64_t(0));
    w.pid = node.value("pid", 0);
    w.app_id = node["app_id"];
    w.type = node.value("type", "");
    w.output = here;
    w.parent_layout = layout;
    w.x = node["rect"].value("x", 0), w.y = node["rect"].value("y", 0);
    w.width = node["rect"].value("width", 0), w.height = node["rect"].value("height", 0);
    w.content_width = node["window_rect"].value("width", 0), w.content_height = node["window_rect"].value("height", 0);
    w.fullscreen = node.value("fullscreen_mode", 0);
    w.title = node["deco_rect"].value("height", 0);
    w.focused = node.value("focused", false);
    w.visible = node.value("visible", false);
    out->push_back(w);
  }
  for (const char* list : {"nodes", "floating_nodes"})
    if (node.contains(list))
      for (const nlohmann::json& child : node[list]) collect(child, here, node.value("layout", ""), out);
}

}  // namespace

std::string describe(const std::vector<Window>& windows) {
  std::string text;
  for (const Window& w : windows)
    text += w.app_id + " #" + std::to_string(w.id) + " " + w.type + " on " + w.output + " at " + std::to_string(w.x) +
            "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" + std::to_string(w.height) +
            " fullscreen " + std::to_string(w.fullscreen) + (w.visible ? " visible" : " hidden") +
            (w.focused ? " focused" : "") + " in " + w.parent_layout + "\n";
  return text.empty() ? "no windows\n" : text;
}

bool Sway::windows(std::vector<Window>* out, std::string* why) const {
  out->clear();
  testchild::Result r = swaymsg({"-t", "get_tree"});
  nlohmann::json tree = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || tree.is_discarded()) {
    if (why) *why = "swaymsg -t get_tree: status " + std::to_string(r.status) + ": " + r.err;
    return false;
  }
  collect(tree, "", "", out);
  return true;
}

unsigned spare_id() {
  static const unsigned id = [] {
    unsigned id = 4711;
    while (getpwuid(id) || getgrgid(id)) id++;
    return id;
  }();
  return id;
}

Sway::Sway(Options opts) : opts_(std::move(opts)) {}

Sway::~Sway() {
  stop();
  sway_ = testchild::Child();  // kills and reaps one that did not stop
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::vector<std::string> Sway::command() const {
  std::vector<std::string> argv = {"sway", "-c", config_};
  if (getuid() != 0) return argv;
  std::string id = std::to_string(spare_id());
  std::vector<std::string> as;
  if (user_namespaces_work()) {
    as = {"unshare", "--user", "--map-user=" + id, "--map-group=" + id, "--"};
  } else {
    // A real change of user. Passing over file modes keeps a build under a 0700 home
    // reachable and the runtime directory root's, so only sway's sockets are another's,
    // and only while it runs: the parent-death signal, cleared by the change, is set again
    // so that sway removes them even when the test dies.
    as = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=+dac_override",
          "--ambient-caps=+dac_override", "--pdeathsig", "TERM", "--"};
  }
  argv.insert(argv.begin(), as.begin(), as.end());
  return argv;
}

bool Sway::start() {
  why_.clear();
  if (dir_.empty()) {
    const char* base = getenv("TEST_TMPDIR");
    if (!base || !*base) base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/sway-XXXXXX";
    if (!mkdtemp(dir.data())) {
      why_ = "testsway: mkdtemp " + dir + ": " + strerror(errno);
      return false;
    }
    dir_ = dir;
    config_ = dir_ + "/config";
    std::ofstream(config_) << "xwayland disable\n"
                           << "output * resolution " << opts_.width << "x" << opts_.height << "\n"
                           << opts_.config << "\n";
  }
  swaysock_ = dir_ + "/" + socket_name_;
  if (swaysock_.size() >= sizeof(sockaddr_un::sun_path)) {
    why_ = "testsway: " + swaysock_ + " is too long for a socket path";
    return false;
  }
  // sway takes SWAYSOCK only when no such file exists; one killed outright leaves it.
  unlink(swaysock_.c_str());

  testchild::Env env = {{"XDG_RUNTIME_DIR", dir_},     {"SWAYSOCK", swaysock_},
                        {"WAYLAND_DISPLAY", std::nullopt}, {"WAYLAND_SOCKET", std::nullopt},
                        {"DISPLAY", std::nullopt},     {"WLR_BACKENDS", "headless"},
                        {"WLR_RENDERER", "pixman"},    {"WLR_LIBINPUT_NO_DEVICES", "1"}};
  for (const auto& [name, value] : opts_.env) env[name] = value;
  sway_ = testchild::spawn_process(command(), env);

  auto deadline = std::chrono::steady_clock::now() + opts_.start_timeout;
  while (sway_.running() && !(exists(swaysock_) && !wayland_socket_in(dir_).empty())) {
    if (std::chrono::steady_clock::now() > deadline) {
      why_ = "testsway: no sockets in " + dir_ + " within " +
             std::to_string(opts_.start_timeout.count()) + " ms";
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  wayland_display_ = wayland_socket_in(dir_);
  // Answering on its socket, sway runs its loop. Before that a SIGTERM is lost: the loop,
  // when it starts, undoes the stop the signal asked for.
  while (sway_.running() && swaymsg({"-t", "get_version"}).status != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      why_ = "testsway: sway did not answer on " + swaysock_ + " within " +
             std::to_string(opts_.start_timeout.count()) + " ms";
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!sway_.running()) {
    why_ = "testsway: sway ended while starting (status " + std::to_string(sway_.exit_status()) + ")";
    return false;
  }
  return true;
}

bool Sway::stop(milliseconds timeout) {
  if (!sway_.running()) return true;
  sway_.signal(SIGTERM);
  return sway_.wait_exit(timeout);
}

std::string Sway::failure() const { return why_ + "\n" + sway_.err(); }

testchild::Env Sway::env() const {
  return {{"XDG_RUNTIME_DIR", dir_},
          {"WAYLAND_DISPLAY", wayland_display_},
          {"SWAYSOCK", swaysock_},
          {"WAYLAND_SOCKET", std::nullopt},
          {"DISPLAY", std::nullopt}};
}

testchild::Result Sway::swaymsg(const std::vector<std::string>& args, milliseconds timeout) const {
  std::vector<std::string> argv = {"swaymsg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testchild::run(argv, env(), timeout);
}

}  // namespace testsway
