// The test compositor against a client driven step by step from the test.
#include <gtest/gtest.h>
#include <png.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <filesystem>

#include "test_compositor.h"
#include "tiny_client.h"

using namespace std::chrono_literals;
using testcomp::Compositor;
using testcomp::Config;
using testcomp::Event;
using testcomp::Kind;
using testcomp::Record;

namespace {

// Keeps the order and the duplicates of c.globals, so a comparison also checks the order, and two
// wl_output entries stay two.
std::vector<std::string> names(const TinyClient& c) {
  std::vector<std::string> v;
  for (auto& g : c.globals) v.push_back(g.first);
  return v;
}

// Gives the version of the first match. 0 can stand for "not announced" because Wayland versions
// start at 1.
uint32_t announced_version(const TinyClient& c, const std::string& iface) {
  for (auto& g : c.globals)
    if (g.first == iface) return g.second;
  return 0;
}

}  // namespace

// One configuration and what a client must see of it. Both lists are compared whole, so an extra,
// missing or reordered entry fails the test.
struct GlobalsCase {
  const char* name;
  std::function<void(Config&)> edit;
  std::vector<std::string> globals;
  std::vector<uint32_t> formats;
};

// GoogleTest finds this by argument-dependent lookup and then names the case in failure messages
// instead of dumping the bytes of the struct.
void PrintTo(const GlobalsCase& c, std::ostream* os) { *os << c.name; }

class Globals : public testing::TestWithParam<GlobalsCase> {};

TEST_P(Globals, AreAnnouncedAsConfigured) {
  Config cfg;
  // The edit starts from a default Config and has to come before the compositor is built from it.
  GetParam().edit(cfg);
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(names(c), GetParam().globals);
  EXPECT_EQ(c.formats, GetParam().formats);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores. Formats 0 and 1 are the wl_shm codes of ARGB8888 and XRGB8888.
INSTANTIATE_TEST_SUITE_P(
    Compositor, Globals,
    testing::Values(
        GlobalsCase{"Default", [](Config&) {},
                    {"wl_compositor", "wl_subcompositor", "wp_viewporter", "wl_shm", "xdg_wm_base"},
                    {0, 1}},
        GlobalsCase{"ArgbOnly", [](Config& c) { c.shm_formats = {testcomp::kArgb8888}; },
                    {"wl_compositor", "wl_subcompositor", "wp_viewporter", "wl_shm", "xdg_wm_base"},
                    {0}},
        GlobalsCase{"NoShmNoXdg",
                    [](Config& c) {
                      // Without wl_shm there is nothing to send format events, so the expected
                      // formats are empty too. Version 0 leaves xdg_wm_base out.
                      c.shm = false;
                      c.xdg_wm_base_version = 0;
                    },
                    {"wl_compositor", "wl_subcompositor", "wp_viewporter"}, {}},
        GlobalsCase{"BareWithTwoOutputs",
                    [](Config& c) {
                      c.subcompositor = c.viewporter = false;
                      // Each configured output is a global of its own, so wl_output is expected
                      // twice, after the others.
                      c.outputs = {testcomp::OutputConfig{}, testcomp::OutputConfig{}};
                    },
                    {"wl_compositor", "wl_shm", "xdg_wm_base", "wl_output", "wl_output"}, {0, 1}}),
    [](const testing::TestParamInfo<GlobalsCase>& i) { return i.param.name; });

TEST(Compositor, AnnouncesTheConfiguredVersionsAndRecordsBinds) {
  Config cfg;
  cfg.compositor_version = 5;
  cfg.xdg_wm_base_version = 2;
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(announced_version(c, "wl_compositor"), 5u);
  EXPECT_EQ(announced_version(c, "xdg_wm_base"), 2u);
  // The last argument picks the match by position, 1 being the first. The client's first bind is
  // the one of wl_compositor, announced as 5 but requested as 4, which tells the two versions
  // apart.
  auto bind = comp.wait_for_event(Kind::Bind, 2s, 1);
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->interface, "wl_compositor");
  EXPECT_EQ(bind->version, 4u);  // what the client asked for
  EXPECT_EQ(bind->client, 1u);
}

