/*
 * Connects to a compositor, binds the globals it knows and records what the compositor sends, so
 * that a test can act and then compare. Requests go out through the helper methods or directly
 * through the public proxies; events arrive only while a roundtrip dispatches them, and the static
 * listener tables write them into the fields. Nothing runs in the background, so a test must call
 * roundtrip() before it reads a counter or a configured size. Configures and pings are answered
 * from within the handlers. Check ok() after construction, because a failed connection leaves the
 * proxies null.
 */
#pragma once
// A tiny libwayland-client client that the tests drive step by step from their own
// thread, to provoke exactly what a real client would only do by chance.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "viewporter-client-protocol.h"
#include "xdg-shell-client-protocol.h"

// The listeners get the address of this object as their data, so it must not be moved or copied
// while connected; a copy would also disconnect the same display a second time.
struct TinyClient {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_subcompositor* subcompositor = nullptr;
  wp_viewporter* viewporter = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  std::vector<wl_output*> outputs;
  std::vector<uint32_t> formats;
  std::vector<std::pair<std::string, uint32_t>> globals;  // interface and version, as announced
  struct Mode {
    uint32_t flags;
    int32_t width, height;
  };
  std::vector<Mode> modes;  // of every output, in order of arrival
  uint32_t last_configure = 0;
  // -1 means that no toplevel configure has arrived yet; 0 is a real value, with which the
  // compositor leaves the size to the client.
  int32_t configured_width = -1, configured_height = -1;
  std::vector<uint32_t> configured_states;
  // Running totals over all buffers, surfaces and windows; nothing resets them, so compare with an
  // earlier value.
  int released = 0, frames_done = 0, closed = 0;

