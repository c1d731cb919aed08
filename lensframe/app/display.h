#pragma once

// The connection to the compositor and the globals the viewer binds, one
// record per process, allocated zero-filled.

#include <stdint.h>

#include <wayland-client.h>

struct display {
  struct wl_display *wl_display;
  struct wl_registry *registry;
  struct wl_compositor *compositor;
  struct wl_output *output;  // the last one announced that is still there
  struct wl_shm *shm;
  struct xdg_wm_base *wm_base;
  int32_t has_xrgb;
  uint32_t shm_formats[64];  // what wl_shm announced, for the video's formats
  int n_shm_formats;
  struct wl_list output_list;  // output_global::link, newest first
};

// A bound wl_output and the global name it came from, so that it can go
// when the compositor removes it.
struct output_global {
  uint32_t name;
  struct wl_output *output;
  struct wl_list link;  // display::output_list
};

// Connects and binds the globals. Null after one line on standard error, or
// after nothing when `running` was cleared while the compositor kept us
// waiting (interrupt_fd, if not -1, wakes that wait). A compositor that does
// not answer within 10 s counts as failed.
struct display *create_display(int interrupt_fd = -1);
void destroy_display(struct display *display);

// The one line for a connection that failed other than by a protocol error:
// the display's error, else errno.
void report_lost_connection(struct wl_display *wl_display);