TEST(Compositor, OutputsSendTheirModesAndCanChangeThem) {
  Config cfg;
  testcomp::OutputConfig out;
  out.modes = {{1024, 768, 60000, false, false}, {1920, 1080, 60000, true, true}};
  cfg.outputs = {out};
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());
  ASSERT_EQ(c.modes.size(), 2u);
  // WL_OUTPUT_MODE_CURRENT is bit 1, so the masked value is 1 exactly when this mode is the
  // current one.
  EXPECT_EQ(c.modes[1].flags & WL_OUTPUT_MODE_CURRENT, 1u);
  EXPECT_EQ(c.modes[1].width, 1920);

  // The output is already bound, so the change reaches the client as one more mode event. The
  // client appends it to the two it has, which puts it at index 2.
  ASSERT_TRUE(comp.set_output_modes(0, {{800, 600, 60000, true, false}}));
  c.roundtrip();
  ASSERT_EQ(c.modes.size(), 3u);
  EXPECT_EQ(c.modes[2].width, 800);
  // Only output 0 exists; an index past the end is refused.
  EXPECT_FALSE(comp.set_output_modes(1, {}));
}

TEST(Compositor, GlobalsCanBeAnnouncedAgainAndRemoved) {
  Compositor comp;
  TinyClient c(comp.socket_path());
  ASSERT_TRUE(comp.announce("wl_shm"));
  ASSERT_TRUE(comp.announce("wl_output"));
  // An interface the compositor does not provide is refused rather than announced.
  EXPECT_FALSE(comp.announce("wl_seat"));
  // Two roundtrips are needed: the first brings the new globals, which the client binds, and the
  // second brings what those binds trigger, such as the mode of the new output.
  c.roundtrip();
  c.roundtrip();
  std::vector<std::string> now = names(c);
  EXPECT_EQ(std::count(now.begin(), now.end(), "wl_shm"), 2);
  EXPECT_EQ(c.outputs.size(), 1u);
  EXPECT_EQ(c.modes.size(), 1u);
  // Counts both the wl_shm from the start and the one announced later.
  EXPECT_EQ(comp.remove_globals("wl_shm"), 2u);
  // Five binds for the default globals, then one each for the second wl_shm and the wl_output: 5 +
  // 2 = 7.
  EXPECT_EQ(comp.count(Kind::Bind), 7u);
}

TEST(Compositor, RecordsTheToplevelAndScriptsConfigurePingAndClose) {
  Config cfg;
  // With automatic configures off, last_configure stays 0 after the commit until the test sends
  // one itself.
  cfg.auto_configure = false;
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());
  auto w = c.toplevel("tiny");
  xdg_toplevel_set_title(w.toplevel, "Tiny");
  c.roundtrip();
  EXPECT_EQ(c.last_configure, 0u);

  // A serial of 0 would mean that nothing was sent, so it is ruled out before the serial is
  // compared with the ack.
  uint32_t serial = comp.configure(800, 600, {testcomp::Fullscreen, testcomp::Activated});
  ASSERT_NE(serial, 0u);
  c.roundtrip();
  EXPECT_EQ(c.configured_width, 800);
  // The xdg_toplevel codes: fullscreen is 2 and activated is 4.
  EXPECT_EQ(c.configured_states, (std::vector<uint32_t>{2, 4}));
  // The client acks while it handles the configure, so the ack can reach the compositor after the
  // roundtrip has returned. Hence a wait, not a plain look at the record.
  auto ack = comp.wait_for_event(Kind::AckConfigure, 2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->serial, serial);

  uint32_t ping = comp.ping();
  ASSERT_NE(ping, 0u);
  c.roundtrip();
  auto pong = comp.wait_for_event(Kind::Pong, 2s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->serial, ping);

  EXPECT_TRUE(comp.close());
  c.roundtrip();
  EXPECT_EQ(c.closed, 1);

  // The order of what the client asked for.
  std::vector<Kind> kinds;
  // Kinds such as Bind, AckConfigure and Pong are left out, which keeps the expected sequence
  // fixed. SetTitle comes last because toplevel() has already committed when the test sets the
  // title.
  for (const Event& e : comp.events())
    if (e.kind == Kind::Surface || e.kind == Kind::XdgSurface || e.kind == Kind::Toplevel ||
        e.kind == Kind::SetAppId || e.kind == Kind::Commit || e.kind == Kind::SetTitle)
      kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Surface, Kind::XdgSurface, Kind::Toplevel,
                                      Kind::SetAppId, Kind::Commit, Kind::SetTitle}));
  // No waiting is needed: the title was found in the record just above.
  auto title = comp.wait_for_event(Kind::SetTitle, 0ms);
  EXPECT_EQ(title->text, "Tiny");
}

