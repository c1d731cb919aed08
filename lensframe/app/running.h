#pragma once

#include <atomic>

// Cleared by SIGINT and by the toplevel's close event; never set back. The
// interrupt handler may run on any of the process's threads (GStreamer's
// among them): an atomic, lock-free and so signal-safe.
extern std::atomic<int> running;
static_assert(std::atomic<int>::is_always_lock_free, "running must be usable from a signal handler");
