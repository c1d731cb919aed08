/*
 * Stateless helpers that read a steady clock, sort for a median, sleep between polls and scan
 * /proc text.
 */
#include "bench_util.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Four values give index 2, the third smallest.
  return v[v.size() / 2];
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    // Checked only after done() fails, so even a zero limit polls once.
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  // Also reached for a zombie, whose status has no VmRSS line.
  return -1;
}

}  // namespace bench
