#pragma once

// The viewer's xdg-shell toplevel, one per process, allocated zero-filled.

#include <stdint.h>

#include <atomic>

#include <wayland-client.h>

struct display;

// Written on the main thread by configure handling, read by the bus sync
// handler on GStreamer's threads: each value is read and written whole.
struct geometry {
  std::atomic<int32_t> x, y, width, height;
};

struct window {
  struct display *display;
  struct geometry geometry;
  struct {
    int32_t width, height;
  } window_size;
  struct wl_surface *surface;
  struct xdg_surface *xdg_surface;
  struct xdg_toplevel *xdg_toplevel;
  bool wait_for_configure;
  int32_t fullscreen;
  int32_t maximized;
  struct wl_list buffer_list;  // buffer::link, newest first
  struct wl_callback *callback;
  bool needs_buffer_update;
  bool redraw_on_release;  // a frame found every slot busy: draw when one comes back
  bool failed;             // a frame could not be drawn: the program ends with 255
};

struct window *create_window(struct display *display, int width, int height, const char *app_id);
void destroy_window(struct window *window);
