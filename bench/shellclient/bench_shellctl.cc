// shellctl as a whole process, from exec to exit, making one SetAppFloat call
// against an in-process fake server: the installed shellctl (gRPC linked in),
// the same program linked against the shared gRPC libraries, and a grpcio
// client in Python making the same call. Runs are interleaved in rounds so
// that drift hits every peer alike; prints medians and ratios.
//
//   bench_shellctl [ROUNDS]

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_shell_server.h"

extern char **environ;

namespace {

struct Peer {
  const char *name;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

// Wall time of one run in milliseconds, or a negative value if it failed.
double run_once(const std::vector<std::string> &args, char **env) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 31;
  if (rounds < 1) {
    fprintf(stderr, "usage: bench_shellctl [ROUNDS]\n");
    return 2;
  }
  fakeshell::FakeShellServer server("127.0.0.1:0");
  if (!server.Start()) {
    fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  server.SetRecordLimit(0);
  const std::string target = server.address();

  // The Python peer finds the generated messages through PYTHONPATH.
  std::vector<std::string> env_text = {std::string("PYTHONPATH=") + PYTHON_MODULES};
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("PYTHONPATH=", 0) != 0) env_text.push_back(*e);
  std::vector<char *> env;
  for (std::string &e : env_text) env.push_back(&e[0]);
  env.push_back(nullptr);

  std::vector<Peer> peers = {
      {"shellctl", {SHELLCTL, "--target", target, "float", "lensframe", "30", "400"}, {}},
      {"shellctl, shared gRPC", {SHELLCTL_SHARED, "--target", target, "float", "lensframe", "30", "400"}, {}},
      {"python3 grpcio", {PYTHON3, FLOAT_CLIENT, target}, {}},
  };
  // One unmeasured run each fills the page cache.
  for (Peer &p : peers)
    if (run_once(p.argv, env.data()) < 0) {
      fprintf(stderr, "bench_shellctl: %s failed\n", p.name);
      return 1;
    }
  for (int round = 0; round < rounds; ++round) {
    for (Peer &p : peers) {
      double ms = run_once(p.argv, env.data());
      if (ms < 0) {
        fprintf(stderr, "bench_shellctl: %s failed in round %d\n", p.name, round + 1);
        return 1;
      }
      p.ms.push_back(ms);
    }
  }
  printf("SetAppFloat as a whole process, exec to exit, median of %d rounds:\n", rounds);
  for (const Peer &p : peers) printf("  %-24s %7.1f ms\n", p.name, median(p.ms));
  double own = median(peers[0].ms);
  printf("ratio shellctl / shellctl with shared gRPC: %.2f\n", own / median(peers[1].ms));
  printf("ratio shellctl / python3 grpcio:            %.2f\n", own / median(peers[2].ms));
  return 0;
}
