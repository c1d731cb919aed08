#pragma once
// A scriptable headless Wayland compositor for tests (target testcomp::compositor).
//
//   testcomp::Config cfg;                      // globals and policies, see Config
//   testcomp::Compositor comp(cfg);            // own thread, own socket, own runtime dir
//   testcomp::Child app = comp.spawn({"lensframe"}, {{"ENABLE_V4L2_PATH", "no"}});
//   ASSERT_TRUE(comp.wait_for_event(testcomp::Kind::AckConfigure, 5s));
//   uint32_t serial = comp.configure(800, 600, {testcomp::Fullscreen});
//   EXPECT_TRUE(comp.wait_for([](const testcomp::Record& r) { ... }, 5s));
//   testcomp::Image shot = comp.compose();     // the toplevel with its subsurfaces
//   shot.save_png("shot.png"); EXPECT_EQ(shot.at(10, 10), 0xff000000u);
//   app.interrupt(); ASSERT_TRUE(app.wait_exit(5s)); EXPECT_EQ(app.exit_status(), 0);
//
// Globals: wl_compositor (version 1 to 5), wl_subcompositor, wp_viewporter, wl_shm (own
// implementation, any format list), xdg_wm_base (1 to 5), wl_output (1 to 4). No
// wl_seat, no dmabuf. Versions above what the protocol files allow are lowered to that.
//
// The record: every request the clients make that matters to a test, and every event the
// compositor sends on its own initiative (configure, ping, close, frame done, release),
// appended in the order they happen to one Record of Events. A client's Disconnect is its
// last event, recorded after every request it sent before it hung up (libwayland on its
// own drops what comes with a hang-up; connections run through a relay that does not).
// Objects are named by their protocol ids (as WAYLAND_DEBUG prints them) together with the
// client number (1 = the first connection, 2 = the next...).
//
// Threads: all public member functions are thread-safe; they run their work on the
// compositor's thread and return when it is done. Callbacks given to on_event() and the
// predicates given to wait_for() run with the record locked: keep them short and do not
// call back into the Compositor from them. Never sleep: wait on the record or the child.
//
// Pixels: surface content is copied at commit, so buffers may be released at once and a
// later compose() still shows what was committed. Subsurface commits and positions take
// effect at once (as if every subsurface were desynchronised); buffer scale and transform
// are ignored. Pixel reading understands ARGB8888 and XRGB8888.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace testcomp {

using std::chrono::milliseconds;

// ---- configuration ----

// wl_shm format codes (wl_shm.format)
constexpr uint32_t kArgb8888 = 0;
constexpr uint32_t kXrgb8888 = 1;

// xdg_toplevel.state values
enum State : uint32_t { Maximized = 1, Fullscreen = 2, Resizing = 3, Activated = 4,
                        TiledLeft = 5, TiledRight = 6, TiledTop = 7, TiledBottom = 8 };

// When frame callbacks get their done event.
enum class Pacing {
  Steady,    // every Config::frame_interval, for every callback committed so far
  OnDemand,  // only when the test calls send_frame_done()
  None,      // never
};

// When a committed wl_buffer gets its release event.
enum class Release {
  OnNewerCommit,  // when the surface commits another buffer (or a null attach), like a real compositor
  Immediate,      // right after the commit that showed it (its content has been copied)
  Hold,           // never, until release_buffers()
};

struct OutputMode {
  int32_t width = 0, height = 0;
  int32_t refresh_mhz = 60000;
  bool current = false;  // sent with WL_OUTPUT_MODE_CURRENT
  bool preferred = false;
};

struct OutputConfig {
  std::string name = "TEST-1";  // wl_output.name (version 4)
  int32_t x = 0, y = 0;
  int32_t physical_width_mm = 300, physical_height_mm = 200;
  std::string make = "testcomp", model = "virtual";
  std::vector<OutputMode> modes = {{1920, 1080, 60000, true, true}};
};

