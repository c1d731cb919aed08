// The compositor's thread, its record, its globals and the controls of the test.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>

#include "internal.h"

namespace testcomp {

namespace {

// Returns a listening socket, or -1 on failure. The length check leaves room for the terminating
// NUL that the memcpy also copies: with Linux's 108-byte sun_path the longest accepted path is 107
// characters. A file already present at the path makes bind fail.
int listen_on(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 16) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds of the monotonic clock, so 5 s and 250000000 ns give 5250. The cast keeps the low
// 32 bits, which wrap after about 49.7 days; the value is good for differences, not as a date.
uint32_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// libwayland 1.21 has no user data on wl_display: this maps displays to compositors.
std::mutex displays_mu;
// Guarded by displays_mu. An entry is added right after its display is created and erased after
// wl_display_destroy, so callbacks that run during teardown still find their compositor through
// comp_of.
std::vector<std::pair<wl_display*, Compositor::Impl*>> displays;

}  // namespace

Compositor::Impl* comp_of(wl_client* c) {
  wl_display* d = wl_client_get_display(c);
  std::lock_guard<std::mutex> lock(displays_mu);
  for (auto& [display, impl] : displays)
    if (display == d) return impl;
  return nullptr;
}

// ---- the thread ----

Compositor::Impl::Impl(Config c) : cfg(std::move(c)) {
  // The test's scratch directory (gtest's TEST_TMPDIR) when it has one.
  const char* scratch = getenv("TEST_TMPDIR");
  // An empty variable counts as unset: with TEST_TMPDIR="" and TMPDIR=/var/tmp the directory is
  // made under /var/tmp, and with neither set under /tmp.
  if (!scratch || !*scratch) scratch = getenv("TMPDIR");
  std::string dir = std::string(scratch && *scratch ? scratch : "/tmp") + "/testcomp-XXXXXX";
  // mkdtemp replaces the six X in place, so from here on dir holds the name that was really
  // created.
  if (!mkdtemp(dir.data())) throw std::runtime_error("testcomp: mkdtemp in " + dir + " failed: " + strerror(errno));
  chmod(dir.c_str(), 0700);
  runtime_dir = dir;
  socket_path = cfg.socket_path.empty() ? runtime_dir + "/wayland-0" : cfg.socket_path;

  // Every client ends its stream through the relay (relay.cc), which libwayland reports
  // as a failed read: only that line is left out.
  wl_log_set_handler_server([](const char* format, va_list args) {
    // Reading an argument uses up a va_list, and vfprintf below needs args from its start, so the
    // look ahead is done on a copy. The first argument is read as a string just when the format
    // matches, since && stops before va_arg otherwise.
    va_list copy;
    va_copy(copy, args);
    bool end_of_stream = std::strcmp(format, "%s (pid %u)\n") == 0 &&
                         std::strcmp(va_arg(copy, const char*), "failed to read client connection") == 0;
    va_end(copy);
    if (!end_of_stream) std::vfprintf(stderr, format, args);
  });
  display = wl_display_create();
  {
    std::lock_guard<std::mutex> lock(displays_mu);
    displays.emplace_back(display, this);
  }
  loop = wl_display_get_event_loop(display);
  listen_fd = listen_on(socket_path);
  if (listen_fd >= 0)
    listen_source = wl_event_loop_add_fd(
        loop, listen_fd, WL_EVENT_READABLE,
        [](int fd, uint32_t, void* data) {
          int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) static_cast<Impl*>(data)->relay_client(client);
          return 0;
        },
        this);
  if (!listen_source) throw std::runtime_error("testcomp: cannot listen on " + socket_path);

  // The notify callbacks are plain C function pointers and can capture nothing; owner is how
  // hook_owner gets from the listener back to this object. Calling info() at creation time puts
  // the Connect event ahead of the client's binds.
  client_created.owner = this;
  client_created.listener.notify = [](wl_listener* l, void* data) {
    hook_owner<Impl>(l)->info(static_cast<wl_client*>(data));
  };
  wl_display_add_client_created_listener(display, &client_created.listener);

