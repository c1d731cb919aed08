// The test compositor against real clients that nobody here wrote.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>

#include "test_compositor.h"

using namespace std::chrono_literals;
using testcomp::Compositor;
using testcomp::Config;
using testcomp::Event;
using testcomp::Kind;
using testcomp::Record;

namespace {

// Adding the condition counts 1 for a commit that names a buffer and 0 for anything else, so the
// commit without a buffer that opens an xdg-shell window is left out.
size_t commits_with_buffer(const Record& r) {
  size_t n = 0;
  for (const Event& e : r) n += e.kind == Kind::Commit && e.buffer;
  return n;
}

// A buffer committed again after its release: the client reuses released buffers.
bool buffer_reused_after_release(const Record& r) {
  // Ids seen in a release so far. The single pass keeps the order of the record: commit 5, release
  // 5, commit 5 returns true at the third event, while two commits of 5 before its release do not.
  std::set<uint32_t> released;
  for (const Event& e : r) {
    if (e.kind == Kind::BufferRelease) released.insert(e.buffer);
    if (e.kind == Kind::Commit && e.buffer && released.count(e.buffer)) return true;
  }
  return false;
}

std::string dump(const Record& r) {
  std::string s;
  for (const Event& e : r) s += testcomp::to_string(e) + "\n";
  return s;
}

}  // namespace

TEST(SimpleShm, BindsAcksDrawsAndReusesReleasedBuffers) {
  Compositor comp;
  testcomp::Child app = comp.spawn({"weston-simple-shm"});
  // Ten drawn frames are more than the client has buffers, so it must have come back to a released
  // one by then.
  ASSERT_TRUE(comp.wait_for([](const Record& r) { return commits_with_buffer(r) >= 10; }, 10s))
      << app.err() << dump(comp.events());
  Record r = comp.events();
  std::vector<std::string> bound;
  for (const Event& e : r)
    if (e.kind == Kind::Bind) bound.push_back(e.interface);
  // Comparing whole vectors also checks the order and the number of binds: a repeated or an
  // additional bind fails.
  EXPECT_EQ(bound, (std::vector<std::string>{"wl_compositor", "wl_shm", "xdg_wm_base"}));

  // No waiting is needed here: a client may attach a buffer only after it has acknowledged its
  // first configure, and ten such commits are already recorded.
  auto configure = comp.wait_for_event(Kind::Configure, 0ms);
  auto ack = comp.wait_for_event(Kind::AckConfigure, 0ms);
  ASSERT_TRUE(configure && ack);
  EXPECT_EQ(ack->serial, configure->serial);

  // The predicate passes over the opening commit without a buffer, which has no size to compare.
  auto commit = comp.wait_for_event(Kind::Commit, 0ms, 1, [](const Event& e) { return e.buffer != 0; });
  EXPECT_EQ(commit->width, 250);
  EXPECT_EQ(commit->height, 250);
  // 250 pixels of 4 bytes each, with no padding at the end of a row.
  EXPECT_EQ(commit->stride, 1000);
  EXPECT_EQ(commit->format, testcomp::kXrgb8888);
  EXPECT_TRUE(buffer_reused_after_release(r));

  // It draws a pattern, not a blank frame.
  testcomp::Image shot = comp.compose();
  ASSERT_EQ(shot.width, 250);
  // A blank frame would count 250 * 250 = 62500 black pixels; one pixel of another colour is
  // enough to pass.
  EXPECT_LT(shot.count(0x000000), size_t(250 * 250));

  uint32_t serial = comp.ping();
  auto pong = comp.wait_for_event(Kind::Pong, 5s);
  ASSERT_TRUE(pong);
  // The pong must carry the serial of this very ping.
  EXPECT_EQ(pong->serial, serial);

  ASSERT_TRUE(comp.close());
  ASSERT_TRUE(app.wait_exit(10s));
  EXPECT_EQ(app.exit_status(), 0) << app.err();
  EXPECT_TRUE(comp.wait_for_event(Kind::Disconnect, 5s));
}

TEST(SimpleShm, AbortsWhenEveryBufferIsHeld) {
  Config cfg;
  // With no release the client runs out of buffers and gives up by itself. The test therefore
  // waits for its exit and does not close it.
  cfg.release = testcomp::Release::Hold;
  Compositor comp(cfg);
  testcomp::Child app = comp.spawn({"weston-simple-shm"});
  ASSERT_TRUE(app.wait_exit(10s));
  EXPECT_EQ(app.term_signal(), SIGABRT);
  EXPECT_NE(app.err().find("Both buffers busy at redraw(). Server bug?"), std::string::npos) << app.err();
  // Confirms that the abort came about without a single release.
  EXPECT_EQ(comp.count(Kind::BufferRelease), 0u);
}