struct Config {
  std::string socket_path;             // absolute path to listen on; empty = in runtime_dir()
  uint32_t compositor_version = 4;     // wl_compositor (4: damage_buffer); 0 = not announced
  bool subcompositor = true;           // wl_subcompositor
  bool viewporter = true;              // wp_viewporter
  bool shm = true;                     // wl_shm
  std::vector<uint32_t> shm_formats = {kArgb8888, kXrgb8888};  // sent in this order
  uint32_t xdg_wm_base_version = 3;    // 0 = no xdg_wm_base
  uint32_t output_version = 3;         // wl_output (4 adds name and description)
  std::vector<OutputConfig> outputs;   // zero, one or more wl_output globals
  // On the first commit of an xdg toplevel's surface, send configure(0, 0, no states)
  // and an xdg_surface.configure, as desktop compositors do. Turn off to script the
  // first configure with configure().
  bool auto_configure = true;
  // Ping every xdg_wm_base right after binding it: the ping arrives together with the
  // events that answer the binds (during a client's start-up roundtrips).
  bool ping_on_bind = false;
  Pacing pacing = Pacing::Steady;
  milliseconds frame_interval{16};
  Release release = Release::OnNewerCommit;
};

// ---- the record ----

enum class Kind {
  // requests of the clients
  Connect,       // a client connected
  Bind,          // interface, version, object = new id
  Surface,       // wl_compositor.create_surface: object = surface
  Subsurface,    // object = child surface, parent = parent surface, id = subsurface object
  XdgSurface,    // object = xdg_surface, parent = its wl_surface
  Toplevel,      // object = xdg_toplevel, parent = its xdg_surface
  Viewport,      // object = wp_viewport, parent = its wl_surface
  SetAppId,      // object = toplevel, text
  SetTitle,      // object = toplevel, text
  Request,       // other requests, text = name, object = where sent: "xdg_toplevel." +
                 // set_parent, move, resize, set_max_size / set_min_size (width, height),
                 // set_maximized, unset_maximized, set_fullscreen, unset_fullscreen,
                 // set_minimized; "xdg_surface.set_window_geometry" (x, y, width,
                 // height); "xdg_surface.get_popup"
  AckConfigure,  // object = xdg_surface, serial
  Pong,          // object = xdg_wm_base, serial
  Attach,        // object = surface, buffer (0 for a null attach), x/y = offset
  Damage,        // object = surface, x, y, width, height (surface coordinates)
  DamageBuffer,  // object = surface, x, y, width, height (buffer coordinates)
  Frame,         // object = surface, id = callback
  Commit,        // object = surface; if a buffer was attached since the last commit:
                 // buffer, width, height, stride, format, all_zero (every byte of the
                 // buffer's height*stride bytes is zero); buffer = 0 otherwise
  SubsurfacePosition,  // object = child surface, x, y
  ViewportSource,      // object = surface, x, y, width, height (whole pixels; -1 = unset)
  ViewportDestination, // object = surface, width, height (-1 = unset)
  Destroy,       // a destructor request (wl_surface, wl_buffer, wl_shm_pool, wl_region,
                 // wl_subsurface, wl_subcompositor, wp_viewport(er), xdg_wm_base,
                 // xdg_surface, xdg_toplevel, xdg_popup, xdg_positioner, wl_output.release):
                 // interface, object
  Disconnect,    // the client is gone; if it got a protocol error: interface and object
                 // it was sent on, code, text = message; interface "" if none
  // events the compositor sent on its own initiative
  Configure,     // object = toplevel, width, height, states, serial (of the xdg_surface.configure)
  Ping,          // object = xdg_wm_base, serial
  Close,         // object = toplevel
  FrameDone,     // object = surface, id = callback
  BufferRelease, // object = buffer = the wl_buffer
};
const char* kind_name(Kind);

struct Event {
  Kind kind{};
  uint32_t client = 0;  // 1, 2, ... in order of connection
  uint32_t object = 0;
  uint32_t parent = 0;
  uint32_t id = 0;
  std::string interface;
  uint32_t version = 0;
  uint32_t serial = 0;
  std::string text;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t stride = 0;
  uint32_t format = 0;
  uint32_t buffer = 0;
  bool all_zero = false;
  uint32_t code = 0;
  std::vector<uint32_t> states;
  std::chrono::steady_clock::time_point time;
};
// One line, e.g. "1 commit 3 buffer 9 640x720 stride 2560 format 1 zero" (client, kind, ...).
std::string to_string(const Event&);

using Record = std::vector<Event>;

// ---- pixels ----

// 32-bit pixels, 0xAARRGGBB; XRGB8888 content is read with alpha 0xff.
struct Image {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // row-major, width * height
  uint32_t at(int32_t x, int32_t y) const { return pixels[size_t(y) * width + x]; }
  bool empty() const { return pixels.empty(); }
  bool save_png(const std::string& path) const;  // false (and a line on stderr) on failure
  // Number of pixels whose colour is within `tolerance` (per channel, alpha ignored) of rgb.
  size_t count(uint32_t rgb, int tolerance = 0) const;
};