  // A protocol error is an event on wl_display; the logger is the one place that sees
  // the object it names, whether our code or libwayland raised it.
  logger = wl_display_add_protocol_logger(
      display,
      [](void* data, wl_protocol_logger_type dir, const wl_protocol_logger_message* m) {
        // The logger is called for requests and events of all objects, so everything but the
        // wl_display "error" event is dropped here. Its arguments are the object, the code and the
        // message, in that order.
        if (dir != WL_PROTOCOL_LOGGER_EVENT || std::strcmp(m->message->name, "error") != 0 ||
            std::strcmp(wl_resource_get_class(m->resource), "wl_display") != 0)
          return;
        ClientInfo* ci = static_cast<Impl*>(data)->info(wl_resource_get_client(m->resource));
        // The argument is typed as a wl_object, which is the first member of wl_resource, hence
        // the cast. The details are kept in ClientInfo because the record reports them later, as
        // part of the client's Disconnect event.
        auto* obj = reinterpret_cast<wl_resource*>(m->arguments[0].o);
        ci->has_error = true;
        ci->error_interface = obj ? wl_resource_get_class(obj) : "";
        ci->error_object = obj ? wl_resource_get_id(obj) : 0;
        ci->error_code = m->arguments[1].u;
        ci->error_message = m->arguments[2].s ? m->arguments[2].s : "";
      },
      this);

  // A version of 0 keeps the global out at startup. announce() can still add it later, and
  // create_global then falls back to version 4 here and 3 for xdg_wm_base.
  if (cfg.compositor_version) create_global("wl_compositor");
  if (cfg.subcompositor) create_global("wl_subcompositor");
  if (cfg.viewporter) create_global("wp_viewporter");
  if (cfg.shm) create_global("wl_shm");
  if (cfg.xdg_wm_base_version) create_global("xdg_wm_base");
  for (const OutputConfig& o : cfg.outputs) {
    // The Output must be in the list, without a global, before create_global runs: that is how
    // create_global knows to announce this one instead of appending a copy.
    outputs.push_back(std::make_unique<Output>());
    outputs.back()->config = o;
    create_global("wl_output");
  }

  task_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  task_source = wl_event_loop_add_fd(
      loop, task_fd, WL_EVENT_READABLE,
      [](int fd, uint32_t, void* data) {
        // The read resets the counter, so several writes may be answered by one wakeup, which is
        // why the whole queue is taken below. It must come before the swap: a task queued after
        // the swap then has its write still pending and wakes the loop again. The other way round,
        // that wakeup could be swallowed and its caller left waiting.
        uint64_t n;
        if (::read(fd, &n, sizeof n) < 0) { /* nothing pending */ }
        Impl* self = static_cast<Impl*>(data);
        // Tasks run from a local queue with task_mu released, so other threads can queue more work
        // while a slow task is running.
        std::deque<std::function<void()>> todo;
        {
          std::lock_guard<std::mutex> lock(self->task_mu);
          todo.swap(self->tasks);
        }
        for (auto& t : todo) t();
        return 0;
      },
      this);
  frame_timer = wl_event_loop_add_timer(
      loop,
      [](void* data) {
        Impl* self = static_cast<Impl*>(data);
        // The timer fires once per arming, so a steady pace needs the re-arm after each tick. A
        // tick that finds another pacing does nothing and lets the timer rest.
        if (self->cfg.pacing == Pacing::Steady) {
          self->frame_done();
          self->arm_frame_timer();
        }
        return 0;
      },
      this);
  arm_frame_timer();
  // Started last: the thread uses the display, sources and outputs set up above, and the
  // constructor fills them without locks.
  thread = std::thread([this] { run(); });
}

void Compositor::Impl::run() {
  loop_thread = std::this_thread::get_id();
  while (!stopping) {
    // The dispatch below blocks without a timeout, so events queued by tasks or request handlers
    // must be flushed first or the clients would not see them until something else woke the loop.
    // The flush after the loop sends what the last round queued.
    wl_display_flush_clients(display);
    wl_event_loop_dispatch(loop, -1);
  }
  wl_display_flush_clients(display);
}

Compositor::Impl::~Impl() {
  // Setting the flag through call() does two things: it is written on the loop thread, which reads
  // it, and the eventfd write wakes a dispatch that would otherwise block forever.
  call([this] { stopping = true; });
  thread.join();
  // Teardown still triggers destroy callbacks. With the id changed, a call() made from here on
  // runs inline instead of queueing for a thread that has ended.
  loop_thread = std::this_thread::get_id();  // the loop is ours now
  wl_display_destroy_clients(display);
  for (auto& r : relays) r->drain();
  relays.clear();  // the clients see the hang-up
  // The sources live in the display's own event loop, which wl_display_destroy frees, so they are
  // removed before it.
  wl_event_source_remove(listen_source);
  ::close(listen_fd);
  wl_event_source_remove(task_source);
  wl_event_source_remove(frame_timer);
  wl_protocol_logger_destroy(logger);
  wl_list_remove(&client_created.listener.link);
  wl_display_destroy(display);
  {
    std::lock_guard<std::mutex> lock(displays_mu);
    displays.erase(std::find(displays.begin(), displays.end(), std::make_pair(display, this)));
  }
  ::close(task_fd);
  std::error_code ec;
  // A socket path given in the config can lie outside runtime_dir, so it is removed separately.
  // The error_code overloads keep a missing file from throwing out of the destructor.
  std::filesystem::remove(socket_path, ec);
  std::filesystem::remove_all(runtime_dir, ec);
}

