#pragma once

// The viewer's one event loop, on the main thread.

#include <stdarg.h>

struct display;
struct bus_context;

// Waits on the Wayland connection, the interrupt pipe, libwayland's log and
// the pipeline's wake-ups, and does whatever each brings, until `running` is
// cleared. Returns 0, or -1 once the connection has failed (the cause is
// printed).
int run_loop(struct display *display, struct bus_context *context, int interrupt_fd);

// Makes libwayland's log a wake-up of the loop, once per process: main does
// it before any pipeline thread can use the connection, run_loop in case
// nobody has.
void watch_wayland_log(void);
// libwayland's log handler from then on, on whichever thread
// logs: the line is printed as libwayland would, and it wakes the loop to
// look for a failed connection (loop.cc says why that is enough).
void on_wayland_log(const char *format, va_list args);
