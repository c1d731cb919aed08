#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `done` until it holds or `timeout` passes; for conditions no event reports.
inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}