TEST(Compositor, PingsAsSoonAsTheShellIsBound) {
  Config cfg;
  cfg.ping_on_bind = true;
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());  // two roundtrips: the first binds, the second pongs
  // The ping must already be recorded once the constructor returns, so its timeout is zero. The
  // pong may still be on its way.
  auto ping = comp.wait_for_event(Kind::Ping, 0ms);
  auto pong = comp.wait_for_event(Kind::Pong, 2s);
  ASSERT_TRUE(ping && pong);
  EXPECT_EQ(pong->serial, ping->serial);
}

TEST(Compositor, AutoConfigureFollowsTheFirstCommit) {
  Compositor comp;
  TinyClient c(comp.socket_path());
  // toplevel() ends with a commit that has no buffer, the initial commit xdg-shell asks for before
  // a first configure.
  c.toplevel("tiny");
  c.roundtrip();
  auto conf = comp.wait_for_event(Kind::Configure, 2s);
  ASSERT_TRUE(conf);
  // A width of 0 leaves the size to the client.
  EXPECT_EQ(conf->width, 0);
  EXPECT_TRUE(conf->states.empty());
  EXPECT_EQ(c.last_configure, conf->serial);
}

TEST(Compositor, ComposesSubsurfacesWithViewportsAndReadsBuffers) {
  Compositor comp;
  TinyClient c(comp.socket_path());
  auto w = c.toplevel("tiny");
  // This roundtrip must come before the attach: in xdg-shell, a buffer attached before the first
  // configure is a protocol error.
  c.roundtrip();
  wl_surface_attach(w.surface, c.buffer(100, 80, 0xff0000), 0, 0);
  wl_surface_damage_buffer(w.surface, 0, 0, 100, 80);
  wl_surface_commit(w.surface);

  wl_surface* child = wl_compositor_create_surface(c.compositor);
  wl_subsurface* sub = wl_subcompositor_get_subsurface(c.subcompositor, child, w.surface);
  wl_subsurface_set_position(sub, 20, 30);
  wp_viewport* vp = wp_viewporter_get_viewport(c.viewporter, child);
  // Scales the 10x10 buffer to 40x20. At position (20, 30) it covers x 20 to 59 and y 30 to 49.
  wp_viewport_set_destination(vp, 40, 20);
  wl_surface_attach(child, c.buffer(10, 10, 0x0000ff), 0, 0);
  // The parent is not committed again, so the pixel checks below rely on compose() showing the
  // child's content and position without that.
  wl_surface_commit(child);

  // This surface gets no role and no parent. It serves only the all_zero check and must not show
  // in the composed image.
  wl_surface* black = wl_compositor_create_surface(c.compositor);
  wl_surface_attach(black, c.buffer(4, 4, 0), 0, 0);
  wl_surface_commit(black);
  c.roundtrip();

  Record r = comp.events();
  std::vector<Event> commits;
  // Skips the toplevel's initial commit, which has no buffer. What remains is the parent at 0, the
  // child at 1 and the black surface at 2.
  for (const Event& e : r)
    if (e.kind == Kind::Commit && e.buffer) commits.push_back(e);
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0].width, 100);
  // 100 pixels of 4 bytes each.
  EXPECT_EQ(commits[0].stride, 400);
  EXPECT_EQ(commits[0].format, testcomp::kXrgb8888);
  EXPECT_FALSE(commits[0].all_zero);
  EXPECT_TRUE(commits[2].all_zero);

  testcomp::Image img = comp.compose();
  ASSERT_EQ(img.width, 100);
  ASSERT_EQ(img.height, 80);
  // The buffers are XRGB, without alpha; the composed image has ff there, so red reads as
  // 0xffff0000.
  EXPECT_EQ(img.at(5, 5), 0xffff0000u);
  EXPECT_EQ(img.at(20, 30), 0xff0000ffu);
  // The last pixel inside the child, 20 + 40 - 1 = 59 and 30 + 20 - 1 = 49. One step to the right
  // the parent's red is back.
  EXPECT_EQ(img.at(59, 49), 0xff0000ffu);
  EXPECT_EQ(img.at(60, 49), 0xffff0000u);
  // The colour is given without its alpha byte. All 800 scaled pixels count, so nothing hides or
  // clips the child.
  EXPECT_EQ(img.count(0x0000ff), 40u * 20u);
  // surface_image gives the buffer as attached, 10 wide, not the 40 of the viewport.
  EXPECT_EQ(comp.surface_image(commits[1].object).width, 10);

  std::string path = comp.runtime_dir() + "/shot.png";
  ASSERT_TRUE(img.save_png(path));
  png_image png{};
  // libpng's simplified API wants the struct zeroed and the version set before the first call.
  png.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&png, path.c_str()));
  EXPECT_EQ(png.width, 100u);
  // BGRA bytes read as 0xAARRGGBB words on a little-endian machine, the layout of img.pixels, so
  // the two vectors can be compared directly.
  png.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> back(100 * 80);
  ASSERT_TRUE(png_image_finish_read(&png, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(back, img.pixels);
}

TEST(Compositor, FrameCallbacksOnDemand) {
  Config cfg;
  // On demand, a callback fires only when the test calls send_frame_done, which returns how many
  // it fired.
  cfg.pacing = testcomp::Pacing::OnDemand;
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());
  wl_surface* s = wl_compositor_create_surface(c.compositor);
  c.frame(s);
  c.roundtrip();
  EXPECT_EQ(comp.send_frame_done(), 0u);  // not committed yet
  wl_surface_commit(s);
  c.roundtrip();
  // The commit makes the callback eligible but does not fire it.
  EXPECT_EQ(c.frames_done, 0);
  EXPECT_EQ(comp.send_frame_done(), 1u);
  c.roundtrip();
  EXPECT_EQ(c.frames_done, 1);
  EXPECT_EQ(comp.count(Kind::FrameDone), 1u);
}

