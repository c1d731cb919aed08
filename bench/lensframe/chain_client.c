/* The frame chain and nothing else: an xdg-shell toplevel that answers every
 * frame callback by attaching an untouched black shm buffer over the whole
 * surface, as lensframe keeps its background. One thread, no GStreamer; the
 * peer that scripts/bench-lensframe measures the viewer's chain against.
 *
 *   chain_client [APP_ID [WIDTH HEIGHT]]   (default "chain-client", 640x720)
 *
 * Takes the size of a toplevel configure that carries one. Ends on SIGINT or
 * SIGTERM and then prints "frames N". */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

/* Keeps a surface redrawing by alternating two buffers, and counts the commits. The first
   configure starts the cycle: draw_frame commits a free slot and asks for a frame callback, which
   calls draw_frame again. If both slots are still held, no callback is requested, and the next
   buffer release restarts the cycle instead. The configure handlers, the release handler and
   draw_frame share this struct and run from the event dispatch in main. Signals, a close request
   or a failed buffer clear the running flag, which ends main's loop. */
struct chain {
  struct wl_compositor *compositor;
  struct wl_shm *shm;
  struct xdg_wm_base *wm_base;
  struct wl_surface *surface;
  int32_t width, height;  /* the size asked for by the last configure */
  bool configured;
  bool draw_on_release;  /* a frame found both buffers held */
  unsigned long frames;
  struct slot {
    /* The release listener is handed only the slot, so this is its way back to the chain. */
    struct chain *chain;
    struct wl_buffer *wl_buffer;
    int32_t width, height;
    /* Set at commit and cleared by the compositor's release. While it is set, draw_frame neither
       attaches nor destroys the buffer. */
    bool busy;
  } slots[2];
};

static volatile sig_atomic_t running = 1;

static void on_signal(int sig) {
  (void)sig;
  running = 0;
}

void draw_frame(void *data, struct wl_callback *callback, uint32_t time);

/* The slot must be marked free before draw_frame runs, or the search there would find both held
   again. The flag is cleared first too, so one stalled frame leads to one redraw. */
static void on_buffer_release(void *data, struct wl_buffer *wl_buffer) {
  (void)wl_buffer;
  struct slot *slot = data;
  struct chain *chain = slot->chain;
  slot->busy = false;
  if (chain->draw_on_release) {
    chain->draw_on_release = false;
    draw_frame(chain, NULL, 0);
  }
}

static const struct wl_buffer_listener buffer_listener = {.release = on_buffer_release};

