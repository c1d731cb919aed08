/*
 * Opens toplevel windows from inside the calling process over its own Wayland connection.
 * Construction connects and binds the compositor, shm and xdg_wm_base globals through the registry
 * callback. After that each window goes through surface, role, configure and buffer, with its
 * record kept in a list until it is closed or the object is destroyed. Events are dispatched only
 * inside roundtrips on the calling thread, so pings and configures wait until some method makes
 * one.
 */
#pragma once
// Windows of the test process itself, with any app id: what a request scoped
// to the calling process places. One libwayland-client connection, driven
// from the test's thread.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <memory>
#include <string>
#include <vector>

#include "xdg-shell-client-protocol.h"

class Toplevels {
 public:
  explicit Toplevels(const std::string &socket) {
    display_ = wl_display_connect(socket.c_str());
    // The proxies stay null here, so ok() reports false and the destructor skips them.
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registry_events, this);
    // The globals arrive during this roundtrip, and registry_events binds them before it returns.
    wl_display_roundtrip(display_);
  }
  ~Toplevels() {
    for (auto &w : windows_) {
      // xdg-shell wants the role object gone before its xdg_surface, and that before the
      // wl_surface; xdg_wm_base goes after every xdg_surface made from it.
      xdg_toplevel_destroy(w->toplevel);
      xdg_surface_destroy(w->xdg);
      wl_surface_destroy(w->surface);
      if (w->buffer) wl_buffer_destroy(w->buffer);
    }
    if (wm_base_) xdg_wm_base_destroy(wm_base_);
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }
  // Must hold before open(), which uses the bound globals unchecked.
  bool ok() const { return display_ && compositor_ && shm_ && wm_base_ && wl_display_get_error(display_) == 0; }

  // Maps a window: the first commit without a buffer, then a buffer once
  // sway has configured it.
  bool open(const std::string &app_id) {
    auto w = std::make_unique<Window>();
    w->owner = this;
    w->app_id = app_id;
    w->surface = wl_compositor_create_surface(compositor_);
    w->xdg = xdg_wm_base_get_xdg_surface(wm_base_, w->surface);
    // The listener keeps this raw pointer. It stays valid when windows_ grows, because the vector
    // moves the unique_ptr and not the Window.
    xdg_surface_add_listener(w->xdg, &xdg_surface_events, w.get());
    w->toplevel = xdg_surface_get_toplevel(w->xdg);
    xdg_toplevel_add_listener(w->toplevel, &toplevel_events, w.get());
    xdg_toplevel_set_app_id(w->toplevel, app_id.c_str());
    wl_surface_commit(w->surface);
    Window *window = w.get();
    windows_.push_back(std::move(w));
    // Attaching a buffer before the first configure is acked is a protocol error. On a failed
    // connection the window stays in windows_ for the destructor to release.
    while (!window->configured)
      if (wl_display_roundtrip(display_) < 0) return false;
    window->buffer = buffer(200, 150);
    wl_surface_attach(window->surface, window->buffer, 0, 0);
    wl_surface_commit(window->surface);
    return wl_display_roundtrip(display_) >= 0;
  }
  // Closes the window of that app id that was opened first.
  bool close(const std::string &app_id) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if ((*it)->app_id != app_id) continue;
      xdg_toplevel_destroy((*it)->toplevel);
      xdg_surface_destroy((*it)->xdg);
      wl_surface_destroy((*it)->surface);
      if ((*it)->buffer) wl_buffer_destroy((*it)->buffer);
      // Frees the listeners' data, so the proxies had to be destroyed first.
      windows_.erase(it);
      return wl_display_roundtrip(display_) >= 0;
    }
    return false;
  }
  // Answers sway's pings and configures while the test waits.
  void pump() { wl_display_roundtrip(display_); }

 private:
  struct Window {
    Toplevels *owner;
    std::string app_id;
    wl_surface *surface = nullptr;
    xdg_surface *xdg = nullptr;
    xdg_toplevel *toplevel = nullptr;
    wl_buffer *buffer = nullptr;
    bool configured = false;
  };

  wl_display *display_ = nullptr;
  wl_registry *registry_ = nullptr;
  wl_compositor *compositor_ = nullptr;
  wl_shm *shm_ = nullptr;
  xdg_wm_base *wm_base_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;

  wl_buffer *buffer(int32_t w, int32_t h) {
    // Four bytes a pixel: 200x150 gives a stride of 800 and a size of 120000. The fresh memfd
    // reads as zeros, so the window is black.
    int32_t stride = w * 4, size = stride * h;
    int fd = memfd_create("toplevel", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) < 0) return nullptr;
    wl_shm_pool *pool = wl_shm_create_pool(shm_, fd, size);
    wl_buffer *b = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and libwayland has duplicated the descriptor, so
    // both can be let go here.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    return b;
  }

  static constexpr xdg_wm_base_listener wm_base_events = {
      [](void *, xdg_wm_base *wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }};
  static constexpr xdg_surface_listener xdg_surface_events = {[](void *data, xdg_surface *xs, uint32_t serial) {
    // The ack goes out within the dispatch, ahead of the commit with a buffer that open() makes
    // once it sees this flag.
    static_cast<Window *>(data)->configured = true;
    xdg_surface_ack_configure(xs, serial);
  }};
  // A close request from the compositor is ignored. The last two events came in later xdg-shell
  // versions and cannot arrive on a version 1 binding.
  static constexpr xdg_toplevel_listener toplevel_events = {
      [](void *, xdg_toplevel *, int32_t, int32_t, wl_array *) {}, [](void *, xdg_toplevel *) {}, nullptr,
      nullptr};
  static constexpr wl_registry_listener registry_events = {
      [](void *data, wl_registry *reg, uint32_t name, const char *iface, uint32_t) {
        auto *c = static_cast<Toplevels *>(data);
        std::string i = iface;
        if (i == "wl_compositor")
          c->compositor_ = static_cast<wl_compositor *>(wl_registry_bind(reg, name, &wl_compositor_interface, 4));
        else if (i == "wl_shm")
          c->shm_ = static_cast<wl_shm *>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
        else if (i == "xdg_wm_base") {
          c->wm_base_ = static_cast<xdg_wm_base *>(wl_registry_bind(reg, name, &xdg_wm_base_interface, 1));
          xdg_wm_base_add_listener(c->wm_base_, &wm_base_events, c);
        }
      },
      [](void *, wl_registry *, uint32_t) {}};

};