TEST(Compositor, FrameCallbacksAtASteadyRate) {
  Config cfg;
  cfg.frame_interval = 5ms;
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());
  wl_surface* s = wl_compositor_create_surface(c.compositor);
  for (int i = 0; i < 3; ++i) {
    c.frame(s);
    wl_surface_commit(s);
    // wait_for_event watches the compositor's record and sends nothing for the client. Without the
    // flush the requests could stay in the client's buffer until the wait times out.
    wl_display_flush(c.display);
    // Waits for the event numbered i + 1, so that an earlier frame's event cannot satisfy it.
    ASSERT_TRUE(comp.wait_for_event(Kind::FrameDone, 2s, size_t(i + 1)));
    while (c.frames_done < i + 1) wl_display_dispatch(c.display);
  }
}

// after_first and after_second are running totals of releases seen by the client;
// by_release_buffers is how many more an explicit release_buffers() then adds.
struct ReleaseCase {
  const char* name;
  testcomp::Release policy;
  int after_first, after_second, by_release_buffers;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class Releases : public testing::TestWithParam<ReleaseCase> {};

TEST_P(Releases, FollowThePolicy) {
  Config cfg;
  cfg.release = GetParam().policy;
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());
  wl_surface* s = wl_compositor_create_surface(c.compositor);
  wl_surface_attach(s, c.buffer(8, 8, 1), 0, 0);
  wl_surface_commit(s);
  c.roundtrip();
  EXPECT_EQ(c.released, GetParam().after_first);
  // A second buffer replaces the first on the same surface, the moment at which the policies
  // differ.
  wl_surface_attach(s, c.buffer(8, 8, 2), 0, 0);
  wl_surface_commit(s);
  c.roundtrip();
  EXPECT_EQ(c.released, GetParam().after_second);
  EXPECT_EQ(comp.release_buffers(), size_t(GetParam().by_release_buffers));
  c.roundtrip();
  EXPECT_EQ(c.released, GetParam().after_second + GetParam().by_release_buffers);
  // Each release the client saw must have been recorded once, and none besides.
  EXPECT_EQ(comp.count(Kind::BufferRelease), size_t(c.released));
}

