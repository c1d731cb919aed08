// The connection to the compositor and the globals the viewer binds.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "display.h"
#include "running.h"
#include "xdg-shell-client-protocol.h"

static void on_wm_base_ping(void *data, struct xdg_wm_base *wm_base, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(wm_base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {
    .ping = on_wm_base_ping,
};

static void on_shm_format(void *data, struct wl_shm *shm, uint32_t format) {
  (void)shm;
  struct display *display = static_cast<struct display *>(data);
  if (format == WL_SHM_FORMAT_XRGB8888) display->has_xrgb = 1;
  if (display->n_shm_formats < int(sizeof display->shm_formats / sizeof display->shm_formats[0]))
    display->shm_formats[display->n_shm_formats++] = format;
}

static const struct wl_shm_listener shm_listener = {
    .format = on_shm_format,
};

static void on_output_geometry(void *data, struct wl_output *output, int32_t x, int32_t y,
                               int32_t physical_width, int32_t physical_height, int32_t subpixel,
                               const char *make, const char *model, int32_t transform) {
  (void)data, (void)output, (void)x, (void)y, (void)physical_width, (void)physical_height;
  (void)subpixel, (void)make, (void)model, (void)transform;
}

static void on_output_mode(void *data, struct wl_output *output, uint32_t flags, int32_t width,
                           int32_t height, int32_t refresh) {
  (void)refresh;
  struct display *display = static_cast<struct display *>(data);
  // Outputs replaced by a later announcement stay bound but are not reported.
  if (output != display->output || !(flags & WL_OUTPUT_MODE_CURRENT)) return;
  printf("Found output with width %d and height %d\n", width, height);
}

static void on_output_done(void *data, struct wl_output *output) { (void)data, (void)output; }

static void on_output_scale(void *data, struct wl_output *output, int32_t factor) {
  (void)data, (void)output, (void)factor;
}

// Sent from version 4 on; never at the version we bind.
static void on_output_name(void *data, struct wl_output *output, const char *name) {
  (void)data, (void)output, (void)name;
}

static void on_output_description(void *data, struct wl_output *output, const char *description) {
  (void)data, (void)output, (void)description;
}

static const struct wl_output_listener output_listener = {
    .geometry = on_output_geometry,
    .mode = on_output_mode,
    .done = on_output_done,
    .scale = on_output_scale,
    .name = on_output_name,
    .description = on_output_description,
};

static void on_registry_global(void *data, struct wl_registry *registry, uint32_t name,
                               const char *interface, uint32_t version) {
  (void)version;  // everything is bound at version 1
  struct display *display = static_cast<struct display *>(data);
  if (strcmp(interface, "wl_compositor") == 0) {
    display->compositor = static_cast<struct wl_compositor *>(
        wl_registry_bind(registry, name, &wl_compositor_interface, 1));
  } else if (strcmp(interface, "xdg_wm_base") == 0) {
    display->wm_base =
        static_cast<struct xdg_wm_base *>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(display->wm_base, &wm_base_listener, display);
  } else if (strcmp(interface, "wl_shm") == 0) {
    display->shm = static_cast<struct wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    wl_shm_add_listener(display->shm, &shm_listener, display);
  } else if (strcmp(interface, "wl_output") == 0) {
    struct output_global *known = static_cast<struct output_global *>(calloc(1, sizeof *known));
    if (!known) return;  // not reported, as if never announced
    known->name = name;
    known->output = static_cast<struct wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    wl_output_add_listener(known->output, &output_listener, display);
    wl_list_insert(&display->output_list, &known->link);
    display->output = known->output;
  }
}

static void on_registry_global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)registry;
  struct display *display = static_cast<struct display *>(data);
  struct output_global *known, *tmp;
  wl_list_for_each_safe(known, tmp, &display->output_list, link) {
    if (known->name != name) continue;
    // Version 1 has no release request: the proxy goes on our side only.
    wl_output_destroy(known->output);
    wl_list_remove(&known->link);
    free(known);
    // The newest output left is the one reported from now on.
    display->output = nullptr;
    wl_list_for_each(known, &display->output_list, link) {
      display->output = known->output;
      break;
    }
    return;
  }
}

static const struct wl_registry_listener registry_listener = {
    .global = on_registry_global,
    .global_remove = on_registry_global_remove,
};

/* A live compositor answers a roundtrip from its event loop in milliseconds,
 * also when it is busy drawing. One that says nothing for this long is hung,
 * or the socket belongs to a program that speaks no Wayland at all. */
constexpr std::chrono::seconds kAnswerTimeout{10};

enum class answer { given, interrupted, silent, lost };

static void on_sync_done(void *data, struct wl_callback *callback, uint32_t serial) {
  (void)serial;
  *static_cast<bool *>(data) = true;
  wl_callback_destroy(callback);
}

