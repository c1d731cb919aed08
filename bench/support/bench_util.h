// What every benchmark that drives processes measures them with: elapsed
// time, medians, polling with a limit, and a process's resident memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);

// The upper middle of an even count; 0 for none.
double median(std::vector<double> v);

// Polls until done() or the deadline.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit);

// VmRSS of pid, or -1 once it is gone.
long rss_kib(pid_t pid);

}  // namespace bench