// Two buffers are used, so after_second plus by_release_buffers is 2 in each case. With
// OnNewerCommit the second commit frees the first buffer (1) and release_buffers() the one still
// attached (1).
INSTANTIATE_TEST_SUITE_P(Compositor, Releases,
                         testing::Values(ReleaseCase{"OnNewerCommit", testcomp::Release::OnNewerCommit, 0, 1, 1},
                                         ReleaseCase{"Immediate", testcomp::Release::Immediate, 1, 2, 0},
                                         ReleaseCase{"Hold", testcomp::Release::Hold, 0, 0, 2}),
                         [](const testing::TestParamInfo<ReleaseCase>& i) { return i.param.name; });

// A request sequence that breaks the protocol, and the error it must lead to.
struct ErrorCase {
  const char* name;
  // Provokes the error; returns the id of the object it should be reported on.
  std::function<uint32_t(TinyClient&)> provoke;
  std::string interface;
  // Error codes are numbered per interface, so a code means something only together with the
  // interface above.
  uint32_t code;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Wayland's object types are opaque structs unrelated to each other in C++, hence void*. The
// pointer must be a client-side proxy, as the cast checks nothing.
uint32_t id_of(void* proxy) { return wl_proxy_get_id(static_cast<wl_proxy*>(proxy)); }

class ProtocolErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ProtocolErrors, AreRecordedWithTheirObject) {
  Config cfg;
  // Leaves ARGB8888 out, which the UnofferedShmFormat case depends on.
  cfg.shm_formats = {testcomp::kXrgb8888};
  Compositor comp(cfg);
  TinyClient c(comp.socket_path());
  uint32_t object = GetParam().provoke(c);
  // The roundtrip sends the provoking requests and fails because the error ends the connection.
  EXPECT_EQ(c.roundtrip(), -1);
  auto gone = comp.wait_for_event(Kind::Disconnect, 2s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->interface, GetParam().interface);
  EXPECT_EQ(gone->object, object);
  EXPECT_EQ(gone->code, GetParam().code);
  EXPECT_NE(testcomp::to_string(*gone).find(" error " + GetParam().interface + "@"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Compositor, ProtocolErrors,
    testing::Values(
        ErrorCase{"UnofferedShmFormat",
                  [](TinyClient& c) {
                    int fd = memfd_create("bad", MFD_CLOEXEC);
                    // A 4x4 buffer with stride 16 takes exactly 64 bytes, so it fits the pool and
                    // only its format is at fault.
                    EXPECT_EQ(ftruncate(fd, 64), 0);
                    wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, 64);
                    // libwayland duplicates the descriptor when it queues the request, so it can
                    // be closed before anything is flushed.
                    close(fd);
                    wl_shm_pool_create_buffer(pool, 0, 4, 4, 16, WL_SHM_FORMAT_ARGB8888);
                    return id_of(pool);
                  },
                  "wl_shm_pool", WL_SHM_ERROR_INVALID_FORMAT},
        ErrorCase{"BufferLargerThanPool",
                  [](TinyClient& c) {
                    int fd = memfd_create("bad", MFD_CLOEXEC);
                    EXPECT_EQ(ftruncate(fd, 64), 0);
                    wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, 64);
                    close(fd);
                    // Here the format is offered and the stride fits 8 pixels, but 8 rows of 32
                    // bytes need 256 bytes and the pool has 64. libwayland reports that as a
                    // stride error.
                    wl_shm_pool_create_buffer(pool, 0, 8, 8, 32, WL_SHM_FORMAT_XRGB8888);
                    return id_of(pool);
                  },
                  "wl_shm_pool", WL_SHM_ERROR_INVALID_STRIDE},
        ErrorCase{"SecondRole",
                  [](TinyClient& c) {
                    wl_surface* s = wl_compositor_create_surface(c.compositor);
                    xdg_wm_base_get_xdg_surface(c.wm_base, s);
                    // The first call is valid; asking again for the same surface is the error,
                    // reported on the xdg_wm_base and not on the surface.
                    xdg_wm_base_get_xdg_surface(c.wm_base, s);
                    return id_of(c.wm_base);
                  },
                  "xdg_wm_base", XDG_WM_BASE_ERROR_ROLE},
        // Raised by libwayland itself rather than by the compositor's code.
        ErrorCase{"BindAboveTheAnnouncedVersion",
                  [](TinyClient& c) {
                    wl_registry* reg = wl_display_get_registry(c.display);
                    // Name 1 is taken to be wl_compositor, the first global in the default list. A
                    // refused bind leaves no new object to blame, so the error is on the registry.
                    wl_registry_bind(reg, 1, &wl_compositor_interface, 9);
                    return id_of(reg);
                  },
                  "wl_registry", WL_DISPLAY_ERROR_INVALID_OBJECT}),
    [](const testing::TestParamInfo<ErrorCase>& i) { return i.param.name; });