static const struct wl_callback_listener sync_listener = {
    .done = on_sync_done,
};

/* wl_display_roundtrip, except that it also ends on an interrupt (which
 * libwayland would sleep through) and after kAnswerTimeout. Nobody else
 * reads the connection yet, but prepare/read keeps that safe regardless. */
static answer roundtrip(struct wl_display *wl_display, int interrupt_fd) {
  bool done = false;
  struct wl_callback *callback = wl_display_sync(wl_display);
  if (!callback) return answer::lost;
  wl_callback_add_listener(callback, &sync_listener, &done);
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;

  answer result = answer::given;
  while (!done) {
    if (!running) {
      result = answer::interrupted;
      break;
    }
    if (wl_display_prepare_read(wl_display) != 0) {
      if (wl_display_dispatch_pending(wl_display) < 0) {
        result = answer::lost;
        break;
      }
      continue;
    }
    struct pollfd fds[2] = {{wl_display_get_fd(wl_display), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    // A compositor that reads nothing fills the socket: wait until it takes more.
    if (wl_display_flush(wl_display) < 0 && errno == EAGAIN) fds[0].events |= POLLOUT;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = left.count() > 0 ? poll(fds, 2, int(left.count())) : 0;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      if (wl_display_read_events(wl_display) < 0) {
        result = answer::lost;
        break;
      }
    } else {
      wl_display_cancel_read(wl_display);
    }
    if (ready == 0) {
      result = answer::silent;
      break;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      result = answer::interrupted;
      break;
    }
    if (wl_display_dispatch_pending(wl_display) < 0) {
      result = answer::lost;
      break;
    }
  }
  if (!done) wl_callback_destroy(callback);
  return result;
}

void report_lost_connection(struct wl_display *wl_display) {
  int error = wl_display_get_error(wl_display);
  fprintf(stderr, "Lost the connection to the compositor: %s\n", strerror(error ? error : errno));
}

// True once the compositor has answered; otherwise false after a line for
// everything but an interrupt.
static bool wait_for_answer(struct wl_display *wl_display, int interrupt_fd) {
  switch (roundtrip(wl_display, interrupt_fd)) {
    case answer::given:
      return true;
    case answer::interrupted:
      return false;
    case answer::silent:
      fprintf(stderr, "The compositor did not answer within %lld s\n", static_cast<long long>(kAnswerTimeout.count()));
      return false;
    case answer::lost:
      report_lost_connection(wl_display);
      return false;
  }
  return false;
}

/* The first roundtrip brings the globals and sends our binds; only the
 * second one brings what the compositor answers to those binds (the shm
 * formats, the output modes). Checking the formats needs both. True when
 * everything the viewer needs is there; false after a line saying what is
 * not, or after nothing when interrupted. */
static bool bind_globals(struct display *display, int interrupt_fd) {
  display->registry = wl_display_get_registry(display->wl_display);
  wl_registry_add_listener(display->registry, &registry_listener, display);
  if (!wait_for_answer(display->wl_display, interrupt_fd)) return false;
  if (!display->shm) {
    fprintf(stderr, "No wl_shm global\n");
    return false;
  }
  if (!wait_for_answer(display->wl_display, interrupt_fd)) return false;
  if (!display->has_xrgb) {
    fprintf(stderr, "WL_SHM_FORMAT_XRGB32 not available\n");
    return false;
  }
  return true;
}

struct display *create_display(int interrupt_fd) {
  struct display *display = static_cast<struct display *>(calloc(1, sizeof *display));
  if (!display) {
    fprintf(stderr, "out of memory\n");
    exit(1);
  }
  wl_list_init(&display->output_list);

  display->wl_display = wl_display_connect(nullptr);
  if (!display->wl_display) {
    fprintf(stderr, "Failed to connect to the Wayland display: %s\n", strerror(errno));
  } else if (bind_globals(display, interrupt_fd)) {
    return display;
  }
  destroy_display(display);
  return nullptr;
}

void destroy_display(struct display *display) {
  if (!display) return;
  if (display->shm) wl_shm_destroy(display->shm);
  if (display->wm_base) xdg_wm_base_destroy(display->wm_base);
  if (display->compositor) wl_compositor_destroy(display->compositor);
  // Client side only: the disconnect would not free the proxies.
  struct output_global *known, *tmp;
  if (display->output_list.next) {
    wl_list_for_each_safe(known, tmp, &display->output_list, link) {
      wl_output_destroy(known->output);
      wl_list_remove(&known->link);
      free(known);
    }
  }
  if (display->registry) wl_registry_destroy(display->registry);
  if (display->wl_display) {
    wl_display_flush(display->wl_display);
    wl_display_disconnect(display->wl_display);
  }
  free(display);
}
