#pragma once
// Shared by the compositor's source files; not part of the library's interface.

#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_compositor.h"
#include "viewporter-server-protocol.h"
#include "xdg-shell-server-protocol.h"

namespace testcomp {

struct Surface;

// A listener that knows its owner, for owners that are not standard-layout.
struct Hook {
  wl_listener listener;
  void* owner;
};
template <class T>
T* hook_owner(wl_listener* l) {
  return static_cast<T*>(reinterpret_cast<Hook*>(l)->owner);
}

// A reference to a wl_buffer that forgets the buffer when the client destroys it.
// The listener comes first so that a wl_listener* is also a BufferRef*.
struct BufferRef {
  wl_listener listener;
  wl_resource* resource;
};
void buffer_ref_set(BufferRef& ref, wl_resource* buffer);  // nullptr clears
void buffer_ref_clear(BufferRef& ref);

// An mmap of a wl_shm_pool; shared by the pool and every buffer made from it.
struct Mapping {
  void* data = nullptr;
  size_t size = 0;
  ~Mapping();
};

struct ShmBuffer {
  std::shared_ptr<Mapping> map;
  int32_t offset, width, height, stride;
  uint32_t format;
};
ShmBuffer* shm_buffer_from(wl_resource* buffer);  // nullptr if not one of ours

struct ClientInfo {
  Compositor::Impl* comp = nullptr;
  uint32_t index = 0;
  wl_client* client = nullptr;  // nullptr once disconnected
  Hook destroy{};
  // the protocol error sent to the client, if any
  bool has_error = false;
  std::string error_interface, error_message;
  uint32_t error_object = 0, error_code = 0;
};

struct XdgSurface {
  Compositor::Impl* comp = nullptr;
  wl_resource* resource = nullptr;
  Surface* surface = nullptr;
  wl_resource* toplevel = nullptr;
  bool initial_commit_seen = false;
};

struct FrameCallback {
  Compositor::Impl* comp;
  wl_resource* resource;
  Surface* surface;  // nullptr once committed
  uint32_t surface_id, client;
};

struct Surface {
  Compositor::Impl* comp = nullptr;
  wl_resource* resource = nullptr;
  uint32_t client = 0, id = 0;

  // state pending until the next commit
  bool attached = false;
  BufferRef pending{};
  std::vector<FrameCallback*> frames;

  // committed content (a copy of the buffer)
  std::vector<uint8_t> bytes;
  int32_t width = 0, height = 0, stride = 0;
  uint32_t format = 0;
  bool has_content = false;
  std::list<BufferRef> held;  // committed, not yet released

  // subsurface role
  Surface* parent = nullptr;
  wl_resource* subsurface = nullptr;
  int32_t sx = 0, sy = 0;
  std::vector<Surface*> stack;  // children and this surface, bottom to top

  // viewport
  wl_resource* viewport = nullptr;
  double src_x = -1, src_y = -1, src_w = -1, src_h = -1;
  int32_t dst_w = -1, dst_h = -1;

  XdgSurface* xdg = nullptr;
};

struct Output {
  OutputConfig config;
  wl_global* global = nullptr;
  std::vector<wl_resource*> resources;
};

// One client connection passed on to libwayland (relay.cc).
struct Relay {
  struct Chunk {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;  // sent with the chunk's first byte
    size_t sent = 0;
  };
  Compositor::Impl* comp = nullptr;
  int client_fd = -1;  // the client's connection; -1 once it has ended
  int server_fd = -1;  // our end of the pair libwayland serves; -1 once libwayland closed it
  wl_event_source* client_source = nullptr;
  wl_event_source* server_source = nullptr;
  std::deque<Chunk> up, down;  // to libwayland, to the client
  bool shut_down = false;      // libwayland has been given the end of the client's stream
  ~Relay();
  void client_gone();
  void update();
  void drain();  // passes on what libwayland said last, without waiting
  static int on_client(int fd, uint32_t mask, void* data);
  static int on_server(int fd, uint32_t mask, void* data);
};

struct Compositor::Impl {
  Config cfg;
  std::string runtime_dir, socket_path;
  wl_display* display = nullptr;
  wl_event_loop* loop = nullptr;
  wl_event_source* task_source = nullptr;
  wl_event_source* listen_source = nullptr;
  int listen_fd = -1;
  std::list<std::unique_ptr<Relay>> relays;
  wl_event_source* frame_timer = nullptr;
  wl_protocol_logger* logger = nullptr;
  Hook client_created{};
  int task_fd = -1;
  std::thread thread;
  std::atomic<std::thread::id> loop_thread{};
  bool stopping = false;

  // tasks posted by other threads
  std::mutex task_mu;
  std::deque<std::function<void()>> tasks;

  // the record
  mutable std::mutex rec_mu;
  mutable std::condition_variable rec_cv;
  Record record;
  std::function<void(const Event&)> on_event;

  // loop-thread state
  std::vector<std::unique_ptr<ClientInfo>> clients;
  std::vector<std::pair<std::string, wl_global*>> globals;
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<Surface*> surfaces;
  std::vector<XdgSurface*> toplevels;  // those with an xdg_toplevel, oldest first
  std::vector<wl_resource*> wm_bases;
  std::vector<FrameCallback*> committed_frames;
  uint32_t next_serial = 1;

  explicit Impl(Config c);
  ~Impl();
  void run();
  void call(const std::function<void()>& fn);  // on the loop thread, waits

  void add(Event e);  // appends to the record (loop thread)
  Event ev(Kind k, wl_resource* on);  // an event about a request on `on`
  ClientInfo* info(wl_client* c);

  bool relay_client(int client_fd);  // takes the fd; false if the client could not be made
  void end_relay_if_done(Relay* r);
  bool create_global(const std::string& interface);
  void arm_frame_timer();
  size_t frame_done();
  size_t release_held();
  void release(BufferRef& ref);
  void send_configure(XdgSurface* xs, int32_t w, int32_t h, const std::vector<uint32_t>& states);
  XdgSurface* toplevel(uint32_t id) const;
  ClientInfo* live_client(uint32_t index);
  Surface* find_surface(uint32_t id, uint32_t client) const;
  Image compose_tree(uint32_t toplevel) const;
  void send_output(wl_resource* res, const Output& out);

  // per-protocol globals (surfaces.cc, shell.cc, shm.cc)
  static void bind_compositor(wl_client*, void*, uint32_t, uint32_t);
  static void bind_subcompositor(wl_client*, void*, uint32_t, uint32_t);
  static void bind_viewporter(wl_client*, void*, uint32_t, uint32_t);
  static void bind_shm(wl_client*, void*, uint32_t, uint32_t);
  static void bind_wm_base(wl_client*, void*, uint32_t, uint32_t);
  static void bind_output(wl_client*, void*, uint32_t, uint32_t);
  void surface_commit(Surface* s);
};

Compositor::Impl* comp_of(wl_client* c);
Surface* surface_from(wl_resource* r);
void record_bind(Compositor::Impl* c, wl_resource* r);
void destroy_request(wl_client*, wl_resource* r);  // records Destroy, destroys r
Image surface_content(const Surface& s);

}  // namespace testcomp
