// xdg_wm_base, xdg_surface and xdg_toplevel. Popups and positioners are accepted and
// otherwise ignored: none of the clients under test needs them shown.
#include <algorithm>

#include "internal.h"

namespace testcomp {

namespace {

using Impl = Compositor::Impl;

// Serves the xdg-shell requests of clients and turns most of them into events in the compositor's
// record. A bind of xdg_wm_base leads to get_xdg_surface, which ties a new XdgSurface to a
// wl_surface, and then to get_toplevel, which lists it among the compositor's toplevels. The
// xdg_surface resource owns the XdgSurface; the toplevel resource and the wl_surface only point to
// it. Since these objects can be destroyed in different orders, each destroy handler clears the
// pointers that others hold to what is going away.
XdgSurface* xdg_of(wl_resource* r) { return static_cast<XdgSurface*>(wl_resource_get_user_data(r)); }

// A request worth seeing in the record but with nothing to do here.
void note(wl_resource* r, const char* name, int32_t x = 0, int32_t y = 0, int32_t w = 0, int32_t h = 0) {
  // The compositor is found through the client and not through the resource's user data, which is
  // null for a toplevel whose xdg_surface has gone.
  Impl* c = comp_of(wl_resource_get_client(r));
  Event e = c->ev(Kind::Request, r);
  e.text = name;
  e.x = x, e.y = y, e.width = w, e.height = h;
  c->add(e);
}

void record_text(Kind k, wl_resource* r, const char* text) {
  Impl* c = comp_of(wl_resource_get_client(r));
  Event e = c->ev(k, r);
  // A null text is recorded as an empty one, because a std::string must not be assigned from a
  // null pointer.
  e.text = text ? text : "";
  c->add(e);
}

// State requests such as set_maximized are only recorded: no configure is sent in answer from
// here. show_window_menu leaves no trace in the record.
const struct xdg_toplevel_interface toplevel_impl = {
    .destroy = destroy_request,
    .set_parent = [](wl_client*, wl_resource* r, wl_resource*) { note(r, "xdg_toplevel.set_parent"); },
    .set_title = [](wl_client*, wl_resource* r, const char* t) { record_text(Kind::SetTitle, r, t); },
    .set_app_id = [](wl_client*, wl_resource* r, const char* t) { record_text(Kind::SetAppId, r, t); },
    .show_window_menu = [](wl_client*, wl_resource*, wl_resource*, uint32_t, int32_t, int32_t) {},
    .move = [](wl_client*, wl_resource* r, wl_resource*, uint32_t) { note(r, "xdg_toplevel.move"); },
    .resize = [](wl_client*, wl_resource* r, wl_resource*, uint32_t,
                 uint32_t) { note(r, "xdg_toplevel.resize"); },
    .set_max_size = [](wl_client*, wl_resource* r, int32_t w,
                       int32_t h) { note(r, "xdg_toplevel.set_max_size", 0, 0, w, h); },
    .set_min_size = [](wl_client*, wl_resource* r, int32_t w,
                       int32_t h) { note(r, "xdg_toplevel.set_min_size", 0, 0, w, h); },
    .set_maximized = [](wl_client*, wl_resource* r) { note(r, "xdg_toplevel.set_maximized"); },
    .unset_maximized = [](wl_client*, wl_resource* r) { note(r, "xdg_toplevel.unset_maximized"); },
    .set_fullscreen = [](wl_client*, wl_resource* r, wl_resource*) { note(r, "xdg_toplevel.set_fullscreen"); },
    .unset_fullscreen = [](wl_client*, wl_resource* r) { note(r, "xdg_toplevel.unset_fullscreen"); },
    .set_minimized = [](wl_client*, wl_resource* r) { note(r, "xdg_toplevel.set_minimized"); },
};

void toplevel_destroyed(wl_resource* r) {
  XdgSurface* xs = xdg_of(r);
  // The user data is null if the xdg_surface was destroyed first; xdg_surface_destroyed has then
  // already taken the entry off the toplevels list.
  if (!xs) return;
  xs->toplevel = nullptr;
  auto& v = xs->comp->toplevels;
  v.erase(std::remove(v.begin(), v.end(), xs), v.end());
}

// These handlers need no state of their own, so popups are created with null user data.
const struct xdg_popup_interface popup_impl = {
    .destroy = destroy_request,
    .grab = [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},
    .reposition = [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},
};

const struct xdg_surface_interface xdg_surface_impl = {
    .destroy = destroy_request,
    .get_toplevel =
        [](wl_client* client, wl_resource* r, uint32_t id) {
          XdgSurface* xs = xdg_of(r);
          // One toplevel at a time: toplevel_destroyed resets this pointer, after which the client
          // may ask for another.
          if (xs->toplevel) {
            wl_resource_post_error(r, XDG_SURFACE_ERROR_ALREADY_CONSTRUCTED, "already a toplevel");
            return;
          }
          wl_resource* res =
              wl_resource_create(client, &xdg_toplevel_interface, wl_resource_get_version(r), id);
          // The toplevel shares the XdgSurface of its xdg_surface as user data but does not own
          // it, so its destroy handler must not delete it.
          wl_resource_set_implementation(res, &toplevel_impl, xs, toplevel_destroyed);
          xs->toplevel = res;
          // Appending keeps the list ordered from oldest to newest.
          xs->comp->toplevels.push_back(xs);
          Event e = xs->comp->ev(Kind::Toplevel, res);
          e.parent = wl_resource_get_id(r);
          xs->comp->add(e);
        },
    .get_popup =
        [](wl_client* client, wl_resource* r, uint32_t id, wl_resource*, wl_resource*) {
          wl_resource* res =
              wl_resource_create(client, &xdg_popup_interface, wl_resource_get_version(r), id);
          wl_resource_set_implementation(res, &popup_impl, nullptr, nullptr);
          note(r, "xdg_surface.get_popup");
        },
    .set_window_geometry = [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w,
                              int32_t h) { note(r, "xdg_surface.set_window_geometry", x, y, w, h); },
    .ack_configure =
        [](wl_client*, wl_resource* r, uint32_t serial) {
          // The serial is recorded as the client sent it, without being compared with those handed
          // out.
          Impl* c = xdg_of(r)->comp;
          Event e = c->ev(Kind::AckConfigure, r);
          e.serial = serial;
          c->add(e);
        },
};

// Frees the XdgSurface once nothing refers to it any more: the toplevel resource, the wl_surface
// and the toplevels list all hold plain pointers to it. Erasing from the list does nothing if no
// toplevel was made.
void xdg_surface_destroyed(wl_resource* r) {
  XdgSurface* xs = xdg_of(r);
  // The toplevel resource may outlive this one, for example while a disconnected client's objects
  // are torn down. Null tells toplevel_destroyed that there is nothing left to unhook.
  if (xs->toplevel) wl_resource_set_user_data(xs->toplevel, nullptr);
  if (xs->surface) xs->surface->xdg = nullptr;
  auto& v = xs->comp->toplevels;
  v.erase(std::remove(v.begin(), v.end(), xs), v.end());
  delete xs;
}

const struct xdg_positioner_interface positioner_impl = {
    .destroy = destroy_request,
    .set_size = [](wl_client*, wl_resource*, int32_t, int32_t) {},
    .set_anchor_rect = [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
    .set_anchor = [](wl_client*, wl_resource*, uint32_t) {},
    .set_gravity = [](wl_client*, wl_resource*, uint32_t) {},
    .set_constraint_adjustment = [](wl_client*, wl_resource*, uint32_t) {},
    .set_offset = [](wl_client*, wl_resource*, int32_t, int32_t) {},
    .set_reactive = [](wl_client*, wl_resource*) {},
    .set_parent_size = [](wl_client*, wl_resource*, int32_t, int32_t) {},
    .set_parent_configure = [](wl_client*, wl_resource*, uint32_t) {},
};

const struct xdg_wm_base_interface wm_base_impl = {
    .destroy = destroy_request,
    .create_positioner =
        [](wl_client* client, wl_resource* r, uint32_t id) {
          wl_resource* res =
              wl_resource_create(client, &xdg_positioner_interface, wl_resource_get_version(r), id);
          wl_resource_set_implementation(res, &positioner_impl, nullptr, nullptr);
        },
    .get_xdg_surface =
        [](wl_client* client, wl_resource* r, uint32_t id, wl_resource* surface) {
          Surface* s = surface_from(surface);
          // A surface is either a subsurface or an xdg_surface. Both pointers are reset when the
          // role object is destroyed, so the surface can then be given a role again.
          if (s->xdg || s->subsurface) {
            wl_resource_post_error(r, XDG_WM_BASE_ERROR_ROLE, "surface already has a role");
            return;
          }
          // This looks at committed content only; a buffer that is attached but not yet committed
          // does not count.
          if (s->has_content) {
            wl_resource_post_error(r, XDG_WM_BASE_ERROR_INVALID_SURFACE_STATE,
                                   "surface has a buffer already");
            return;
          }
          wl_resource* res =
              wl_resource_create(client, &xdg_surface_interface, wl_resource_get_version(r), id);
          auto* xs = new XdgSurface;
          xs->comp = s->comp;
          xs->resource = res;
          xs->surface = s;
          // The link goes both ways, so that surface_commit can find the toplevel to configure and
          // either side can clear the other's pointer when it is destroyed.
          s->xdg = xs;
          wl_resource_set_implementation(res, &xdg_surface_impl, xs, xdg_surface_destroyed);
          Event e = s->comp->ev(Kind::XdgSurface, res);
          e.parent = wl_resource_get_id(surface);
          s->comp->add(e);
        },
    .pong =
        [](wl_client* client, wl_resource* r, uint32_t serial) {
          Impl* c = comp_of(client);
          Event e = c->ev(Kind::Pong, r);
          e.serial = serial;
          c->add(e);
        },
};

}  // namespace

void Impl::bind_wm_base(wl_client* client, void* data, uint32_t version, uint32_t id) {
  Impl* c = static_cast<Impl*>(data);
  wl_resource* res = wl_resource_create(client, &xdg_wm_base_interface, int(version), id);
  // Takes the resource off wm_bases when it is destroyed, so that the list holds live resources
  // only.
  wl_resource_set_implementation(res, &wm_base_impl, c, [](wl_resource* r) {
    auto& v = static_cast<Impl*>(wl_resource_get_user_data(r))->wm_bases;
    v.erase(std::remove(v.begin(), v.end(), r), v.end());
  });
  c->wm_bases.push_back(res);
  record_bind(c, res);
  if (c->cfg.ping_on_bind) {
    Event e = c->ev(Kind::Ping, res);
    // The serial is kept in the event, so a test can match the ping with the Pong event that
    // carries the client's answer.
    e.serial = c->next_serial++;
    xdg_wm_base_send_ping(res, e.serial);
    c->add(e);
  }
}

}  // namespace testcomp
