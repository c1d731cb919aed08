#pragma once

// The window's shared-memory buffer slots, as many as the frames in flight
// need, and the frame callback that fills them with black.

#include <stdint.h>

#include <wayland-client.h>

struct window;

struct buffer {
  struct wl_buffer *wl_buffer;
  void *shm_data;
  int32_t busy;
  int32_t retired;  // drawn before the last configure: freed once released
  int32_t width;
  int32_t height;
  uint64_t size;
  struct wl_list link;  // window::buffer_list
  struct window *window;
};

int open_shm_file(uint64_t size);
void add_buffer_slots(struct window *window);
void redraw(void *data, struct wl_callback *callback, uint32_t time);
void destroy_buffer_slot(struct buffer *buffer);