TEST(SimpleShm, DrawsOnlyWhenFramesAreDone) {
  Config cfg;
  // Frame callbacks are now answered only by send_frame_done(), so the test decides when the
  // client may draw again.
  cfg.pacing = testcomp::Pacing::OnDemand;
  Compositor comp(cfg);
  testcomp::Child app = comp.spawn({"weston-simple-shm"});
  ASSERT_TRUE(comp.wait_for_event(Kind::Frame, 10s));
  // Equality rather than >=, so that a client drawing ahead of its callback is not accepted as
  // being in step.
  ASSERT_TRUE(comp.wait_for([](const Record& r) { return commits_with_buffer(r) == 1; }, 5s));
  for (size_t n = 2; n <= 4; ++n) {
    // One answered callback must lead to one more frame: from 1 commit to 2, then 3, then 4.
    // Waiting for commit n before the next round also ensures that the callback requested with it
    // is there to be answered.
    EXPECT_EQ(comp.send_frame_done(), 1u);
    ASSERT_TRUE(comp.wait_for([n](const Record& r) { return commits_with_buffer(r) == n; }, 5s));
  }
}

TEST(SimpleShm, ConnectsThroughWaylandSocketWithoutRuntimeDir) {
  Compositor comp;
  testcomp::SpawnOptions opts;
  // The client inherits an open connection through WAYLAND_SOCKET, so libwayland needs no runtime
  // directory to find a socket by name.
  opts.wayland_socket = true;
  testcomp::Child app =
      comp.spawn({"weston-simple-shm"}, {{"XDG_RUNTIME_DIR", std::nullopt}}, opts);
  ASSERT_TRUE(comp.wait_for([](const Record& r) { return commits_with_buffer(r) >= 3; }, 10s))
      << app.err();
  EXPECT_TRUE(comp.drop_client());
  // The compositor cut the connection, so only the exit matters here and its status is not
  // checked.
  ASSERT_TRUE(app.wait_exit(10s));
}

TEST(Waylandsink, ShowsTheColourBarsInTheComposedSnapshot) {
  Compositor comp;
  testcomp::Child app = comp.spawn(
      {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=60", "!", "waylandsink"},
      {{"GST_DEBUG", "0"}});
  // The video is a subsurface of the window: wait for a few frames of it.
  auto video = comp.wait_for_event(Kind::Subsurface, 10s);
  ASSERT_TRUE(video) << app.err();
  // Commits of the parent window also carry buffers; the id keeps the wait below to the video
  // surface.
  uint32_t id = video->object;
  ASSERT_TRUE(comp.wait_for_event(Kind::Commit, 10s, 5,
                                  [id](const Event& e) { return e.object == id && e.buffer; }))
      << app.err() << dump(comp.events());
  testcomp::Image shot = comp.compose();
  ASSERT_FALSE(shot.empty());
  shot.save_png(comp.runtime_dir() + "/waylandsink.png");  // for a look while debugging

  // The top two thirds hold seven bars: white, yellow, cyan, green, magenta,
  // red, blue.
  const uint32_t bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff};
  for (int i = 0; i < 7; ++i) {
    // The middle of bar i: at a width of 320, bar 0 is probed at x = 22 and bar 6 at x = 297. A
    // quarter of the height lies well within the top two thirds.
    int x = (2 * i + 1) * shot.width / 14, y = shot.height / 4;
    uint32_t p = shot.at(x, y) & 0xffffff;
    // A one-pixel image lets count() compare a single pixel in the same way as the whole picture
    // below.
    testcomp::Image one{1, 1, {p}};
    EXPECT_EQ(one.count(bars[i], 8), 1u) << "bar " << i << " at " << x << "," << y << " is " << std::hex << p;
    // A bar covers 1/7 of the width and 2/3 of the height, about 1/10 of the picture, so 1/30
    // leaves ample room for blurred edges.
    EXPECT_GT(shot.count(bars[i], 8), size_t(shot.width * shot.height / 30)) << "bar " << i;
  }
  // No close is sent: the pipeline ends by itself after its 60 buffers.
  ASSERT_TRUE(app.wait_exit(20s));
  EXPECT_EQ(app.exit_status(), 0) << app.err();
}

TEST(QtQuick, ShowsTheWindowInItsColourAndQuitsOnClose) {
  Compositor comp;
  std::string scene = comp.runtime_dir() + "/one.qml";
  // The temporary stream is closed at the end of this statement, so the scene is completely
  // written before qmlscene starts.
  std::ofstream(scene) << "import QtQuick 2.0\n"
                          "Rectangle { width: 200; height: 150; color: \"#3366cc\" }\n";
  testcomp::Child app = comp.spawn({"qmlscene", scene}, {{"QT_QPA_PLATFORM", "wayland"},
                                                         {"QT_QUICK_BACKEND", "software"},
                                                         {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "1"}});
  ASSERT_TRUE(comp.wait_for_event(Kind::Commit, 20s, 1, [](const Event& e) { return e.buffer != 0; }))
      << app.err() << dump(comp.events());
  auto app_id = comp.wait_for_event(Kind::SetAppId, 0ms);
  ASSERT_TRUE(app_id);
  EXPECT_EQ(app_id->text, "org.qt-project.qmlscene");

  testcomp::Image shot = comp.compose();
  ASSERT_EQ(shot.width, 200);
  ASSERT_EQ(shot.height, 150);
  // Without window decorations the scene fills the whole picture, so all 30000 pixels must have
  // its colour.
  EXPECT_EQ(shot.count(0x3366cc), size_t(200 * 150));

  ASSERT_TRUE(comp.close());
  ASSERT_TRUE(app.wait_exit(10s)) << app.err();
  EXPECT_EQ(app.exit_status(), 0) << app.err();
}
