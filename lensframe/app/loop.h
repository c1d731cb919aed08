#pragma once

// The viewer's one event loop, on the main thread.

struct display;
struct bus_context;

// Waits on the Wayland connection, the interrupt pipe and the pipeline's
// wake-ups, and does whatever each brings, until `running` is cleared.
// Returns 0, or -1 once the connection has failed (the cause is printed).
int run_loop(struct display *display, struct bus_context *context, int interrupt_fd);