  explicit TinyClient(const std::string& socket) {
    display = wl_display_connect(socket.c_str());
    if (!display) return;
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_events, this);
    // The first roundtrip brings the globals, which the registry handler binds. The events those
    // binds cause, such as shm formats and output modes, arrive only in the second one.
    wl_display_roundtrip(display);
    roundtrip();
  }
  ~TinyClient() {
    if (display) wl_display_disconnect(display);
  }
  // An error on the connection is permanent, so once this turns false after a protocol error it
  // stays false.
  bool ok() const { return display && wl_display_get_error(display) == 0; }
  // Also sends what the handlers answered during the roundtrip (acks, pongs).
  int roundtrip() {
    // The count of dispatched events, or -1 on failure. Requests made by handlers are only queued,
    // and without the flush an ack or pong could sit there until the next call.
    int n = wl_display_roundtrip(display);
    wl_display_flush(display);
    return n;
  }

  // An XRGB8888 buffer of one colour in a pool of its own.
  wl_buffer* buffer(int32_t w, int32_t h, uint32_t xrgb, uint32_t format = WL_SHM_FORMAT_XRGB8888) {
    // Four bytes per pixel: 10 x 5 gives a stride of 40 and a size of 200. Another format changes
    // only what is announced to the compositor, not how the pixels are written.
    int32_t stride = w * 4, size = stride * h;
    int fd = memfd_create("tiny", MFD_CLOEXEC);
    // A new memfd is empty; it needs its full size before the mapping can be written.
    if (fd < 0 || ftruncate(fd, size) < 0) return nullptr;
    auto* p = static_cast<uint32_t*>(mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    for (int32_t i = 0; i < w * h; ++i) p[i] = xrgb;
    munmap(p, size_t(size));
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* b = wl_shm_pool_create_buffer(pool, 0, w, h, stride, format);
    // The buffer keeps the pool's memory alive on the compositor's side, and libwayland duplicated
    // the descriptor when the request was queued, so pool and descriptor can both go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_buffer_add_listener(b, &buffer_events, this);
    return b;
  }

  struct Window {
    wl_surface* surface;
    xdg_surface* xdg;
    xdg_toplevel* toplevel;
  };
  Window toplevel(const char* app_id) {
    Window w;
    w.surface = wl_compositor_create_surface(compositor);
    w.xdg = xdg_wm_base_get_xdg_surface(wm_base, w.surface);
    xdg_surface_add_listener(w.xdg, &xdg_surface_events, this);
    w.toplevel = xdg_surface_get_toplevel(w.xdg);
    xdg_toplevel_add_listener(w.toplevel, &toplevel_events, this);
    xdg_toplevel_set_app_id(w.toplevel, app_id);
    // This commit carries no buffer on purpose: it asks for the first configure. Call roundtrip()
    // to receive and acknowledge it before attaching a buffer.
    wl_surface_commit(w.surface);
    return w;
  }

  void frame(wl_surface* s) {
    // The request belongs to the surface's pending state, so the caller still has to commit the
    // surface for the callback to take effect.
    wl_callback* cb = wl_surface_frame(s);
    wl_callback_add_listener(cb, &frame_events, this);
  }

  static constexpr wl_shm_listener shm_events = {
      [](void* data, wl_shm*, uint32_t f) { static_cast<TinyClient*>(data)->formats.push_back(f); }};
  static constexpr xdg_wm_base_listener wm_base_events = {
      [](void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }};
  // The outputs are bound at version 1, which has only the geometry and mode events, so the null
  // entries at the end are not called.
  static constexpr wl_output_listener output_events = {
      [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {},
      [](void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
        static_cast<TinyClient*>(data)->modes.push_back({flags, w, h});
      },
      [](void*, wl_output*) {},
      [](void*, wl_output*, int32_t) {},
      nullptr,
      nullptr};
  static constexpr xdg_surface_listener xdg_surface_events = {
      [](void* data, xdg_surface* xs, uint32_t serial) {
        static_cast<TinyClient*>(data)->last_configure = serial;
        // Acknowledged at once, so a test cannot hold back an ack; the serial stays in
        // last_configure.
        xdg_surface_ack_configure(xs, serial);
      }};
  static constexpr xdg_toplevel_listener toplevel_events = {
      [](void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array* states) {
        auto* c = static_cast<TinyClient*>(data);
        c->configured_width = w;
        c->configured_height = h;
        // The array's size is in bytes: 8 bytes are two states. An empty array clears the states
        // of the configure before.
        c->configured_states.assign(static_cast<uint32_t*>(states->data),
                                    static_cast<uint32_t*>(states->data) + states->size / 4);
      },
      [](void* data, xdg_toplevel*) { static_cast<TinyClient*>(data)->closed++; },
      nullptr,
      nullptr};
  static constexpr wl_buffer_listener buffer_events = {
      [](void* data, wl_buffer*) { static_cast<TinyClient*>(data)->released++; }};
  static constexpr wl_callback_listener frame_events = {[](void* data, wl_callback* cb, uint32_t) {
    static_cast<TinyClient*>(data)->frames_done++;
    // A frame callback fires once, so its proxy is of no more use after this event.
    wl_callback_destroy(cb);
  }};
  static constexpr wl_registry_listener registry_events = {
      [](void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
        auto* c = static_cast<TinyClient*>(data);
        // Recorded before the interface is looked at, so globals that are not bound are listed
        // too.
        c->globals.emplace_back(iface, version);
        std::string i = iface;
        // Binding above the announced version is a protocol error, hence the minimum: 6 announced
        // binds 4, 3 announced binds 3.
        if (i == "wl_compositor")
          c->compositor = static_cast<wl_compositor*>(
              wl_registry_bind(reg, name, &wl_compositor_interface, std::min(version, 4u)));
        else if (i == "wl_subcompositor")
          c->subcompositor = static_cast<wl_subcompositor*>(wl_registry_bind(reg, name, &wl_subcompositor_interface, 1));
        else if (i == "wp_viewporter")
          c->viewporter = static_cast<wp_viewporter*>(wl_registry_bind(reg, name, &wp_viewporter_interface, 1));
        else if (i == "wl_shm") {
          c->shm = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
          // Added in the same handler as the bind, before the format events can be dispatched;
          // without a listener they would be dropped.
          wl_shm_add_listener(c->shm, &shm_events, c);
        } else if (i == "xdg_wm_base") {
          c->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(reg, name, &xdg_wm_base_interface, 1));
          xdg_wm_base_add_listener(c->wm_base, &wm_base_events, c);
        } else if (i == "wl_output") {
          auto* o = static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, 1));
          wl_output_add_listener(o, &output_events, c);
          // Outputs are collected because there may be several; for the other interfaces a
          // repeated global would replace the pointer.
          c->outputs.push_back(o);
        }
      },
      [](void*, wl_registry*, uint32_t) {}};
};
