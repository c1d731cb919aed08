// The viewer's one toplevel: creation, configure handling, close.

#include <stdio.h>
#include <stdlib.h>

#include "window.h"

#include "buffer.h"
#include "display.h"
#include "running.h"
#include "xdg-shell-client-protocol.h"

static void on_xdg_surface_configure(void *data, struct xdg_surface *xdg_surface, uint32_t serial) {
  struct window *window = static_cast<struct window *>(data);
  xdg_surface_ack_configure(xdg_surface, serial);
  if (window->wait_for_configure) {
    redraw(window, nullptr, 0);
    window->wait_for_configure = false;
    return;
  }
  /* Every configure is answered at once with a frame of its size. Left to
   * the next frame callback, the ack would go out with a frame of the size
   * before it; sway takes whatever size a floating window commits as the
   * window's own, so a stale frame that lands after a float and resize undoes
   * the resize. The frame drawn here starts the chain again, so the callback
   * still pending is dropped: one frame callback at a time, as always. A frame
   * skipped because every buffer was held is drawn here too. */
  if (window->callback) {
    wl_callback_destroy(window->callback);
    window->callback = nullptr;
  }
  window->redraw_on_release = false;
  redraw(window, nullptr, 0);
}

static const struct xdg_surface_listener xdg_surface_listener = {
    .configure = on_xdg_surface_configure,
};

// Records states and size only; the xdg_surface configure that follows completes the change.
// geometry is the current size, window_size the last normal one. A normal window of 800x600 that
// is maximized to 1920x1080 changes geometry alone, and a later normal configure of 0x0 brings
// 800x600 back.
static void on_toplevel_configure(void *data, struct xdg_toplevel *toplevel, int32_t width,
                                  int32_t height, struct wl_array *states) {
  (void)toplevel;
  struct window *window = static_cast<struct window *>(data);
  // Each configure carries the full set of states, so a state missing from the array has ended:
  // both flags start from zero.
  window->fullscreen = 0;
  window->maximized = 0;
  const uint32_t *state = static_cast<const uint32_t *>(states->data);
  // The array's size is in bytes: 8 bytes hold two states.
  for (size_t i = 0; i < states->size / sizeof *state; i++) {
    if (state[i] == XDG_TOPLEVEL_STATE_MAXIMIZED) window->maximized = 1;
    if (state[i] == XDG_TOPLEVEL_STATE_FULLSCREEN) window->fullscreen = 1;
  }
  bool normal = !window->fullscreen && !window->maximized;
  // A zero size leaves the choice to the client. A normal window then returns to window_size,
  // while a maximized or fullscreen one keeps its present geometry.
  if (width > 0 && height > 0) {
    if (normal) {
      window->window_size.width = width;
      window->window_size.height = height;
    }
    window->geometry.width = width;
    window->geometry.height = height;
  } else if (normal) {
    window->geometry.width = window->window_size.width;
    window->geometry.height = window->window_size.height;
  }
  window->needs_buffer_update = true;
}

static void on_toplevel_close(void *data, struct xdg_toplevel *toplevel) {
  (void)data, (void)toplevel;
  // Only lowers the flag; the window is not destroyed in the middle of its own event.
  running = 0;
}

// Sent from versions 4 and 5 on; never at the version we bind.
static void on_toplevel_configure_bounds(void *data, struct xdg_toplevel *toplevel, int32_t width,
                                         int32_t height) {
  (void)data, (void)toplevel, (void)width, (void)height;
}

static void on_toplevel_wm_capabilities(void *data, struct xdg_toplevel *toplevel,
                                        struct wl_array *capabilities) {
  (void)data, (void)toplevel, (void)capabilities;
}

// libwayland aborts the program when an event arrives whose handler is null, so the events of no
// interest get empty functions.
static const struct xdg_toplevel_listener xdg_toplevel_listener = {
    .configure = on_toplevel_configure,
    .close = on_toplevel_close,
    .configure_bounds = on_toplevel_configure_bounds,
    .wm_capabilities = on_toplevel_wm_capabilities,
};

// Null when a global is missing, memory runs out or a Wayland object cannot be made. The window
// keeps the display pointer but does not own it.
struct window *create_window(struct display *display, int width, int height, const char *app_id) {
  if (!display->compositor) {
    fprintf(stderr, "No wl_compositor global\n");
    return nullptr;
  }
  if (!display->wm_base) {
    fprintf(stderr, "No xdg_wm_base global\n");
    return nullptr;
  }
  // Zeroed, so that destroy_window can take a half-made window: what was not created yet is null
  // and is skipped.
  struct window *window = static_cast<struct window *>(calloc(1, sizeof *window));
  if (!window) return nullptr;

  // Must come before the failure exit below, because destroy_window walks this list and a zeroed
  // head cannot be walked.
  wl_list_init(&window->buffer_list);
  window->display = display;
  window->geometry.width = width;
  window->geometry.height = height;
  window->window_size.width = width;
  window->window_size.height = height;
  window->callback = nullptr;

  window->surface = wl_compositor_create_surface(display->compositor);
  if (window->surface)
    window->xdg_surface = xdg_wm_base_get_xdg_surface(display->wm_base, window->surface);
  if (window->xdg_surface) window->xdg_toplevel = xdg_surface_get_toplevel(window->xdg_surface);
  // Each object above is made only if the one before it was, so this one test covers a failure of
  // all three.
  if (!window->xdg_toplevel) {
    destroy_window(window);
    return nullptr;
  }
  // The listeners are attached before the commit that asks for the first configure, so that event
  // finds its handlers.
  xdg_surface_add_listener(window->xdg_surface, &xdg_surface_listener, window);
  xdg_toplevel_add_listener(window->xdg_toplevel, &xdg_toplevel_listener, window);
  xdg_toplevel_set_app_id(window->xdg_toplevel, app_id);

  // A commit without a buffer asks for the first configure.
  wl_surface_commit(window->surface);
  window->wait_for_configure = true;
  add_buffer_slots(window);
  return window;
}

// Accepts null. The order matters: xdg-shell wants the toplevel destroyed before its xdg_surface,
// and that before the wl_surface.
void destroy_window(struct window *window) {
  if (!window) return;
  if (window->callback) wl_callback_destroy(window->callback);
  struct buffer *buffer, *tmp;
  wl_list_for_each_safe(buffer, tmp, &window->buffer_list, link) destroy_buffer_slot(buffer);
  if (window->xdg_toplevel) xdg_toplevel_destroy(window->xdg_toplevel);
  if (window->xdg_surface) xdg_surface_destroy(window->xdg_surface);
  if (window->surface) wl_surface_destroy(window->surface);
  free(window);
}