TEST(Compositor, DropsAClient) {
  Compositor comp;
  TinyClient c(comp.socket_path());
  EXPECT_EQ(comp.client_count(), 1u);
  EXPECT_TRUE(comp.drop_client());
  EXPECT_EQ(c.roundtrip(), -1);
  auto gone = comp.wait_for_event(Kind::Disconnect, 2s);
  ASSERT_TRUE(gone);
  // An empty interface marks a disconnect without a protocol error.
  EXPECT_EQ(gone->interface, "");
  EXPECT_EQ(comp.client_count(), 0u);
  // With no client left there is nothing to drop.
  EXPECT_FALSE(comp.drop_client());
}

// A client that flushes and closes at once: its requests and its hang-up reach the
// compositor together, held here until both are there. All of them are recorded, then
// the disconnect.
TEST(Compositor, RecordsAllAClientSentBeforeItHungUp) {
  Compositor comp;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, open = false;
  // The callback holds up the compositor at the first surface, so it reads nothing more from the
  // socket until the test sets open.
  comp.on_event([&](const Event& e) {
    if (e.kind != Kind::Surface) return;
    std::unique_lock<std::mutex> lock(mu);
    // held stays true, so the 99 later surfaces pass without blocking.
    if (held) return;
    held = true;
    cv.notify_all();
    // Waiting gives up mu, which the test thread needs to see held and to set open.
    cv.wait(lock, [&] { return open; });
  });
  TinyClient c(comp.socket_path());
  ASSERT_TRUE(c.ok());
  std::vector<wl_surface*> surfaces = {wl_compositor_create_surface(c.compositor)};
  // Only this one request goes out first, to bring the compositor to the callback. The rest must
  // not be sent before it is held.
  wl_display_flush(c.display);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return held; }));
  }
  for (int i = 0; i < 99; i++) surfaces.push_back(wl_compositor_create_surface(c.compositor));
  for (wl_surface* s : surfaces) wl_surface_destroy(s);
  // The flush returns the number of bytes sent, or -1. A positive result shows that requests left
  // before the connection closes.
  ASSERT_GT(wl_display_flush(c.display), 0);
  wl_display_disconnect(c.display);
  // The display is freed by now and must not be reached through c again.
  c.display = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under mu, so the callback cannot miss the change between its check and its wait.
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(comp.wait_for_event(Kind::Disconnect, 5s));
  Record r = comp.events();
  size_t created = 0, destroyed = 0;
  for (const Event& e : r) {
    // A comparison adds 0 or 1. One surface before the hold and 99 during it make 100.
    created += e.kind == Kind::Surface;
    // Other objects can be destroyed too, so the interface is checked as well.
    destroyed += e.kind == Kind::Destroy && e.interface == "wl_surface";
  }
  EXPECT_EQ(created, 100u);
  EXPECT_EQ(destroyed, 100u);
  EXPECT_EQ(r.back().kind, Kind::Disconnect);
  EXPECT_EQ(r.back().interface, "");
}

