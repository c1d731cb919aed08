// Shared-memory buffer slots and the frame routine that keeps the window black.

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "buffer.h"
#include "display.h"
#include "running.h"
#include "window.h"

// Like libwayland, an empty or relative value counts as none: the files
// would otherwise land in / or wherever we were started.
static const char *runtime_dir(void) {
  const char *dir = getenv("XDG_RUNTIME_DIR");
  return dir && dir[0] == '/' ? dir : nullptr;
}

int open_shm_file(uint64_t size) {
  static const char name_template[] = "/weston-shared-XXXXXX";
  const char *dir = runtime_dir();
  if (!dir) {
    errno = ENOENT;
    return -1;
  }
  char *path = static_cast<char *>(malloc(strlen(dir) + sizeof name_template));
  if (!path) return -1;
  strcpy(path, dir);
  strcat(path, name_template);

  int fd = mkostemp(path, O_CLOEXEC);
  int saved = errno;
  // Unnamed before it is sized, so no failure below can leave a file behind.
  if (fd >= 0) unlink(path);
  free(path);
  if (fd < 0) {
    errno = saved;
    return -1;
  }

  // Reserved, not just sized: a sparse file on a full tmpfs would fail only
  // when a page is first touched, with SIGBUS.
  if (size > uint64_t(INT64_MAX)) {
    close(fd);
    errno = EFBIG;
    return -1;
  }
  int ret;
  do {
    ret = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (ret == EINTR);
  if (ret != 0) {
    close(fd);
    errno = ret;
    return -1;
  }
  return fd;
}

void add_buffer_slots(struct window *window) {
  for (int i = 0; i < 2; i++) {
    struct buffer *buffer = static_cast<struct buffer *>(calloc(1, sizeof *buffer));
    if (!buffer) continue;  // fewer slots; redraw reports it if none is left
    buffer->width = window->geometry.width;
    buffer->height = window->geometry.height;
    buffer->window = window;
    wl_list_insert(&window->buffer_list, &buffer->link);
  }
}

void destroy_buffer_slot(struct buffer *buffer) {
  if (buffer->wl_buffer) wl_buffer_destroy(buffer->wl_buffer);
  if (buffer->shm_data) munmap(buffer->shm_data, buffer->size);
  wl_list_remove(&buffer->link);
  free(buffer);
}

static void on_buffer_release(void *data, struct wl_buffer *wl_buffer) {
  (void)wl_buffer;
  struct buffer *buffer = static_cast<struct buffer *>(data);
  buffer->busy = 0;
  struct window *window = buffer->window;
  if (window->redraw_on_release) {
    window->redraw_on_release = false;
    redraw(window, nullptr, 0);
  }
}

static const struct wl_buffer_listener buffer_listener = {
    .release = on_buffer_release,
};

static const struct wl_callback_listener frame_listener = {
    .done = redraw,
};

// Gives the slot its file, mapping and server buffer; false after printing why.
static bool create_shm_buffer(struct display *display, struct buffer *buffer, int32_t width,
                              int32_t height) {
  // Both sides are positive 32-bit values, so the product always fits in 64
  // bits; a huge configure then fails here instead of wrapping around.
  uint64_t stride = static_cast<uint64_t>(width) * 4;
  uint64_t size = stride * static_cast<uint64_t>(height);
  if (size > INT32_MAX) {
    fprintf(stderr, "Cannot draw a window of %dx%d: its buffer of %" PRIu64 " B would be over 2 GiB\n", width,
            height, size);
    return false;
  }
  int fd = open_shm_file(size);
  if (fd < 0) {
    const char *dir = getenv("XDG_RUNTIME_DIR");
    if (runtime_dir())
      fprintf(stderr, "creating a buffer file for %" PRIu64 " B in %s failed: %s\n", size, dir, strerror(errno));
    else if (!dir)
      fprintf(stderr, "creating a buffer file for %" PRIu64 " B failed: XDG_RUNTIME_DIR is not set\n", size);
    else if (!*dir)
      fprintf(stderr, "creating a buffer file for %" PRIu64 " B failed: XDG_RUNTIME_DIR is empty\n", size);
    else
      fprintf(stderr, "creating a buffer file for %" PRIu64 " B failed: XDG_RUNTIME_DIR is not an absolute path: %s\n",
              size, dir);
    return false;
  }
  void *data = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    fprintf(stderr, "mmap failed: %s\n", strerror(errno));
    close(fd);
    return false;
  }
  struct wl_shm_pool *pool = wl_shm_create_pool(display->shm, fd, static_cast<int32_t>(size));
  buffer->wl_buffer = wl_shm_pool_create_buffer(pool, 0, width, height, static_cast<int32_t>(stride),
                                                WL_SHM_FORMAT_XRGB8888);
  wl_buffer_add_listener(buffer->wl_buffer, &buffer_listener, buffer);
  wl_shm_pool_destroy(pool);
  close(fd);

  buffer->width = width;
  buffer->height = height;
  buffer->shm_data = data;
  buffer->size = size;
  printf("Created shm buffer with width %d, height %d\n", width, height);
  return true;
}

