#pragma once

// Records shared by the camera viewer's parts, allocated zero-filled: one
// display and one window per process, each with a create/destroy pair; the
// window's buffer slots and the display's outputs, as many as there are.

#include <signal.h>
#include <stdint.h>

#include <atomic>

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

struct buffer {
  struct wl_buffer *wl_buffer;
  void *shm_data;
  int32_t busy;
  int32_t width;
  int32_t height;
  uint64_t size;
  struct wl_list link;  // window::buffer_list
  struct window *window;
};

// Cleared by SIGINT and by the toplevel's close event; never set back. The
// interrupt handler may run on any of the process's threads (GStreamer's
// among them): an atomic, lock-free and so signal-safe.
extern std::atomic<int> running;
static_assert(std::atomic<int>::is_always_lock_free, "running must be usable from a signal handler");

// Connects and binds the globals. Null after one line on standard error, or
// after nothing when `running` was cleared while the compositor kept us
// waiting (interrupt_fd, if not -1, wakes that wait). A compositor that does
// not answer within 10 s counts as failed.
struct display *create_display(int interrupt_fd = -1);
void destroy_display(struct display *display);

struct window *create_window(struct display *display, int width, int height, const char *app_id);
void destroy_window(struct window *window);

int open_shm_file(uint64_t size);
void add_buffer_slots(struct window *window);
void redraw(void *data, struct wl_callback *callback, uint32_t time);
void destroy_buffer_slot(struct buffer *buffer);