/* A memfd reads as zeros: black in XRGB8888, and never written. */
static bool create_buffer(struct chain *chain, struct slot *slot) {
  /* The cast makes the product 64-bit, so it cannot wrap before the comparison. 32768x16384 needs
     2147483648 bytes, one more than INT32_MAX, and is refused. The limit in main covers only the
     arguments; a configure can bring other sizes. */
  if ((int64_t)chain->width * chain->height * 4 > INT32_MAX) {
    fprintf(stderr, "chain_client: %dx%d is too large for one shm buffer\n", chain->width, chain->height);
    return false;
  }
  /* Relies on the check above to fit in 32 bits. For 640x720 the stride is 2560 and the size
     1843200 bytes. */
  int32_t stride = chain->width * 4, size = stride * chain->height;
  int fd = memfd_create("chain-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) < 0) {
    fprintf(stderr, "chain_client: buffer file: %s\n", strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  struct wl_shm_pool *pool = wl_shm_create_pool(chain->shm, fd, size);
  slot->wl_buffer =
      wl_shm_pool_create_buffer(pool, 0, chain->width, chain->height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_buffer_add_listener(slot->wl_buffer, &buffer_listener, slot);
  /* The buffer keeps the pool's memory alive and libwayland duplicates the descriptor when it
     queues the request, so both can go now. */
  wl_shm_pool_destroy(pool);
  close(fd);
  slot->width = chain->width;
  slot->height = chain->height;
  return true;
}

/* A tentative definition, completed below: draw_frame needs the listener's address, and the
   listener needs draw_frame. */
static const struct wl_callback_listener frame_listener;

/* Not static: scripts/bench-lensframe counts its calls with a uprobe. */
void draw_frame(void *data, struct wl_callback *callback, uint32_t time) {
  (void)time;
  struct chain *chain = data;
  /* A callback fires once and must then be destroyed. It is NULL when a configure or a release
     starts the frame directly. */
  if (callback) wl_callback_destroy(callback);
  struct slot *slot = NULL;
  for (int i = 0; i < 2 && !slot; i++)
    if (!chain->slots[i].busy) slot = &chain->slots[i];
  if (!slot) {
    /* As the viewer does: the frame waits for the compositor's next release. */
    chain->draw_on_release = true;
    return;
  }
  /* Buffers are resized lazily. After a change from 640x720 to 800x600, each slot is rebuilt when
     it is next picked, so a buffer the compositor still holds keeps its old size until then. */
  if (slot->wl_buffer && (slot->width != chain->width || slot->height != chain->height)) {
    wl_buffer_destroy(slot->wl_buffer);
    slot->wl_buffer = NULL;
  }
  if (!slot->wl_buffer && !create_buffer(chain, slot)) {
    running = 0;
    return;
  }
  wl_surface_attach(chain->surface, slot->wl_buffer, 0, 0);
  wl_surface_damage(chain->surface, 0, 0, chain->width, chain->height);
  /* The frame request is part of the state that the commit applies, so it has to come before it. */
  struct wl_callback *next = wl_surface_frame(chain->surface);
  wl_callback_add_listener(next, &frame_listener, chain);
  wl_surface_commit(chain->surface);
  slot->busy = true;
  /* Counts commits, not calls: a call that found both slots held returned earlier. */
  chain->frames++;
}

static const struct wl_callback_listener frame_listener = {.done = draw_frame};

static void on_wm_base_ping(void *data, struct xdg_wm_base *wm_base, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(wm_base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {.ping = on_wm_base_ping};

/* No buffer may be attached before the first configure is acknowledged, so drawing starts here.
   Later configures draw nothing themselves; the running cycle picks up the new size at its next
   frame. */
static void on_xdg_surface_configure(void *data, struct xdg_surface *xdg_surface, uint32_t serial) {
  struct chain *chain = data;
  xdg_surface_ack_configure(xdg_surface, serial);
  if (!chain->configured) {
    chain->configured = true;
    draw_frame(chain, NULL, 0);
  }
}

static const struct xdg_surface_listener xdg_surface_listener = {.configure = on_xdg_surface_configure};

static void on_toplevel_configure(void *data, struct xdg_toplevel *toplevel, int32_t width, int32_t height,
                                  struct wl_array *states) {
  (void)toplevel, (void)states;
  struct chain *chain = data;
  /* A zero leaves the choice to the client, so 0x0 keeps the current size. This event precedes the
     xdg_surface configure that completes it, so the first frame already has the new size. */
  if (width > 0 && height > 0) chain->width = width, chain->height = height;
}

static void on_toplevel_close(void *data, struct xdg_toplevel *toplevel) {
  (void)data, (void)toplevel;
  running = 0;
}

static const struct xdg_toplevel_listener toplevel_listener = {
    .configure = on_toplevel_configure,
    .close = on_toplevel_close,
};

/* Binding version 1 limits the compositor to version 1 events, and the listeners here have
   handlers for just those. */
static void on_registry_global(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                               uint32_t version) {
  (void)version;
  struct chain *chain = data;
  if (strcmp(interface, wl_compositor_interface.name) == 0)
    chain->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 1);
  else if (strcmp(interface, wl_shm_interface.name) == 0)
    chain->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
    chain->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
}

static void on_registry_global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {
    .global = on_registry_global,
    .global_remove = on_registry_global_remove,
};

int main(int argc, char **argv) {
  /* The members not named start as zero, so both slots begin free and without a buffer. */
  struct chain chain = {.width = 640, .height = 720};
  chain.slots[0].chain = chain.slots[1].chain = &chain;
  const char *app_id = argc > 1 ? argv[1] : "chain-client";
  if (argc > 3) chain.width = atoi(argv[2]), chain.height = atoi(argv[3]);
  /* A width without a height is refused. Text that is not a number becomes 0 in atoi and fails the
     range check. */
  if (argc == 3 || argc > 4 || chain.width <= 0 || chain.height <= 0 || chain.width > 8192 ||
      chain.height > 8192) {
    fprintf(stderr, "usage: chain_client [APP_ID [WIDTH HEIGHT]]\n");
    return 2;
  }

  struct sigaction action = {.sa_handler = on_signal};
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "chain_client: no compositor: %s\n", strerror(errno));
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &chain);
  /* The globals are announced during this round trip, so the pointers can be checked right after
     it. */
  wl_display_roundtrip(display);
  if (!chain.compositor || !chain.shm || !chain.wm_base) {
    fprintf(stderr, "chain_client: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(chain.wm_base, &wm_base_listener, &chain);

  chain.surface = wl_compositor_create_surface(chain.compositor);
  struct xdg_surface *xdg_surface = xdg_wm_base_get_xdg_surface(chain.wm_base, chain.surface);
  xdg_surface_add_listener(xdg_surface, &xdg_surface_listener, &chain);
  struct xdg_toplevel *toplevel = xdg_surface_get_toplevel(xdg_surface);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, &chain);
  xdg_toplevel_set_app_id(toplevel, app_id);
  /* This commit has no buffer; it asks the compositor for the first configure. */
  wl_surface_commit(chain.surface);

  /* wl_display_dispatch retries an interrupted poll; this loop sees the signal. */
  struct pollfd fd = {.fd = wl_display_get_fd(display), .events = POLLIN};
  /* Reading can be prepared only when the queue is empty, hence the inner loop. Requests made by
     handlers are flushed on the next pass, before poll blocks. */
  while (running) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    if (poll(&fd, 1, -1) > 0) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      /* Each successful prepare must be matched by a read or a cancel, also when a signal
         interrupts poll. */
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) break;
  }
  /* Still set only if a break on a connection error left the loop. */
  if (running) {
    fprintf(stderr, "chain_client: connection lost: %s\n", strerror(errno));
    return 1;
  }

  printf("frames %lu\n", chain.frames);
  for (int i = 0; i < 2; i++)
    if (chain.slots[i].wl_buffer) wl_buffer_destroy(chain.slots[i].wl_buffer);
  /* Role objects go before the surface they belong to, and the wm_base after its xdg_surface; the
     protocol requires this order. */
  xdg_toplevel_destroy(toplevel);
  xdg_surface_destroy(xdg_surface);
  wl_surface_destroy(chain.surface);
  xdg_wm_base_destroy(chain.wm_base);
  wl_shm_destroy(chain.shm);
  wl_compositor_destroy(chain.compositor);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