TEST(Compositor, RemovesItsRuntimeDir) {
  std::string dir;
  {
    // The inner scope destroys the compositor before the directory is checked; dir is a copy that
    // outlives it.
    Compositor comp;
    dir = comp.runtime_dir();
    EXPECT_TRUE(std::filesystem::exists(comp.socket_path()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// ---- child processes ----

TEST(Child, CollectsOutputAndExitStatus) {
  testcomp::Child c = testcomp::spawn_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.wait_exit(5s));
  EXPECT_EQ(c.exit_status(), 3);
  // 0 stands for no signal; a child ended by one has exit status -1 instead, as the next test
  // shows.
  EXPECT_EQ(c.term_signal(), 0);
  EXPECT_EQ(c.out(), "out\n");
  EXPECT_EQ(c.err(), "err\n");
}

TEST(Child, IsInterruptedAndReportsTheSignal) {
  // exec puts sleep in the shell's place, so the interrupt hits the process the test tracks and no
  // child is left behind.
  testcomp::Child c = testcomp::spawn_process({"sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(c.wait_out("ready", 5s));
  EXPECT_TRUE(c.running());
  c.interrupt();
  ASSERT_TRUE(c.wait_exit(5s));
  EXPECT_EQ(c.term_signal(), SIGINT);
  EXPECT_EQ(c.exit_status(), -1);
}

TEST(Child, GetsTheEnvironmentAsAsked) {
  setenv("TESTCOMP_PARENT_ONLY", "1", 1);
  Compositor comp;
  // ${NAME-unset} prints "unset" only when the variable is absent, not when it is empty. That
  // tells a removed variable, asked for with nullopt, from one set to nothing.
  testcomp::Child c = comp.spawn({"sh", "-c", "echo \"$WAYLAND_DISPLAY|$XDG_RUNTIME_DIR|$A|${TESTCOMP_PARENT_ONLY-unset}\""},
                                 {{"A", "b"}, {"TESTCOMP_PARENT_ONLY", std::nullopt}});
  ASSERT_TRUE(c.wait_exit(5s));
  EXPECT_EQ(c.out(), comp.socket_path() + "|" + comp.runtime_dir() + "|b|unset\n");
}

TEST(Child, ReportsAProgramThatCannotStart) {
  testcomp::Child c = testcomp::spawn_process({"/nonexistent/program"});
  EXPECT_FALSE(c.started());
  EXPECT_NE(c.err().find("No such file"), std::string::npos);
  // Waiting for a child that never started succeeds at once or within the second, so a caller does
  // not hang on it.
  EXPECT_TRUE(c.wait_exit(1s));
}

TEST(Child, IsKilledWhenTheTestLetsGo) {
  int pid;
  {
    testcomp::Child c = testcomp::spawn_process({"sleep", "30"});
    pid = c.pid();
    ASSERT_GT(pid, 0);
  }
  // Signal 0 only asks whether the process exists. A killed but unreaped child would still count
  // as existing, so -1 shows that it was waited for as well.
  EXPECT_EQ(kill(pid, 0), -1);  // reaped, so gone
}