// ---- child processes (the suite's one helper, see child_process.h) ----

using testchild::Child;
using testchild::Env;
using testchild::SpawnOptions;
using testchild::spawn_process;

// ---- the compositor ----

class Compositor {
 public:
  explicit Compositor(Config cfg = {});
  ~Compositor();  // stops the thread, disconnects clients, removes the runtime dir
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  const std::string& socket_path() const;  // absolute: usable as WAYLAND_DISPLAY
  const std::string& runtime_dir() const;  // private, mode 0700: usable as XDG_RUNTIME_DIR

  // Starts a client of this compositor (see spawn_process) with WAYLAND_DISPLAY =
  // socket_path() and XDG_RUNTIME_DIR = runtime_dir(), or with WAYLAND_SOCKET=3 and no
  // WAYLAND_DISPLAY if opts.wayland_socket; `env` is applied last and may undo either.
  Child spawn(const std::vector<std::string>& argv, const Env& env = {},
              const SpawnOptions& opts = {});

  // -- the record --
  Record events() const;  // a copy
  size_t count(Kind) const;
  // Waits until pred(record) holds; false on timeout. pred runs under the record lock.
  bool wait_for(const std::function<bool(const Record&)>& pred, milliseconds timeout) const;
  // Waits for the n-th (1-based) event of `kind`, optionally also matching `match`.
  std::optional<Event> wait_for_event(Kind kind, milliseconds timeout, size_t n = 1,
                                      const std::function<bool(const Event&)>& match = {}) const;
  // Called on the compositor thread for every new event (e.g. to print it).
  void on_event(std::function<void(const Event&)> cb);

  // -- controls --
  // `toplevel` is an xdg_toplevel object id and `client` a client number; 0 picks the
  // newest live one. Without a match they do nothing and return 0 / false.
  // xdg_toplevel.configure then xdg_surface.configure; returns the serial.
  uint32_t configure(int32_t width, int32_t height, const std::vector<uint32_t>& states = {},
                     uint32_t toplevel = 0);
  uint32_t ping(uint32_t client = 0);  // on every xdg_wm_base of the client; returns the serial
  bool close(uint32_t toplevel = 0);
  void set_pacing(Pacing p, milliseconds interval = milliseconds(16));
  size_t send_frame_done();            // done for every committed callback; returns how many
  void set_release(Release r);
  size_t release_buffers();            // release every held buffer; returns how many
  bool drop_client(uint32_t client = 0);  // wl_client_destroy: the client sees a hang-up
  // A protocol error (xdg_wm_base, code 1, "test error") on the client's first
  // xdg_wm_base: the client sees a fatal error, then the hang-up.
  bool protocol_error(uint32_t client = 0);
  size_t client_count() const;         // connected now

  // -- globals while running --
  // Announces one more global of the interface ("wl_compositor", "wl_subcompositor",
  // "wp_viewporter", "wl_shm", "xdg_wm_base", "wl_output": the last output config or a
  // default one), at the configured version (4 for wl_compositor, 3 for xdg_wm_base if
  // that was 0). Returns false for an unknown name.
  bool announce(const std::string& interface);
  size_t remove_globals(const std::string& interface);  // sends global_remove; returns how many
  void add_output(const OutputConfig& out);
  // Removes the global of output `index` (in order of creation) alone; false if it has none.
  bool remove_output(size_t index);
  // Replaces the modes of output `index` (in order of creation) and sends every client
  // that bound it what it got at bind: geometry, the modes, scale/name/done as its
  // version allows. False if there is no such output.
  bool set_output_modes(size_t index, const std::vector<OutputMode>& modes);

  // -- pixels --
  // The newest live toplevel's (or the given toplevel's) surface tree composed into one
  // image of the toplevel surface's size: the surface and its subsurfaces at their
  // positions and in their stacking order, viewport source and destination applied
  // (nearest pixel), alpha-blended over black; an unmapped surface hides its
  // subsurfaces. Empty if the toplevel surface shows nothing.
  Image compose(uint32_t toplevel = 0) const;
  // The last committed content of one surface, as committed (no viewport applied).
  Image surface_image(uint32_t surface, uint32_t client = 0) const;

  struct Impl;
 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testcomp
