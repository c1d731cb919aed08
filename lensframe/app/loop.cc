#include "loop.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "lensframe.h"
#include "pipeline.h"

namespace {

/* The sink's thread reads the same connection. When it is the one to read
 * the compositor's last words (a protocol error), nothing is left on the
 * socket to wake us, and the compositor closes it only once we write again.
 * So we look at the connection's state at least this often. */
constexpr int kErrorCheckMs = 250;

int timeout_ms(const struct bus_context *context) {
  gint64 deadline = pipeline_deadline(context);
  if (deadline < 0) return kErrorCheckMs;
  gint64 left = deadline - g_get_monotonic_time();
  return left <= 0 ? 0 : int(std::min<gint64>((left + 999) / 1000, kErrorCheckMs));
}

void drain(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

/* One pass: dispatch what is queued, then sleep until the compositor, an
 * interrupt, the pipeline or a deadline wakes us. The video sink reads the
 * same connection from its own thread; prepare_read/read_events lets both
 * of us read without losing events for either. */
int dispatch_once(struct wl_display *wl_display, struct bus_context *context, int interrupt_fd) {
  while (wl_display_prepare_read(wl_display) != 0)
    if (wl_display_dispatch_pending(wl_display) < 0) return -1;
  // What the sink's thread has read for the connection itself (an error) is
  // dispatched by any dispatch; see it before sleeping.
  if (wl_display_dispatch_pending(wl_display) < 0) {
    wl_display_cancel_read(wl_display);
    return -1;
  }

  struct pollfd fds[4] = {};
  fds[0] = {wl_display_get_fd(wl_display), POLLIN, 0};
  // A connection the compositor has closed is reported by the read below.
  if (wl_display_flush(wl_display) < 0 && errno == EAGAIN) fds[0].events |= POLLOUT;
  fds[1] = {interrupt_fd, POLLIN, 0};
  fds[2] = {context->wake_fd > 0 ? context->wake_fd : -1, POLLIN, 0};
  fds[3].fd = -1;
  if (GstBus *bus = context->bus.load()) {
    GPollFD bus_fd;
    gst_bus_get_pollfd(bus, &bus_fd);
    fds[3] = {bus_fd.fd, POLLIN, 0};
  }

  int ready = poll(fds, 4, timeout_ms(context));
  if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(wl_display) < 0) return -1;
  } else {
    wl_display_cancel_read(wl_display);
  }
  if (ready > 0 && (fds[1].revents & POLLIN)) drain(interrupt_fd);
  return wl_display_dispatch_pending(wl_display);
}

void report_connection_error(struct wl_display *wl_display) {
  int error = wl_display_get_error(wl_display);
  if (error == EPROTO) {
    const struct wl_interface *interface = nullptr;
    uint32_t id = 0;
    uint32_t code = wl_display_get_protocol_error(wl_display, &interface, &id);
    fprintf(stderr, "The compositor ended the connection: protocol error %u on %s@%u\n", code,
            interface ? interface->name : "an unknown object", id);
  } else {
    fprintf(stderr, "Lost the connection to the compositor: %s\n", strerror(error ? error : errno));
  }
}

}  // namespace

int run_loop(struct display *display, struct bus_context *context, int interrupt_fd, int *argc, char ***argv) {
  while (running) {
    if (dispatch_once(display->wl_display, context, interrupt_fd) < 0) {
      report_connection_error(display->wl_display);
      return -1;
    }
    check_pipeline(context);
    restart_pipeline_if_failed(context, argc, argv);
  }
  return 0;
}