// Nothing more can be drawn: the loop ends and the program leaves in order.
static void fail_redraw(struct window *window) {
  window->failed = true;
  running = 0;
}

void redraw(void *data, struct wl_callback *callback, uint32_t time) {
  (void)time;
  struct window *window = static_cast<struct window *>(data);
  int32_t width = window->geometry.width;
  int32_t height = window->geometry.height;
  struct buffer *buffer, *tmp;

  wl_list_for_each_safe(buffer, tmp, &window->buffer_list, link) {
    if (!buffer->busy && (buffer->retired || buffer->width != width || buffer->height != height))
      destroy_buffer_slot(buffer);
  }

  /* Every configure moves drawing to a fresh pair of slots. The free slots
   * left behind are surplus from then on: release them here, or each
   * configure (a focus change is enough) would keep one more mapping alive.
   * Busy slots stay until the compositor releases them, retired: a
   * configure is answered at once, often before the last frame's release,
   * and the pruning above frees them once released. */
  if (window->needs_buffer_update) {
    wl_list_for_each_safe(buffer, tmp, &window->buffer_list, link) {
      if (buffer->busy)
        buffer->retired = 1;
      else
        destroy_buffer_slot(buffer);
    }
    add_buffer_slots(window);
    window->needs_buffer_update = false;
  }

  struct buffer *chosen = nullptr;
  wl_list_for_each(buffer, &window->buffer_list, link) {
    if (!buffer->busy) {
      chosen = buffer;
      break;
    }
  }
  if (!chosen && window->wait_for_configure) {
    fprintf(stderr, "Failed to create the first buffer.\n");
    return fail_redraw(window);
  }
  if (!chosen) {
    /* The compositor still holds every slot (it may keep a hidden window's
     * buffers). Skip this frame; the next release draws it. */
    if (callback) wl_callback_destroy(callback);
    window->callback = nullptr;
    window->redraw_on_release = true;
    return;
  }
  if (!chosen->wl_buffer && !create_shm_buffer(window->display, chosen, width, height)) {
    if (callback) wl_callback_destroy(callback);
    window->callback = nullptr;
    return fail_redraw(window);
  }

  /* The picture is all black, and a new file already reads as zeros, which
   * is black in XRGB8888. Nothing ever writes to a buffer and a buffer never
   * changes size, so its content cannot go stale: clearing it again would cost
   * a full frame of stores and make every page resident here too. The commit
   * stays, because each frame callback is answered with a frame. */
  wl_surface_attach(window->surface, chosen->wl_buffer, 0, 0);
  wl_surface_damage(window->surface, 0, 0, width, height);
  if (callback) wl_callback_destroy(callback);
  window->callback = wl_surface_frame(window->surface);
  wl_callback_add_listener(window->callback, &frame_listener, window);
  wl_surface_commit(window->surface);
  chosen->busy = 1;
}