// Runs fn on the loop thread and returns once it is done, so that the controls can touch Wayland
// objects and compositor state without locks. The wait is also what lets callers, and the queued
// lambda itself, capture locals by reference. On the loop thread fn runs directly, because
// queueing there would mean waiting for itself.
void Compositor::Impl::call(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == loop_thread) return fn();
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> lock(task_mu);
    tasks.push_back([&] {
      fn();
      done.set_value();
    });
  }
  uint64_t one = 1;
  if (::write(task_fd, &one, sizeof one) < 0) throw std::runtime_error("testcomp: eventfd write");
  done.get_future().wait();
}

// ---- the record ----

void Compositor::Impl::add(Event e) {
  e.time = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(rec_mu);
  // The callback runs with rec_mu held, so it must not call events(), count(), wait_for() or
  // on_event(), which lock the same mutex. It sees the event before threads in wait_for() do.
  record.push_back(std::move(e));
  if (on_event) on_event(record.back());
  rec_cv.notify_all();
}

Event Compositor::Impl::ev(Kind k, wl_resource* on) {
  Event e;
  e.kind = k;
  // With a null resource, client and object keep their defaults and the caller fills them in.
  if (on) {
    e.client = info(wl_resource_get_client(on))->index;
    e.object = wl_resource_get_id(on);
  }
  return e;
}

// Finds the entry of a client or creates it, recording Connect. A disconnect keeps the entry and
// clears its client pointer, so a later wl_client allocated at the same address gets a new entry,
// and numbers are not reused: after clients 1 and 2 have left, the next one is 3.
ClientInfo* Compositor::Impl::info(wl_client* c) {
  for (auto& ci : clients)
    if (ci->client == c) return ci.get();
  // Held by pointer so that its address stays the same when the vector grows; the destroy hook and
  // callers of info() keep raw pointers to it.
  auto ci = std::make_unique<ClientInfo>();
  ci->index = uint32_t(clients.size() + 1);
  ci->client = c;
  ci->comp = this;
  ci->destroy.owner = ci.get();
  // Called before libwayland destroys the client's objects; their destructors record
  // nothing, so the disconnect is the client's last event.
  ci->destroy.listener.notify = [](wl_listener* l, void*) {
    ClientInfo* ci = hook_owner<ClientInfo>(l);
    Event e;
    e.kind = Kind::Disconnect;
    e.client = ci->index;
    // An error seen earlier by the protocol logger is folded into the Disconnect event, where
    // object and interface then name the object the error was raised on.
    if (ci->has_error) {
      e.interface = ci->error_interface;
      e.object = ci->error_object;
      e.code = ci->error_code;
      e.text = ci->error_message;
    }
    ci->client = nullptr;
    ci->comp->add(e);
  };
  wl_client_add_destroy_listener(c, &ci->destroy.listener);
  clients.push_back(std::move(ci));
  Event e;
  e.kind = Kind::Connect;
  e.client = clients.back()->index;
  add(e);
  return clients.back().get();
}

// Client numbers start at 1, which leaves 0 to mean the newest client still connected. Entries of
// disconnected clients are passed over, even when asked for by number.
ClientInfo* Compositor::Impl::live_client(uint32_t index) {
  for (auto it = clients.rbegin(); it != clients.rend(); ++it)
    if ((*it)->client && (index == 0 || (*it)->index == index)) return it->get();
  return nullptr;
}

void record_bind(Compositor::Impl* c, wl_resource* r) {
  Event e = c->ev(Kind::Bind, r);
  e.interface = wl_resource_get_class(r);
  e.version = uint32_t(wl_resource_get_version(r));
  c->add(e);
}

