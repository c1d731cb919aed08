// test-compositor: the test compositor as a program, printing its record one line per
// event on stdout.
//
//   test-compositor [OPTIONS] [SOCKET_PATH] [-- COMMAND ARGS...]
//
// Without SOCKET_PATH it listens in a private runtime dir and prints
// "socket PATH" first. With a COMMAND it runs that client against itself, ends when the
// client ends (printing the client's stdout and stderr to stderr) and exits with its
// status; otherwise it runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_compositor.h"

namespace {

void usage() {
  std::fputs(
      "usage: test-compositor [OPTIONS] [SOCKET_PATH] [-- COMMAND ARGS...]\n"
      "  --compositor-version=N  wl_compositor version (0: none)\n"
      "  --xdg-version=N         xdg_wm_base version (0: none)\n"
      "  --no-subcompositor --no-viewporter --no-shm --no-auto-configure\n"
      "  --shm-formats=F,F       wl_shm format codes (default 0,1)\n"
      "  --outputs=N             number of 1920x1080 outputs\n"
      "  --pacing=steady|none    frame callbacks\n"
      "  --release=newer|immediate|hold\n",
      stderr);
}

bool value(const char* arg, const char* name, std::string& out) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testcomp::Config cfg;
  std::vector<std::string> command;
  std::string v;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) {
      command.assign(argv + i + 1, argv + argc);
      break;
    } else if (value(a, "--compositor-version", v)) {
      cfg.compositor_version = uint32_t(std::stoul(v));
    } else if (value(a, "--xdg-version", v)) {
      cfg.xdg_wm_base_version = uint32_t(std::stoul(v));
    } else if (std::strcmp(a, "--no-subcompositor") == 0) {
      cfg.subcompositor = false;
    } else if (std::strcmp(a, "--no-viewporter") == 0) {
      cfg.viewporter = false;
    } else if (std::strcmp(a, "--no-shm") == 0) {
      cfg.shm = false;
    } else if (std::strcmp(a, "--no-auto-configure") == 0) {
      cfg.auto_configure = false;
    } else if (value(a, "--shm-formats", v)) {
      cfg.shm_formats.clear();
      for (size_t p = 0; p < v.size();) {
        size_t q = v.find(',', p);
        cfg.shm_formats.push_back(uint32_t(std::stoul(v.substr(p, q - p))));
        p = q == std::string::npos ? v.size() : q + 1;
      }
    } else if (value(a, "--outputs", v)) {
      for (int n = std::stoi(v), k = 1; k <= n; ++k) {
        testcomp::OutputConfig o;
        o.name = "TEST-" + std::to_string(k);
        cfg.outputs.push_back(o);
      }
    } else if (value(a, "--pacing", v) && (v == "steady" || v == "none")) {
      cfg.pacing = v == "steady" ? testcomp::Pacing::Steady : testcomp::Pacing::None;
    } else if (value(a, "--release", v) && (v == "newer" || v == "immediate" || v == "hold")) {
      cfg.release = v == "newer"       ? testcomp::Release::OnNewerCommit
                    : v == "immediate" ? testcomp::Release::Immediate
                                       : testcomp::Release::Hold;
    } else if (a[0] == '/' && cfg.socket_path.empty()) {
      cfg.socket_path = a;
    } else {
      usage();
      return 2;
    }
  }

  // Blocked before the compositor's thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testcomp::Compositor comp(cfg);
  std::printf("socket %s\n", comp.socket_path().c_str());
  std::fflush(stdout);
  comp.on_event([](const testcomp::Event& e) {
    std::printf("%s\n", testcomp::to_string(e).c_str());
    std::fflush(stdout);
  });

  if (command.empty()) {
    int sig = 0;
    do sigwait(&stop, &sig);
    while (sig == SIGCHLD);
    return 0;
  }
  testcomp::Child child = comp.spawn(command);
  for (;;) {
    int sig = 0;
    sigwait(&stop, &sig);  // SIGCHLD when the client ends
    if (sig != SIGCHLD) child.signal(sig);
    if (child.wait_exit(std::chrono::milliseconds(sig == SIGCHLD ? 1000 : 0))) break;
  }
  std::fputs(child.out().c_str(), stderr);
  std::fputs(child.err().c_str(), stderr);
  return child.term_signal() ? 128 + child.term_signal() : child.exit_status();
}
