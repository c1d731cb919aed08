#include "loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "display.h"
#include "running.h"
#include "pipeline.h"

// The loop runs while this is set; SIGINT and the toplevel's close clear it.
// It lives with the loop rather than in main.cc so that the tests that run
// the loop have it too.
std::atomic<int> running{1};

namespace {

// What the loop waits on. Each has a job no other does: the connection,
// libwayland's log, the interrupt handler's pipe, and the pipeline's three
// (pipeline.h).
enum { kWayland, kWaylandLog, kInterrupt, kNews, kDeadline, kMessages, kWaits };

/* The connection has failed once wl_display_get_error says so, and the loop
 * asks after every wake-up. What makes the wake-up: the sink's thread reads
 * and dispatches the same connection, and when it is the one to handle the
 * compositor's last words (a protocol error) or to fail a send, libwayland
 * records the failure for every thread but wakes none, while nothing more
 * comes on the socket (the compositor closes it only once we write again).
 * libwayland logs each such failure first, and the log handler is ours: its
 * line wakes the loop. A failed send is logged and recorded under the
 * display's lock, which wl_display_get_error takes, so the record is there
 * when we ask. A protocol error is logged before that lock is taken, so
 * after the line of one the loop asks again every kAskAgainMs until the
 * record is there; kRecordWait only keeps a libwayland that never recorded
 * it from costing us a wake-up every few milliseconds for good. */
int log_reader = -1;
std::atomic<int> log_writer{-1};  // used by whichever thread logs
std::atomic<bool> protocol_error_logged{false};
constexpr int kAskAgainMs = 5;
constexpr gint64 kRecordWait = G_USEC_PER_SEC;

void drain(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

/* One pass: dispatch what is queued, then sleep until the compositor, an
 * interrupt, libwayland's log or the pipeline wakes us, or `timeout_ms` has
 * passed (-1: no limit). The video sink reads the same connection from its
 * own thread; prepare_read/read_events lets both of us read without losing
 * events for either. Returns -1 once a call on the connection has failed,
 * else what woke us for the pipeline (kPipelineNews, ...). */
int wait_once(struct wl_display *wl_display, struct bus_context *context, int interrupt_fd, int timeout_ms) {
  while (wl_display_prepare_read(wl_display) != 0)
    if (wl_display_dispatch_pending(wl_display) < 0) return -1;
  // What the sink's thread has read for the connection itself (an error)
  // is queued for any dispatch: see it before sleeping.
  if (wl_display_dispatch_pending(wl_display) < 0) {
    wl_display_cancel_read(wl_display);
    return -1;
  }

  struct pollfd fds[kWaits];
  fds[kWayland] = {wl_display_get_fd(wl_display), POLLIN, 0};
  // A connection the compositor has closed is reported by the read below.
  if (wl_display_flush(wl_display) < 0 && errno == EAGAIN) fds[kWayland].events |= POLLOUT;
  fds[kWaylandLog] = {log_reader, POLLIN, 0};
  fds[kInterrupt] = {interrupt_fd, POLLIN, 0};
  fds[kNews] = {context->wake_fd, POLLIN, 0};
  fds[kDeadline] = {context->timer_fd, POLLIN, 0};
  fds[kMessages] = {-1, POLLIN, 0};
  if (GstBus *bus = context->bus.load()) {
    GPollFD bus_fd;
    gst_bus_get_pollfd(bus, &bus_fd);
    fds[kMessages].fd = bus_fd.fd;
  }

  int ready = poll(fds, kWaits, timeout_ms);
  if (ready > 0 && (fds[kWayland].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(wl_display) < 0) return -1;
  } else {
    wl_display_cancel_read(wl_display);
  }
  unsigned woken = 0;
  if (ready > 0) {
    if (fds[kWaylandLog].revents & POLLIN) drain(log_reader);
    if (fds[kInterrupt].revents & POLLIN) drain(interrupt_fd);
    if (fds[kNews].revents & POLLIN) {
      drain(context->wake_fd);
      woken |= kPipelineNews;
    }
    if (fds[kDeadline].revents & POLLIN) {
      drain(context->timer_fd);
      woken |= kPipelineDeadline;
    }
    if (fds[kMessages].revents & POLLIN) woken |= kPipelineMessages;
  }
  if (wl_display_dispatch_pending(wl_display) < 0) return -1;
  return int(woken);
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
    report_lost_connection(wl_display);
  }
}

}  // namespace

void on_wayland_log(const char *format, va_list args) {
  int saved = errno;
  vfprintf(stderr, format, args);  // what libwayland's own handler does
  // By the format, not the text, which is the compositor's.
  if (strstr(format, ": error %d: ")) protocol_error_logged = true;
  ssize_t written = write(log_writer.load(), "", 1);
  (void)written;  // a full pipe already wakes the loop
  errno = saved;
}

void watch_wayland_log(void) {
  int ends[2];
  if (log_reader >= 0 || pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  log_reader = ends[0];
  log_writer = ends[1];
  wl_log_set_handler_client(on_wayland_log);
}

int run_loop(struct display *display, struct bus_context *context, int interrupt_fd) {
  watch_wayland_log();
  // A failure counted before the loop (a first pipeline that could not be built).
  check_pipeline(context, kPipelineNews);
  gint64 asked_since = -1;  // when a logged protocol error was first looked for
  while (running) {
    int timeout_ms = -1;
    if (protocol_error_logged && asked_since < 0) asked_since = g_get_monotonic_time();
    if (asked_since >= 0 && g_get_monotonic_time() - asked_since < kRecordWait) timeout_ms = kAskAgainMs;
    int woken = wait_once(display->wl_display, context, interrupt_fd, timeout_ms);
    if (woken < 0 || wl_display_get_error(display->wl_display) != 0) {
      report_connection_error(display->wl_display);
      return -1;
    }
    check_pipeline(context, unsigned(woken));
  }
  return 0;
}