void destroy_request(wl_client*, wl_resource* r) {
  Compositor::Impl* c = comp_of(wl_resource_get_client(r));
  // The event is built and recorded first because wl_resource_destroy frees r, and with it the id
  // and class read here.
  Event e = c->ev(Kind::Destroy, r);
  e.interface = wl_resource_get_class(r);
  c->add(e);
  wl_resource_destroy(r);
}

// ---- globals ----

bool Compositor::Impl::create_global(const std::string& name) {
  wl_global* g = nullptr;
  if (name == "wl_compositor")
    g = wl_global_create(display, &wl_compositor_interface,
                         std::min<int>(int(cfg.compositor_version ? cfg.compositor_version : 4),
                                       wl_compositor_interface.version),
                         this, bind_compositor);
  else if (name == "wl_subcompositor")
    g = wl_global_create(display, &wl_subcompositor_interface, 1, this, bind_subcompositor);
  else if (name == "wp_viewporter")
    g = wl_global_create(display, &wp_viewporter_interface, 1, this, bind_viewporter);
  else if (name == "wl_shm")
    g = wl_global_create(display, &wl_shm_interface, 1, this, bind_shm);
  else if (name == "xdg_wm_base")
    g = wl_global_create(display, &xdg_wm_base_interface,
                         std::min<int>(int(cfg.xdg_wm_base_version ? cfg.xdg_wm_base_version : 3),
                                       xdg_wm_base_interface.version),
                         this, bind_wm_base);
  else if (name == "wl_output") {
    // An announced wl_output needs an Output without a global. If the last one has none, it is
    // used: just added by the caller, or withdrawn earlier, in which case it comes back with its
    // config. Otherwise a new Output is appended with a copy of the last config. So with outputs 0
    // and 1 both announced, announce("wl_output") creates output 2, configured like 1.
    if (outputs.empty() || outputs.back()->global) {
      auto o = std::make_unique<Output>();
      if (!outputs.empty()) o->config = outputs.back()->config;
      outputs.push_back(std::move(o));
    }
    Output* out = outputs.back().get();
    g = out->global = wl_global_create(
        display, &wl_output_interface,
        std::min<int>(int(cfg.output_version ? cfg.output_version : 3), wl_output_interface.version),
        out, bind_output);
  }
  if (!g) return false;
  globals.emplace_back(name, g);
  return true;
}

// ---- outputs ----

