// wl_shm, wl_shm_pool and wl_buffer. Our own rather than wl_display_init_shm(), which
// always announces ARGB8888 and XRGB8888: tests need to offer fewer formats.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"

namespace testcomp {

namespace {

using Impl = Compositor::Impl;

// Implements wl_shm on top of mmap, offering just the formats named in the configuration.
// create_pool maps the client's descriptor, create_buffer checks a buffer's layout against that
// mapping, and the resulting ShmBuffer is what surface_commit later copies pixels from. Pool and
// buffers share the Mapping by reference count, so a buffer stays readable after its pool is
// resized or destroyed. The Pool owns the descriptor and closes it when its resource goes.
struct Pool {
  std::shared_ptr<Mapping> map;
  int fd;  // kept for resize
  ~Pool() { close(fd); }
};

// Returns null for a size of zero or less and when mmap fails. The mapping is read-only, and
// shared so that what the client draws later shows up in it.
std::shared_ptr<Mapping> map_fd(int fd, int32_t size) {
  if (size <= 0) return nullptr;
  void* p = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto m = std::make_shared<Mapping>();
  m->data = p;
  m->size = size_t(size);
  return m;
}

const struct wl_buffer_interface buffer_impl = {.destroy = destroy_request};

const struct wl_shm_pool_interface pool_impl = {
    .create_buffer =
        [](wl_client* client, wl_resource* r, uint32_t id, int32_t offset, int32_t width,
           int32_t height, int32_t stride, uint32_t format) {
          Pool* pool = static_cast<Pool*>(wl_resource_get_user_data(r));
          // Clients are held to the configured list: a format that was not announced is a protocol
          // error, even a common one.
          const auto& formats = comp_of(client)->cfg.shm_formats;
          if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
            wl_resource_post_error(r, WL_SHM_ERROR_INVALID_FORMAT, "format %u not offered", format);
            return;
          }
          // Other formats than these two are only checked loosely.
          int32_t min_bpp = (format == kArgb8888 || format == kXrgb8888) ? 4 : 1;
          // Dividing the stride avoids multiplying the width, which could overflow: 100 pixels of
          // 4 bytes need a stride of at least 400. The end of the buffer is computed in 64 bits
          // for the same reason, as a stride of 40000 times 60000 rows is already beyond int32_t.
          if (offset < 0 || width <= 0 || height <= 0 || stride / min_bpp < width ||
              int64_t(offset) + int64_t(stride) * height > int64_t(pool->map->size)) {
            wl_resource_post_error(r, WL_SHM_ERROR_INVALID_STRIDE,
                                   "buffer %dx%d stride %d offset %d does not fit the pool",
                                   width, height, stride, offset);
            return;
          }
          wl_resource* res = wl_resource_create(client, &wl_buffer_interface, 1, id);
          auto* b = new ShmBuffer{pool->map, offset, width, height, stride, format};
          wl_resource_set_implementation(res, &buffer_impl, b, [](wl_resource* r) {
            delete static_cast<ShmBuffer*>(wl_resource_get_user_data(r));
          });
        },
    .destroy = destroy_request,
    .resize =
        [](wl_client*, wl_resource* r, int32_t size) {
          Pool* pool = static_cast<Pool*>(wl_resource_get_user_data(r));
          // Asking for the present size is allowed and simply maps the pool again.
          if (size < int32_t(pool->map->size)) {
            wl_resource_post_error(r, WL_SHM_ERROR_INVALID_FD, "pools may only grow");
            return;
          }
          // Buffers made earlier keep the old mapping; it stays valid for them.
          if (auto m = map_fd(pool->fd, size))
            pool->map = m;
          else
            wl_resource_post_error(r, WL_SHM_ERROR_INVALID_FD, "cannot map %d bytes", size);
        },
};

const struct wl_shm_interface shm_impl = {
    .create_pool =
        [](wl_client* client, wl_resource* r, uint32_t id, int32_t fd, int32_t size) {
          auto map = map_fd(fd, size);
          if (!map) {
            // No Pool has taken over the descriptor yet, so it must be closed here or it would
            // leak.
            close(fd);
            wl_resource_post_error(r, WL_SHM_ERROR_INVALID_FD, "cannot map %d bytes", size);
            return;
          }
          wl_resource* res = wl_resource_create(client, &wl_shm_pool_interface, 1, id);
          auto* pool = new Pool{map, fd};
          wl_resource_set_implementation(res, &pool_impl, pool, [](wl_resource* r) {
            delete static_cast<Pool*>(wl_resource_get_user_data(r));
          });
        },
};

}  // namespace

// Runs when the last pool or buffer that shares the mapping lets go of it.
Mapping::~Mapping() {
  if (data) munmap(data, size);
}

// The check compares the implementation pointer as well as the interface, so the cast is reached
// only for buffers made by create_buffer.
ShmBuffer* shm_buffer_from(wl_resource* buffer) {
  if (!wl_resource_instance_of(buffer, &wl_buffer_interface, &buffer_impl)) return nullptr;
  return static_cast<ShmBuffer*>(wl_resource_get_user_data(buffer));
}

void Impl::bind_shm(wl_client* client, void* data, uint32_t version, uint32_t id) {
  Impl* c = static_cast<Impl*>(data);
  wl_resource* res = wl_resource_create(client, &wl_shm_interface, int(version), id);
  wl_resource_set_implementation(res, &shm_impl, c, nullptr);
  record_bind(c, res);
  // Formats are announced right after the bind, so a client has them after one roundtrip.
  for (uint32_t f : c->cfg.shm_formats) wl_shm_send_format(res, f);
}

}  // namespace testcomp
