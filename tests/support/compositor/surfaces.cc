// wl_compositor, wl_surface, wl_subcompositor, wp_viewporter, and composing surfaces.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal.h"

namespace testcomp {

namespace {

using Impl = Compositor::Impl;

// ---- buffer references ----

void forget_buffer(wl_listener* l, void*) {
  // The cast works because the listener is the first member of BufferRef.
  BufferRef* ref = reinterpret_cast<BufferRef*>(l);
  ref->resource = nullptr;
  wl_list_remove(&l->link);
  // Linking the node to itself makes a later removal harmless, as the buffer's own listener list
  // is about to disappear.
  wl_list_init(&l->link);
}

// ---- subsurface tree ----

void unlink_from_parent(Surface* s) {
  // Both destroy handlers come through here, the surface's and the subsurface's, so the second
  // call finds no parent and does nothing.
  if (!s->parent) return;
  auto& st = s->parent->stack;
  st.erase(std::remove(st.begin(), st.end(), s), st.end());
  s->parent = nullptr;
}

// Moves a child directly above or below the sibling in the parent's stack. The parent stands in
// its own stack, so a child can also go beneath it. A surface that is neither the parent nor one
// of its children leaves the order as it is.
void restack(Surface* s, Surface* sibling, bool above) {
  Surface* p = s->parent;
  if (!p || !sibling || (sibling != p && sibling->parent != p)) return;
  auto& st = p->stack;
  st.erase(std::remove(st.begin(), st.end(), s), st.end());
  // The search comes after the erase, which shifts positions and invalidates iterators. With the
  // stack p, a, b, placing b below a first gives p, a, then finds a at index 1 and inserts there:
  // p, b, a.
  auto at = std::find(st.begin(), st.end(), sibling);
  st.insert(above ? at + 1 : at, s);
}

// ---- wl_callback, wl_region ----

void frame_callback_destroyed(wl_resource* r) {
  auto* f = static_cast<FrameCallback*>(wl_resource_get_user_data(r));
  auto drop = [f](std::vector<FrameCallback*>& v) { v.erase(std::remove(v.begin(), v.end(), f), v.end()); };
  // Before the commit the callback is listed with its surface, afterwards in committed_frames. It
  // is removed from wherever it is, so that no list keeps a pointer to freed memory.
  if (f->surface) drop(f->surface->frames);
  drop(f->comp->committed_frames);
  delete f;
}

const struct wl_region_interface region_impl = {
    .destroy = destroy_request,
    .add = [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
    .subtract = [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
};

// ---- wl_surface ----

void record_rect(Kind k, wl_resource* r, int32_t x, int32_t y, int32_t w, int32_t h) {
  Impl* c = comp_of(wl_resource_get_client(r));
  Event e = c->ev(k, r);
  e.x = x;
  e.y = y;
  e.width = w;
  e.height = h;
  c->add(e);
}

const struct wl_surface_interface surface_impl = {
    .destroy = destroy_request,
    .attach =
        [](wl_client*, wl_resource* r, wl_resource* buffer, int32_t x, int32_t y) {
          Surface* s = surface_from(r);
          // The flag tells a null attach, which unmaps the surface at the next commit, from a
          // commit with no attach at all, which keeps the content.
          s->attached = true;
          // A second attach before the commit replaces the first, whose buffer is then no longer
          // watched.
          buffer_ref_set(s->pending, buffer);
          Event e = s->comp->ev(Kind::Attach, r);
          e.buffer = buffer ? wl_resource_get_id(buffer) : 0;
          e.x = x;
          e.y = y;
          s->comp->add(e);
        },
    .damage = [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w,
                 int32_t h) { record_rect(Kind::Damage, r, x, y, w, h); },
    .frame =
        [](wl_client* client, wl_resource* r, uint32_t id) {
          Surface* s = surface_from(r);
          wl_resource* cb = wl_resource_create(client, &wl_callback_interface, 1, id);
          // The surface's id and client are copied because the surface pointer is cleared at
          // commit, and the callback may outlive the surface.
          auto* f = new FrameCallback{s->comp, cb, s, s->id, s->client};
          // wl_callback has no requests, so there is no implementation to give, only the destroy
          // handler that frees the FrameCallback.
          wl_resource_set_implementation(cb, nullptr, f, frame_callback_destroyed);
          s->frames.push_back(f);
          Event e = s->comp->ev(Kind::Frame, r);
          e.id = id;
          s->comp->add(e);
        },
    .set_opaque_region = [](wl_client*, wl_resource*, wl_resource*) {},
    .set_input_region = [](wl_client*, wl_resource*, wl_resource*) {},
    .commit = [](wl_client*, wl_resource* r) { surface_from(r)->comp->surface_commit(surface_from(r)); },
    .set_buffer_transform = [](wl_client*, wl_resource*, int32_t) {},
    .set_buffer_scale = [](wl_client*, wl_resource*, int32_t) {},
    .damage_buffer = [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w,
                        int32_t h) { record_rect(Kind::DamageBuffer, r, x, y, w, h); },
    .offset = [](wl_client*, wl_resource*, int32_t, int32_t) {},
};

// Detaches the surface from everything that points to it before freeing it. Callbacks that were
// already committed are left alone, as they no longer refer to the surface.
void surface_destroyed(wl_resource* r) {
  Surface* s = surface_from(r);
  Impl* c = s->comp;
  // The loop runs over a copy because destroying a callback resource calls
  // frame_callback_destroyed, which erases from s->frames.
  for (FrameCallback* f : std::vector<FrameCallback*>(s->frames)) wl_resource_destroy(f->resource);
  // The listeners live inside the surface. Left in a buffer's destroy list, they would be called
  // after the memory is freed.
  buffer_ref_clear(s->pending);
  for (BufferRef& b : s->held) buffer_ref_clear(b);
  unlink_from_parent(s);
  // Children live on without a parent. The stack also contains the surface itself, which is
  // skipped.
  for (Surface* child : s->stack)
    if (child != s) child->parent = nullptr;
  // The subsurface, viewport and xdg_surface objects can outlive the surface. Their handlers test
  // for null before they use it.
  if (s->subsurface) wl_resource_set_user_data(s->subsurface, nullptr);
  if (s->viewport) wl_resource_set_user_data(s->viewport, nullptr);
  if (s->xdg) s->xdg->surface = nullptr;
  c->surfaces.erase(std::remove(c->surfaces.begin(), c->surfaces.end(), s), c->surfaces.end());
  delete s;
}

const struct wl_compositor_interface compositor_impl = {
    .create_surface =
        [](wl_client* client, wl_resource* r, uint32_t id) {
          Impl* c = comp_of(client);
          wl_resource* res =
              wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(r), id);
          auto* s = new Surface;
          s->comp = c;
          s->resource = res;
          s->id = id;
          s->client = c->info(client)->index;
          // A surface is part of its own stack from the start, which marks the place where its own
          // pixels are drawn between the children below and above it.
          s->stack.push_back(s);
          s->pending.listener.notify = forget_buffer;
          wl_list_init(&s->pending.listener.link);
          wl_resource_set_implementation(res, &surface_impl, s, surface_destroyed);
          c->surfaces.push_back(s);
          c->add(c->ev(Kind::Surface, res));
        },
    .create_region =
        [](wl_client* client, wl_resource*, uint32_t id) {
          wl_resource* res = wl_resource_create(client, &wl_region_interface, 1, id);
          wl_resource_set_implementation(res, &region_impl, nullptr, nullptr);
        },
};

// ---- wl_subsurface ----

Surface* child_of(wl_resource* sub) { return static_cast<Surface*>(wl_resource_get_user_data(sub)); }

void restack_request(wl_resource* r, wl_resource* sibling, bool above) {
  // If the child surface is already gone the request is ignored. Restacking is not recorded; it
  // shows only in composed images.
  if (Surface* s = child_of(r)) restack(s, surface_from(sibling), above);
}

const struct wl_subsurface_interface subsurface_impl = {
    .destroy = destroy_request,
    .set_position =
        [](wl_client*, wl_resource* r, int32_t x, int32_t y) {
          Surface* s = child_of(r);
          // The wl_surface may have been destroyed before its subsurface object, and there is then
          // nothing to move.
          if (!s) return;
          s->sx = x;
          s->sy = y;
          Event e = s->comp->ev(Kind::SubsurfacePosition, s->resource);
          e.x = x;
          e.y = y;
          s->comp->add(e);
        },
    .place_above = [](wl_client*, wl_resource* r, wl_resource* sib) { restack_request(r, sib, true); },
    .place_below = [](wl_client*, wl_resource* r, wl_resource* sib) { restack_request(r, sib, false); },
    .set_sync = [](wl_client*, wl_resource*) {},
    .set_desync = [](wl_client*, wl_resource*) {},
};

void subsurface_destroyed(wl_resource* r) {
  // Removing the role takes the surface out of its parent's stack, so it is no longer drawn there,
  // and leaves it free to take a role again.
  if (Surface* s = child_of(r)) {
    unlink_from_parent(s);
    s->subsurface = nullptr;
  }
}

const struct wl_subcompositor_interface subcompositor_impl = {
    .destroy = destroy_request,
    .get_subsurface =
        [](wl_client* client, wl_resource* r, uint32_t id, wl_resource* surface, wl_resource* parent) {
          Surface* s = surface_from(surface);
          Surface* p = surface_from(parent);
          // The same rule as in get_xdg_surface: a surface that has either role is refused
          // another.
          if (s->subsurface || s->xdg) {
            wl_resource_post_error(r, WL_SUBCOMPOSITOR_ERROR_BAD_SURFACE, "surface already has a role");
            return;
          }
          // The walk starts at the parent itself, so a surface cannot become its own child either.
          // If b is a child of a, making a a child of b goes from b to a and fails. A cycle would
          // make draw recurse without end.
          for (Surface* a = p; a; a = a->parent)
            if (a == s) {
              wl_resource_post_error(r, WL_SUBCOMPOSITOR_ERROR_BAD_SURFACE, "parent is its descendant");
              return;
            }
          wl_resource* res = wl_resource_create(client, &wl_subsurface_interface, 1, id);
          wl_resource_set_implementation(res, &subsurface_impl, s, subsurface_destroyed);
          s->subsurface = res;
          s->parent = p;
          // A new child starts on top of its siblings.
          p->stack.push_back(s);
          Event e = s->comp->ev(Kind::Subsurface, surface);
          e.parent = wl_resource_get_id(parent);
          e.id = id;
          s->comp->add(e);
        },
};

// ---- wp_viewport ----

Surface* viewed(wl_resource* vp) { return static_cast<Surface*>(wl_resource_get_user_data(vp)); }

const struct wp_viewport_interface viewport_impl = {
    .destroy =
        [](wl_client* client, wl_resource* r) {
          // Only an explicit destroy request puts the crop and scaling back to -1, meaning unset.
          // If the resource goes another way, such as a disconnect, viewport_destroyed merely
          // clears the link.
          if (Surface* s = viewed(r)) {
            s->src_x = s->src_y = s->src_w = s->src_h = -1;
            s->dst_w = s->dst_h = -1;
          }
          destroy_request(client, r);
        },
    .set_source =
        [](wl_client*, wl_resource* r, wl_fixed_t x, wl_fixed_t y, wl_fixed_t w, wl_fixed_t h) {
          Surface* s = viewed(r);
          if (!s) return;
          s->src_x = wl_fixed_to_double(x);
          s->src_y = wl_fixed_to_double(y);
          s->src_w = wl_fixed_to_double(w);
          s->src_h = wl_fixed_to_double(h);
          Event e = s->comp->ev(Kind::ViewportSource, s->resource);
          // The record holds whole numbers, so a source x of 10.5 is recorded as 10, while the
          // surface keeps the fraction for sampling.
          e.x = int32_t(s->src_x);
          e.y = int32_t(s->src_y);
          e.width = int32_t(s->src_w);
          e.height = int32_t(s->src_h);
          s->comp->add(e);
        },
    .set_destination =
        [](wl_client*, wl_resource* r, int32_t w, int32_t h) {
          Surface* s = viewed(r);
          if (!s) return;
          s->dst_w = w;
          s->dst_h = h;
          Event e = s->comp->ev(Kind::ViewportDestination, s->resource);
          e.width = w;
          e.height = h;
          s->comp->add(e);
        },
};

void viewport_destroyed(wl_resource* r) {
  if (Surface* s = viewed(r)) s->viewport = nullptr;
}

const struct wp_viewporter_interface viewporter_impl = {
    .destroy = destroy_request,
    .get_viewport =
        [](wl_client* client, wl_resource* r, uint32_t id, wl_resource* surface) {
          Surface* s = surface_from(surface);
          // One viewport per surface; viewport_destroyed clears the pointer, so a new one can be
          // made afterwards.
          if (s->viewport) {
            wl_resource_post_error(r, WP_VIEWPORTER_ERROR_VIEWPORT_EXISTS, "surface has a viewport");
            return;
          }
          wl_resource* res = wl_resource_create(client, &wp_viewport_interface, 1, id);
          wl_resource_set_implementation(res, &viewport_impl, s, viewport_destroyed);
          s->viewport = res;
          Event e = s->comp->ev(Kind::Viewport, res);
          e.parent = wl_resource_get_id(surface);
          s->comp->add(e);
        },
};

// ---- composing ----

// The size a surface takes on screen.
void surface_size(const Surface& s, int32_t& w, int32_t& h) {
  // The destination size wins, then the size of the source crop, then that of the buffer. Unset
  // values are -1 and fail these tests.
  if (s.dst_w > 0 && s.dst_h > 0) {
    w = s.dst_w, h = s.dst_h;
  } else if (s.src_w > 0 && s.src_h > 0) {
    w = int32_t(s.src_w), h = int32_t(s.src_h);
  } else {
    w = s.width, h = s.height;
  }
}

// Blends one premultiplied pixel over another. The alpha byte goes through the same formula as the
// colours. For 0x80404040 over opaque white, a colour byte is 64 + 255 * 127 / 255 = 191 and alpha
// is 128 + 127 = 255, giving 0xffbfbfbf. The cap at 255 keeps a colour byte larger than its alpha
// from spilling into the next byte.
uint32_t blend(uint32_t dst, uint32_t src) {
  uint32_t a = src >> 24;
  if (a == 0xff) return src;
  if (a == 0) return dst;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t sc = (src >> shift) & 0xff, dc = (dst >> shift) & 0xff;
    uint32_t v = std::min<uint32_t>(255, sc + dc * (255 - a) / 255);  // premultiplied "over"
    out |= v << shift;
  }
  return out;
}

// Draws a surface and its subsurfaces from bottom to top, with the surface's top left corner at
// ox, oy in the image. Each child's offset is added to its parent's, so positions add up down the
// tree.
void draw(const Surface& s, int32_t ox, int32_t oy, Image& img) {
  if (!s.has_content) return;  // an unmapped surface hides its subsurfaces too
  for (const Surface* part : s.stack) {
    if (part != &s) {
      draw(*part, ox + part->sx, oy + part->sy, img);
      continue;
    }
    Image src = surface_content(s);
    // A format that cannot be decoded gives no pixels of its own, but the children are still
    // drawn.
    if (src.empty()) continue;
    int32_t w, h;
    surface_size(s, w, h);
    // Without a source crop the whole buffer is sampled.
    double sx0 = s.src_w > 0 ? s.src_x : 0, sy0 = s.src_h > 0 ? s.src_y : 0;
    double sw = s.src_w > 0 ? s.src_w : src.width, sh = s.src_h > 0 ? s.src_h : src.height;
    // Starting at -oy skips the rows above the image: with oy = -3 the first row drawn is 3, which
    // lands on image row 0. Columns are cut the same way, so the pixel index stays within the
    // image.
    for (int32_t y = std::max(0, -oy); y < h && oy + y < img.height; ++y) {
      int32_t by = std::clamp(int32_t(sy0 + (y + 0.5) * sh / h), 0, src.height - 1);
      for (int32_t x = std::max(0, -ox); x < w && ox + x < img.width; ++x) {
        // Takes the nearest pixel, measured from the middle of the target pixel. A buffer 4 wide
        // shown at width 2 gives (0 + 0.5) * 4 / 2 = 1 and (1 + 0.5) * 4 / 2 = 3. The clamp keeps
        // a crop that reaches past the buffer on its edge pixels.
        int32_t bx = std::clamp(int32_t(sx0 + (x + 0.5) * sw / w), 0, src.width - 1);
        uint32_t& d = img.pixels[size_t(oy + y) * img.width + (ox + x)];
        d = blend(d, src.at(bx, by));
      }
    }
  }
}

}  // namespace

Surface* surface_from(wl_resource* r) { return static_cast<Surface*>(wl_resource_get_user_data(r)); }

void buffer_ref_clear(BufferRef& ref) {
  // The link is in a list only while a buffer is set. In a fresh, zeroed ref its pointers are null
  // and must not be followed.
  if (ref.resource) wl_list_remove(&ref.listener.link);
  wl_list_init(&ref.listener.link);
  ref.resource = nullptr;
}

// Points the ref at a buffer and watches for its destruction. The ref must not move in memory
// while it is set, since the buffer's listener list points into it.
void buffer_ref_set(BufferRef& ref, wl_resource* buffer) {
  buffer_ref_clear(ref);
  ref.listener.notify = forget_buffer;
  if (!buffer) return;
  ref.resource = buffer;
  wl_resource_add_destroy_listener(buffer, &ref.listener);
}

// Decodes the committed copy into tightly packed pixels. The result is empty if the surface is
// unmapped or has a format other than the two 32-bit ones.
Image surface_content(const Surface& s) {
  Image img;
  if (!s.has_content || (s.format != kArgb8888 && s.format != kXrgb8888)) return img;
  img.width = s.width;
  img.height = s.height;
  img.pixels.resize(size_t(s.width) * s.height);
  // The top byte of XRGB pixels has no defined value, so it is forced to 0xff to make them opaque
  // when blended.
  uint32_t alpha = s.format == kXrgb8888 ? 0xff000000u : 0;
  for (int32_t y = 0; y < s.height; ++y) {
    // Rows are found by stride, which may be larger than width * 4.
    const uint8_t* row = s.bytes.data() + size_t(y) * s.stride;
    for (int32_t x = 0; x < s.width; ++x) {
      uint32_t p;
      std::memcpy(&p, row + size_t(x) * 4, 4);  // little-endian, as wl_shm formats are
      img.pixels[size_t(y) * s.width + x] = p | alpha;
    }
  }
  return img;
}

// Makes the pending buffer and frame callbacks current. The pixels are copied, so the content
// lasts whatever the client does with the buffer afterwards. The release policy then decides when
// the buffer goes back.
void Impl::surface_commit(Surface* s) {
  Event e = ev(Kind::Commit, s->resource);
  if (s->attached) {
    // This is null after a null attach, and also if the client destroyed the buffer between attach
    // and commit. Both unmap the surface.
    wl_resource* buffer = s->pending.resource;
    if (ShmBuffer* b = buffer ? shm_buffer_from(buffer) : nullptr) {
      const uint8_t* p = static_cast<const uint8_t*>(b->map->data) + b->offset;
      // create_buffer has checked that these bytes lie within the mapping.
      s->bytes.assign(p, p + size_t(b->stride) * b->height);
      s->width = b->width, s->height = b->height, s->stride = b->stride, s->format = b->format;
      s->has_content = true;
      e.buffer = wl_resource_get_id(buffer);
      e.width = b->width, e.height = b->height, e.stride = b->stride, e.format = b->format;
      // Looks at every byte copied, including alpha and any padding at the row ends.
      e.all_zero = std::all_of(s->bytes.begin(), s->bytes.end(), [](uint8_t v) { return v == 0; });
    } else {
      s->has_content = false;  // a null attach unmaps the surface
    }
    // What is held now gives way to the newer buffer.
    if (cfg.release != Release::Hold) {
      for (BufferRef& h : s->held)
        if (h.resource != buffer) release(h);
    }
    // Drops entries that no longer have a buffer, such as those the client destroyed while they
    // were held.
    s->held.remove_if([](const BufferRef& h) { return h.resource == nullptr; });
    // Committing a buffer that is still held must not add a second entry for it.
    if (buffer && std::none_of(s->held.begin(), s->held.end(),
                               [&](const BufferRef& h) { return h.resource == buffer; })) {
      // The held list is a std::list because its nodes stay in place, as a listener in use
      // requires. The ref is set only after it has reached its final address.
      buffer_ref_set(s->held.emplace_back(), buffer);
    }
    buffer_ref_clear(s->pending);
    s->attached = false;
  }
  for (FrameCallback* f : s->frames) {
    // From here on the callback does not depend on the surface, so it stays queued in
    // committed_frames even if the surface is destroyed.
    f->surface = nullptr;
    committed_frames.push_back(f);
  }
  s->frames.clear();
  // The commit is recorded before the immediate release and the first configure below.
  add(e);

  if (cfg.release == Release::Immediate) {
    for (BufferRef& h : s->held) release(h);
    s->held.clear();
  }
  // The first commit after the toplevel was made is the client's request for a configure. The flag
  // is set even with auto_configure off, so this happens once per xdg_surface. A size of 0 by 0
  // leaves the choice to the client.
  if (s->xdg && s->xdg->toplevel && !s->xdg->initial_commit_seen) {
    s->xdg->initial_commit_seen = true;
    if (cfg.auto_configure) send_configure(s->xdg, 0, 0, {});
  }
}

// Composes a toplevel with its subsurfaces. The result is empty if there is no such toplevel, if
// its wl_surface is gone, or if nothing is mapped.
Image Impl::compose_tree(uint32_t id) const {
  Image img;
  XdgSurface* xs = toplevel(id);
  if (!xs || !xs->surface || !xs->surface->has_content) return img;
  surface_size(*xs->surface, img.width, img.height);
  // The canvas has the size of the root surface and starts fully transparent. Parts of subsurfaces
  // that reach beyond it are cut off in draw.
  img.pixels.assign(size_t(img.width) * img.height, 0);
  draw(*xs->surface, 0, 0, img);
  return img;
}

// libwayland calls the bind functions through plain function pointers, so they are static and
// receive the compositor as data.
void Impl::bind_compositor(wl_client* client, void* data, uint32_t version, uint32_t id) {
  wl_resource* res = wl_resource_create(client, &wl_compositor_interface, int(version), id);
  wl_resource_set_implementation(res, &compositor_impl, data, nullptr);
  record_bind(static_cast<Impl*>(data), res);
}

void Impl::bind_subcompositor(wl_client* client, void* data, uint32_t version, uint32_t id) {
  wl_resource* res = wl_resource_create(client, &wl_subcompositor_interface, int(version), id);
  wl_resource_set_implementation(res, &subcompositor_impl, data, nullptr);
  record_bind(static_cast<Impl*>(data), res);
}

void Impl::bind_viewporter(wl_client* client, void* data, uint32_t version, uint32_t id) {
  wl_resource* res = wl_resource_create(client, &wp_viewporter_interface, int(version), id);
  wl_resource_set_implementation(res, &viewporter_impl, data, nullptr);
  record_bind(static_cast<Impl*>(data), res);
}

}  // namespace testcomp