void Compositor::Impl::send_output(wl_resource* res, const Output& out) {
  const OutputConfig& c = out.config;
  int v = wl_resource_get_version(res);
  wl_output_send_geometry(res, c.x, c.y, c.physical_width_mm, c.physical_height_mm,
                          WL_OUTPUT_SUBPIXEL_UNKNOWN, c.make.c_str(), c.model.c_str(),
                          WL_OUTPUT_TRANSFORM_NORMAL);
  // The flags combine as bits: a mode that is both current (1) and preferred (2) is sent with 3.
  for (const OutputMode& m : c.modes)
    wl_output_send_mode(res, (m.current ? WL_OUTPUT_MODE_CURRENT : 0) |
                                 (m.preferred ? WL_OUTPUT_MODE_PREFERRED : 0),
                        m.width, m.height, m.refresh_mhz);
  if (v >= WL_OUTPUT_SCALE_SINCE_VERSION) wl_output_send_scale(res, 1);
  if (v >= WL_OUTPUT_NAME_SINCE_VERSION) {
    wl_output_send_name(res, c.name.c_str());
    wl_output_send_description(res, (c.make + " " + c.model).c_str());
  }
  // Last on purpose: done tells the client that the properties sent before it belong together and
  // can be applied.
  if (v >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(res);
}

void Compositor::Impl::bind_output(wl_client* client, void* data, uint32_t version, uint32_t id) {
  Output* out = static_cast<Output*>(data);
  Impl* c = comp_of(client);
  wl_resource* res = wl_resource_create(client, &wl_output_interface, int(version), id);
  // Static because libwayland keeps the pointer and does not copy the table.
  static const struct wl_output_interface impl = {.release = destroy_request};
  // The output outlives its resources (it is freed with the compositor).
  wl_resource_set_implementation(res, &impl, out, [](wl_resource* r) {
    // Keeps the list limited to live resources; set_output_modes sends to each entry, so one left
    // behind would be used after it was freed.
    auto& v = static_cast<Output*>(wl_resource_get_user_data(r))->resources;
    v.erase(std::remove(v.begin(), v.end(), r), v.end());
  });
  out->resources.push_back(res);
  record_bind(c, res);
  c->send_output(res, *out);
}

// ---- controls ----

XdgSurface* Compositor::Impl::toplevel(uint32_t id) const {
  // Searches from the end of the list, and 0 takes the last entry. Object ids are unique just
  // within one client, so if two clients each have a toplevel with the same id, the one later in
  // the list is chosen.
  for (auto it = toplevels.rbegin(); it != toplevels.rend(); ++it)
    if (id == 0 || wl_resource_get_id((*it)->toplevel) == id) return *it;
  return nullptr;
}

void Compositor::Impl::send_configure(XdgSurface* xs, int32_t w, int32_t h,
                                      const std::vector<uint32_t>& states) {
  wl_array arr;
  wl_array_init(&arr);
  for (uint32_t s : states)
    *static_cast<uint32_t*>(wl_array_add(&arr, sizeof s)) = s;
  xdg_toplevel_send_configure(xs->toplevel, w, h, &arr);
  wl_array_release(&arr);
  // The xdg_surface event carries the serial and closes the sequence begun by the toplevel event,
  // so it must follow it. The post-increment leaves next_serial one past the number sent, which
  // configure() relies on.
  uint32_t serial = next_serial++;
  xdg_surface_send_configure(xs->resource, serial);
  Event e = ev(Kind::Configure, xs->toplevel);
  e.width = w;
  e.height = h;
  e.states = states;
  e.serial = serial;
  add(e);
}

void Compositor::Impl::arm_frame_timer() {
  // A timeout of 0 disarms a Wayland timer, so a steady interval of 0 ms is raised to 1 ms to keep
  // it ticking. The else branch uses the same 0 to stop a tick still pending from an earlier
  // steady pacing.
  if (cfg.pacing == Pacing::Steady)
    wl_event_source_timer_update(frame_timer, std::max<int>(1, int(cfg.frame_interval.count())));
  else
    wl_event_source_timer_update(frame_timer, 0);
}

size_t Compositor::Impl::frame_done() {
  std::vector<FrameCallback*> due;
  // Emptying the member first means the loop walks a list that nothing else changes while
  // resources are being destroyed. All callbacks of one round get the same timestamp.
  due.swap(committed_frames);
  uint32_t t = now_ms();
  for (FrameCallback* f : due) {
    Event e;
    e.kind = Kind::FrameDone;
    e.client = f->client;
    e.object = f->surface_id;
    // Taken before the destroy below, after which neither f nor its resource may be touched.
    e.id = wl_resource_get_id(f->resource);
    wl_callback_send_done(f->resource, t);
    wl_resource_destroy(f->resource);  // frees f
    add(e);
  }
  return due.size();
}

void Compositor::Impl::release(BufferRef& ref) {
  if (!ref.resource) return;
  // Built while the reference still names the buffer; after buffer_ref_clear there is nothing to
  // read the id from.
  Event e = ev(Kind::BufferRelease, ref.resource);
  e.buffer = e.object;
  wl_buffer_send_release(ref.resource);
  buffer_ref_clear(ref);
  add(e);
}

size_t Compositor::Impl::release_held() {
  size_t n = 0;
  for (Surface* s : surfaces) {
    for (BufferRef& b : s->held) {
      // Counted before release(), which returns at once for an empty reference: three held entries
      // of which one is empty give 2.
      n += b.resource != nullptr;
      release(b);
    }
    s->held.clear();
  }
  return n;
}

// Surface ids repeat between clients, so pass client when several are connected. With client 0 any
// owner matches and the surface later in the list wins.
Surface* Compositor::Impl::find_surface(uint32_t id, uint32_t client) const {
  for (auto it = surfaces.rbegin(); it != surfaces.rend(); ++it)
    if ((*it)->id == id && (client == 0 || (*it)->client == client)) return *it;
  return nullptr;
}

// ---- the public face ----

Compositor::Compositor(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
Compositor::~Compositor() = default;

const std::string& Compositor::socket_path() const { return impl_->socket_path; }
const std::string& Compositor::runtime_dir() const { return impl_->runtime_dir; }

// Returns a copy taken under the lock, so the caller can walk it while the loop thread goes on
// recording.
Record Compositor::events() const {
  std::lock_guard<std::mutex> lock(impl_->rec_mu);
  return impl_->record;
}

size_t Compositor::count(Kind k) const {
  std::lock_guard<std::mutex> lock(impl_->rec_mu);
  size_t n = 0;
  for (const Event& e : impl_->record) n += e.kind == k;
  return n;
}

bool Compositor::wait_for(const std::function<bool(const Record&)>& pred,
                          milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->rec_mu);
  // pred is tried at once, again after each wakeup and a last time at the timeout. It runs with
  // rec_mu held, so it must use the record it is given and not call events() or count(). Not for
  // use on the loop thread, which would be blocked from recording what is awaited.
  return impl_->rec_cv.wait_for(lock, timeout, [&] { return pred(impl_->record); });
}

std::optional<Event> Compositor::wait_for_event(Kind kind, milliseconds timeout, size_t n,
                                                const std::function<bool(const Event&)>& match) const {
  std::optional<Event> found;
  wait_for(
      [&](const Record& r) {
        // The count starts over at the beginning of the record on each try, so events from before
        // the call count too, and n starts at 1. For Commit, Frame, Commit, asking for Commit with
        // n = 2 gives the third event. To wait for a new one, pass the current count plus 1.
        size_t seen = 0;
        for (const Event& e : r)
          if (e.kind == kind && (!match || match(e)) && ++seen == n) {
            found = e;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

void Compositor::on_event(std::function<void(const Event&)> cb) {
  std::lock_guard<std::mutex> lock(impl_->rec_mu);
  impl_->on_event = std::move(cb);
}

uint32_t Compositor::configure(int32_t width, int32_t height, const std::vector<uint32_t>& states,
                               uint32_t toplevel) {
  uint32_t serial = 0;
  impl_->call([&] {
    if (XdgSurface* xs = impl_->toplevel(toplevel)) {
      impl_->send_configure(xs, width, height, states);
      // send_configure has just used next_serial and advanced it: if it was 7, the client got 7,
      // the counter is 8 and 7 is returned. No other work can come in between on the loop thread.
      // A result of 0 means no toplevel matched.
      serial = impl_->next_serial - 1;
    }
  });
  return serial;
}

uint32_t Compositor::ping(uint32_t client) {
  uint32_t serial = 0;
  impl_->call([&] {
    ClientInfo* ci = impl_->live_client(client);
    if (!ci) return;
    for (wl_resource* wm : impl_->wm_bases) {
      if (wl_resource_get_client(wm) != ci->client) continue;
      // Drawn at the first match, so a client without xdg_wm_base uses up no serial and gives 0. A
      // client that bound it more than once gets the same serial on each binding.
      if (!serial) serial = impl_->next_serial++;
      xdg_wm_base_send_ping(wm, serial);
      Event e = impl_->ev(Kind::Ping, wm);
      e.serial = serial;
      impl_->add(e);
    }
  });
  return serial;
}

bool Compositor::close(uint32_t toplevel) {
  bool ok = false;
  impl_->call([&] {
    if (XdgSurface* xs = impl_->toplevel(toplevel)) {
      xdg_toplevel_send_close(xs->toplevel);
      impl_->add(impl_->ev(Kind::Close, xs->toplevel));
      ok = true;
    }
  });
  return ok;
}

void Compositor::set_pacing(Pacing p, milliseconds interval) {
  impl_->call([&] {
    impl_->cfg.pacing = p;
    impl_->cfg.frame_interval = interval;
    // Re-arming makes the change take effect now: it starts the ticks when switching to Steady and
    // cancels them when leaving it.
    impl_->arm_frame_timer();
  });
}

size_t Compositor::send_frame_done() {
  size_t n = 0;
  impl_->call([&] { n = impl_->frame_done(); });
  return n;
}

void Compositor::set_release(Release r) {
  // Changes the setting alone; buffers already held stay held until release_buffers().
  impl_->call([&] { impl_->cfg.release = r; });
}

size_t Compositor::release_buffers() {
  size_t n = 0;
  impl_->call([&] { n = impl_->release_held(); });
  return n;
}

bool Compositor::drop_client(uint32_t client) {
  bool ok = false;
  impl_->call([&] {
    if (ClientInfo* ci = impl_->live_client(client)) {
      // The destroy listener set in info() runs inside this call, so the Disconnect event is in
      // the record and ci->client is null by the time drop_client returns.
      wl_client_destroy(ci->client);
      ok = true;
    }
  });
  return ok;
}

bool Compositor::protocol_error(uint32_t client) {
  bool ok = false;
  impl_->call([&] {
    ClientInfo* ci = impl_->live_client(client);
    if (!ci) return;
    for (wl_resource* wm_base : impl_->wm_bases) {
      if (wl_resource_get_client(wm_base) != ci->client) continue;
      // Posted on the first xdg_wm_base binding of the client; without one nothing is sent and the
      // result is false. The protocol logger notes the details for the Disconnect event.
      wl_resource_post_error(wm_base, 1, "test error");
      ok = true;
      return;
    }
  });
  return ok;
}

size_t Compositor::client_count() const {
  size_t n = 0;
  impl_->call([&] {
    // Disconnected clients keep their entries with a null pointer, so the size of the list would
    // count everyone who ever connected.
    for (auto& ci : impl_->clients) n += ci->client != nullptr;
  });
  return n;
}

bool Compositor::announce(const std::string& interface) {
  bool ok = false;
  impl_->call([&] { ok = impl_->create_global(interface); });
  return ok;
}

size_t Compositor::remove_globals(const std::string& interface) {
  size_t n = 0;
  impl_->call([&] {
    auto& g = impl_->globals;
    for (auto it = g.begin(); it != g.end();) {
      if (it->first != interface) {
        ++it;
        continue;
      }
      // The Output stays in the list, so its pointer must be cleared: create_global and
      // remove_output take a non-null global to mean that it is announced.
      for (auto& o : impl_->outputs)
        if (o->global == it->second) o->global = nullptr;
      wl_global_destroy(it->second);
      it = g.erase(it);
      ++n;
    }
  });
  return n;
}

void Compositor::add_output(const OutputConfig& out) {
  impl_->call([&] {
    impl_->outputs.push_back(std::make_unique<Output>());
    impl_->outputs.back()->config = out;
    impl_->create_global("wl_output");
  });
}

bool Compositor::remove_output(size_t index) {
  bool ok = false;
  impl_->call([&] {
    // Withdrawing an output leaves its entry in place, so the indexes of the others do not shift
    // and resources already bound keep valid user data. A second call with the same index returns
    // false.
    if (index >= impl_->outputs.size() || !impl_->outputs[index]->global) return;
    wl_global* global = impl_->outputs[index]->global;
    auto& g = impl_->globals;
    for (auto it = g.begin(); it != g.end(); ++it) {
      if (it->second != global) continue;
      g.erase(it);
      break;
    }
    wl_global_destroy(global);
    impl_->outputs[index]->global = nullptr;
    ok = true;
  });
  return ok;
}

bool Compositor::set_output_modes(size_t index, const std::vector<OutputMode>& modes) {
  bool ok = false;
  impl_->call([&] {
    if (index >= impl_->outputs.size()) return;
    Output& out = *impl_->outputs[index];
    out.config.modes = modes;
    // Clients that still hold the output are updated even if its global was withdrawn; later
    // binders get the new modes from the stored config.
    for (wl_resource* r : out.resources) impl_->send_output(r, out);
    ok = true;
  });
  return ok;
}

Image Compositor::compose(uint32_t toplevel) const {
  Image img;
  impl_->call([&] { img = impl_->compose_tree(toplevel); });
  return img;
}

Image Compositor::surface_image(uint32_t surface, uint32_t client) const {
  Image img;
  impl_->call([&] {
    // If no surface matches, the default-constructed Image is returned.
    if (Surface* s = impl_->find_surface(surface, client)) img = surface_content(*s);
  });
  return img;
}

// ---- text ----

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Connect: return "connect";
    case Kind::Bind: return "bind";
    case Kind::Surface: return "surface";
    case Kind::Subsurface: return "subsurface";
    case Kind::XdgSurface: return "xdg_surface";
    case Kind::Toplevel: return "toplevel";
    case Kind::Viewport: return "viewport";
    case Kind::SetAppId: return "set_app_id";
    case Kind::SetTitle: return "set_title";
    case Kind::Request: return "request";
    case Kind::AckConfigure: return "ack_configure";
    case Kind::Pong: return "pong";
    case Kind::Attach: return "attach";
    case Kind::Damage: return "damage";
    case Kind::DamageBuffer: return "damage_buffer";
    case Kind::Frame: return "frame";
    case Kind::Commit: return "commit";
    case Kind::SubsurfacePosition: return "subsurface_position";
    case Kind::ViewportSource: return "viewport_source";
    case Kind::ViewportDestination: return "viewport_destination";
    case Kind::Destroy: return "destroy";
    case Kind::Disconnect: return "disconnect";
    case Kind::Configure: return "configure";
    case Kind::Ping: return "ping";
    case Kind::Close: return "close";
    case Kind::FrameDone: return "frame_done";
    case Kind::BufferRelease: return "release";
  }
  return "?";
}

std::string to_string(const Event& e) {
  std::ostringstream o;
  // Each line is the client number, the kind and then the fields that matter for that kind, for
  // example "1 bind wl_output v3 id 7".
  o << e.client << ' ' << kind_name(e.kind);
  switch (e.kind) {
    case Kind::Connect: break;
    case Kind::Bind: o << ' ' << e.interface << " v" << e.version << " id " << e.object; break;
    case Kind::Surface: o << " id " << e.object; break;
    case Kind::Subsurface:
    case Kind::XdgSurface:
    case Kind::Toplevel:
    case Kind::Viewport: o << " id " << e.object << " parent " << e.parent; break;
    case Kind::SetAppId:
    case Kind::SetTitle: o << ' ' << e.object << " \"" << e.text << '"'; break;
    case Kind::Request:
      o << ' ' << e.text << ' ' << e.object << ' ' << e.x << ' ' << e.y << ' ' << e.width << ' '
        << e.height;
      break;
    case Kind::AckConfigure: o << ' ' << e.object << " serial " << e.serial; break;
    case Kind::Pong:
    case Kind::Ping: o << " serial " << e.serial; break;
    case Kind::Attach: o << ' ' << e.object << " buffer " << e.buffer << " at " << e.x << ',' << e.y; break;
    case Kind::Damage:
    case Kind::DamageBuffer:
    case Kind::ViewportSource:
      o << ' ' << e.object << ' ' << e.x << ',' << e.y << ' ' << e.width << 'x' << e.height;
      break;
    case Kind::ViewportDestination: o << ' ' << e.object << ' ' << e.width << 'x' << e.height; break;
    case Kind::SubsurfacePosition: o << ' ' << e.object << ' ' << e.x << ',' << e.y; break;
    case Kind::Frame:
    case Kind::FrameDone: o << ' ' << e.object << " callback " << e.id; break;
    case Kind::Commit:
      o << ' ' << e.object;
      // A commit without a buffer prints just the surface, as in "1 commit 3"; size, stride and
      // format are shown with a buffer.
      if (e.buffer)
        o << " buffer " << e.buffer << ' ' << e.width << 'x' << e.height << " stride " << e.stride
          << " format " << e.format << (e.all_zero ? " zero" : "");
      break;
    case Kind::Destroy: o << ' ' << e.interface << ' ' << e.object; break;
    case Kind::Disconnect:
      // An interface is set here when the client left after a protocol error, giving for example
      // "2 disconnect error xdg_wm_base@5 code 1: test error"; a plain disconnect ends after the
      // kind.
      if (!e.interface.empty())
        o << " error " << e.interface << '@' << e.object << " code " << e.code << ": " << e.text;
      break;
    case Kind::Configure:
      o << ' ' << e.object << ' ' << e.width << 'x' << e.height << " states";
      for (uint32_t s : e.states) o << ' ' << s;
      o << " serial " << e.serial;
      break;
    case Kind::Close: o << ' ' << e.object; break;
    case Kind::BufferRelease: o << ' ' << e.buffer; break;
  }
  return o.str();
}

// ---- spawning a client of a compositor ----

Child Compositor::spawn(const std::vector<std::string>& argv, const Env& env,
                        const SpawnOptions& opts) {
  // WAYLAND_SOCKET is unset explicitly because libwayland clients prefer it to WAYLAND_DISPLAY,
  // and one inherited from the test's own environment would lead the child elsewhere.
  Env full = {{"WAYLAND_DISPLAY", socket_path()}, {"XDG_RUNTIME_DIR", runtime_dir()},
              {"WAYLAND_SOCKET", std::nullopt}};
  int theirs = -1;
  if (opts.wayland_socket) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      // Our end joins the same path as a connection accepted on the listening socket, and on the
      // loop thread, where the relays are handled. If socketpair fails, the child falls back to
      // WAYLAND_DISPLAY.
      impl_->call([&] { impl_->relay_client(sv[0]); });
      theirs = sv[1];
      // spawn_process places the inherited descriptor at 3 in the child, so this number must match
      // it.
      full["WAYLAND_SOCKET"] = "3";
      full["WAYLAND_DISPLAY"] = std::nullopt;
    }
  }
  // Applied last, so the test's own entries override the defaults above, including an std::nullopt
  // that unsets one of them.
  for (const auto& [k, v] : env) full[k] = v;
  Child c = spawn_process(argv, full, opts, theirs);
  if (theirs >= 0) close(theirs);
  return c;
}

}  // namespace testcomp
