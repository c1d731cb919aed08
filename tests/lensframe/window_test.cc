// The viewer's toplevel: configure handling, the first frame, and how the
// program stops.

#include <dirent.h>
#include <sys/syscall.h>

#include <iterator>

#include <gmock/gmock.h>

#include "viewer.h"

namespace lftest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testcomp::State;

// Checks the first frame twice: through the recorded buffer commit and through the pixels the
// compositor holds for the surface.
TEST_F(ViewerTest, CreatesItsToplevelAndDrawsA640x720BlackFrame) {
  Start();
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  Record r = comp_->events();
  const Event *app_id = first(r, Kind::SetAppId);
  ASSERT_NE(app_id, nullptr);
  EXPECT_EQ(app_id->text, "lensframe");
  EXPECT_EQ(first(r, Kind::SetTitle), nullptr);

  Ids ids = ids_of(r);
  const Event &commit = r[buffer_commits(r).front()];
  EXPECT_EQ(commit.width, 640);
  EXPECT_EQ(commit.height, 720);
  // Four bytes per pixel and no padding: 2560 bytes a row.
  EXPECT_EQ(commit.stride, 640 * 4);
  EXPECT_EQ(commit.format, testcomp::kXrgb8888);
  EXPECT_TRUE(commit.all_zero);

  testcomp::Image image = comp_->surface_image(ids.surface, 1);
  ASSERT_EQ(image.width, 640);
  ASSERT_EQ(image.height, 720);
  // All 460800 pixels must be black.
  EXPECT_EQ(image.count(0x000000), size_t(640) * 720);
  // Equal counts mean that every buffer created had this size, without fixing how many buffers the
  // viewer makes.
  EXPECT_EQ(count_lines(app_.out(), "Created shm buffer with width 640, height 720\n"),
            count_lines(app_.out(), "Created shm buffer"));
  StopCleanly();
}

// Walks the events before the first frame and checks their order: commit without a buffer, then
// damage, and an acknowledgement before the frame.
TEST_F(ViewerTest, FirstCommitHasNoBufferAndTheFirstConfigureIsAckedBeforeDrawing) {
  Start();
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  Record r = comp_->events();
  Ids ids = ids_of(r);
  size_t first_frame = buffer_commits(r).front();
  // r.size() stands for "not found". It is larger than first_frame, so the ASSERT_LT checks below
  // also fail for an event that never came.
  size_t initial_commit = r.size(), damage = r.size(), ack = r.size();
  for (size_t i = 0; i < first_frame; i++) {
    if (r[i].client != 1) continue;
    // The comparison with r.size() keeps the first match; later ones do not overwrite it.
    if (r[i].kind == Kind::Commit && r[i].object == ids.surface && initial_commit == r.size()) initial_commit = i;
    if (r[i].kind == Kind::Damage && r[i].object == ids.surface && damage == r.size()) damage = i;
    if (r[i].kind == Kind::AckConfigure && ack == r.size()) ack = i;
  }
  ASSERT_LT(initial_commit, first_frame);
  // Buffer 0 is a commit with nothing attached. xdg-shell requires this initial commit, and a
  // client may attach a buffer only after it has acknowledged the configure that follows.
  EXPECT_EQ(r[initial_commit].buffer, 0u);
  // The whole surface is damaged once after the initial commit, before any buffer.
  ASSERT_LT(damage, first_frame);
  EXPECT_GT(damage, initial_commit);
  EXPECT_EQ(r[damage].width, 640);
  EXPECT_EQ(r[damage].height, 720);
  ASSERT_LT(ack, first_frame);
  const Event *configure = first(r, Kind::Configure);
  ASSERT_NE(configure, nullptr);
  // The acknowledgement must carry the serial of the configure it answers, and it is a request on
  // the xdg_surface, not on the toplevel.
  EXPECT_EQ(r[ack].serial, configure->serial);
  EXPECT_EQ(r[ack].object, ids.xdg_surface);
  StopCleanly();
}

// ---- configure handling ----

struct Step {
  // One configure to send and the size the next frame must have. The two differ when the configure
  // leaves the choice to the viewer.
  int32_t width, height;
  std::vector<uint32_t> states;
  int32_t drawn_width, drawn_height;
};

// The steps of a case run against one viewer, so each starts from the size and states left by the
// step before it.
struct ConfigureCase {
  const char *name;
  std::vector<Step> steps;
};
// Makes googletest print the case's name instead of the bytes of the struct.
void PrintTo(const ConfigureCase &c, std::ostream *os) { *os << c.name; }

class Configure : public ViewerTest, public ::testing::WithParamInterface<ConfigureCase> {};

// Sends each configure in turn and checks the frame that follows: its size, its black content, and
// damage covering all of it.
TEST_P(Configure, DrawsTheNextFrameAtTheConfiguredSize) {
  Start();
  ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  {
    Record r = comp_->events();
    const Event &commit = r[buffer_commits(r).front()];
    EXPECT_EQ(commit.width, 640);  // the first configure is 0 by 0
    EXPECT_EQ(commit.height, 720);
  }
  for (const Step &step : GetParam().steps) {
    SCOPED_TRACE(testing::Message() << "configure " << step.width << "x" << step.height << " with "
                                    << step.states.size() << " states");
    // The result is the frame's index in the event record, so the record is fetched again after
    // the call. An empty result means no such frame came.
    std::optional<size_t> at = ConfigureAndDraw(step.width, step.height, step.states);
    ASSERT_TRUE(at) << app_.err();
    Record r = comp_->events();
    EXPECT_EQ(r[*at].width, step.drawn_width);
    EXPECT_EQ(r[*at].height, step.drawn_height);
    EXPECT_TRUE(r[*at].all_zero);
    const Event *damage = damage_before(r, *at);
    ASSERT_NE(damage, nullptr);
    EXPECT_EQ(damage->x, 0);
    EXPECT_EQ(damage->y, 0);
    EXPECT_EQ(damage->width, step.drawn_width);
    EXPECT_EQ(damage->height, step.drawn_height);
  }
  StopCleanly();
}

// The rules behind the table: a size that comes without Maximized or Fullscreen is drawn and
// remembered, while one that comes with either is drawn only. 0 by 0 without those states returns
// to the remembered size, at first 640x720; with them it keeps the current size. So 800x600, then
// fullscreen 1920x1080, then 0 by 0 ends at 800x600. If either side is zero or negative the whole
// size is ignored: 500 by 0 still draws 640x720.
INSTANTIATE_TEST_SUITE_P(
    Viewer, Configure,
    ::testing::Values(
        ConfigureCase{"size_then_none", {{800, 600, {}, 800, 600}, {0, 0, {}, 800, 600}}},
        ConfigureCase{"same_size_again", {{640, 720, {}, 640, 720}, {0, 0, {}, 640, 720}}},
        ConfigureCase{"fullscreen_then_back",
                      {{1920, 1080, {State::Fullscreen}, 1920, 1080}, {0, 0, {}, 640, 720}}},
        ConfigureCase{"resized_then_fullscreen_then_back",
                      {{800, 600, {}, 800, 600},
                       {1920, 1080, {State::Fullscreen}, 1920, 1080},
                       {0, 0, {}, 800, 600}}},
        ConfigureCase{"maximized_without_size_keeps_geometry",
                      {{800, 600, {}, 800, 600}, {0, 0, {State::Maximized}, 800, 600}}},
        ConfigureCase{"maximized_size_is_not_remembered",
                      {{1000, 800, {State::Maximized}, 1000, 800}, {0, 0, {}, 640, 720}}},
        ConfigureCase{"fullscreen_without_size_keeps_geometry",
                      {{1024, 768, {State::Fullscreen}, 1024, 768},
                       {0, 0, {State::Fullscreen}, 1024, 768},
                       {0, 0, {State::Maximized, State::Fullscreen}, 1024, 768},
                       {0, 0, {}, 640, 720}}},
        ConfigureCase{"repeated_states",
                      {{900, 700, {State::Fullscreen, State::Fullscreen}, 900, 700}, {0, 0, {}, 640, 720}}},
        ConfigureCase{"zero_or_negative_side_is_no_size",
                      {{500, 0, {}, 640, 720},
                       {0, 500, {}, 640, 720},
                       {-20, 300, {}, 640, 720},
                       {300, -1, {}, 640, 720}}},
        ConfigureCase{"activated_and_resizing_are_like_no_state",
                      {{900, 700, {State::Activated, State::Resizing}, 900, 700}, {0, 0, {State::Activated}, 900, 700}}},
        ConfigureCase{"tiled_states_are_like_no_state",
                      {{700, 500, {State::TiledLeft, State::TiledTop}, 700, 500}, {0, 0, {}, 700, 500}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each configure is acknowledged and answered with a frame of its size at
// once, frame callback or not: a frame of the old size sent after the ack
// would tell the compositor that size is the window's choice.
TEST_F(ViewerTest, AnswersEveryConfigureAtOnceWithAFrameOfItsSize) {
  testcomp::Config cfg;
  cfg.auto_configure = false;
  cfg.pacing = testcomp::Pacing::OnDemand;
  Start(cfg);
  ASSERT_TRUE(comp_->wait_for_event(Kind::Commit, kWait)) << app_.err();

  struct Answer {
    int32_t width, height;
    std::vector<uint32_t> states;
    int32_t drawn_width, drawn_height;
  } answers[] = {
      {0, 0, {}, 640, 720},
      {800, 600, {}, 800, 600},
      {0, 0, {State::Maximized}, 800, 600},
      {1024, 768, {State::Fullscreen}, 1024, 768},
      {0, 0, {State::Activated}, 800, 600},
  };
  for (const Answer &a : answers) {
    SCOPED_TRACE(testing::Message() << "configure " << a.width << "x" << a.height);
    uint32_t serial = comp_->configure(a.width, a.height, a.states);
    std::optional<size_t> ack, commit;
    ASSERT_TRUE(comp_->wait_for(
        [&](const Record &r) {
          ack = index_of_ack(r, serial);
          std::vector<size_t> after = ack ? buffer_commits(r, *ack) : std::vector<size_t>{};
          if (!after.empty()) commit = after.front();
          return bool(commit);
        },
        kWait))
        << app_.err();
    Record r = comp_->events();
    EXPECT_EQ(r[*commit].width, a.drawn_width);
    EXPECT_EQ(r[*commit].height, a.drawn_height);
  }
  // Each answer started the frame chain again, dropping the callback before
  // it: the compositor's done for every one of them draws one frame.
  ASSERT_GE(comp_->send_frame_done(), 1u);
  ASSERT_TRUE(WaitForFrames(std::size(answers) + 1)) << app_.err();
  // A pong proves that the viewer has handled everything sent before the ping.
  uint32_t ping = comp_->ping(1);
  uint32_t wm_base = ids_of(comp_->events()).wm_base;
  ASSERT_TRUE(comp_->wait_for_event(Kind::Pong, kWait, 1, [&](const Event &e) {
    return e.serial == ping && e.object == wm_base;  // the video sink answers its own
  }));
  Record r = comp_->events();
  std::vector<size_t> frames = buffer_commits(r);
  ASSERT_EQ(frames.size(), std::size(answers) + 1);
  EXPECT_EQ(r[frames.back()].width, 800);
  EXPECT_EQ(r[frames.back()].height, 600);
  StopAfterEvent();
}

// ---- stopping ----

// The call record's reading of how the connection ended.
TEST(CallRecord, ShowsTheLastWriteAndTheCloseOfTheConnection) {
  // Each log line has the thread id, the call with its arguments, and the result. The connection
  // is followed by its descriptor, here 10.
  const std::string connect = "100 connect(10, \"/run/wayland-0\") = 0\n";
  const std::string send = "100 sendmsg(10, 56) = 56\n";
  // closed needs a successful close of the connected descriptor, whole a last send that returned
  // its full length (56 of 56, not 24), and same_thread a close from the thread that made the
  // other calls. The last two are settled by the close call even if it fails, as the -9 row shows.
  // With only descriptor 11 closed, all three stay false.
  struct Case {
    std::string log;
    bool closed, whole, same_thread;
  } cases[] = {
      {connect + send + "101 munmap(0x7f0000000000, 191232) = 0\n" + "100 close(10) = 0\n", true, true, true},
      {connect + send + "101 close(10) = 0\n", true, true, false},
      {connect + "100 sendmsg(10, 56) = 24\n" + "100 close(10) = 0\n", true, false, true},
      {connect + "100 sendmsg(10, 56) = -11\n" + "100 close(10) = 0\n", true, false, true},
      {connect + send + "100 close(10) = -9\n", false, true, true},
      {connect + send + "100 close(11) = 0\n", false, false, false},
  };
  for (const Case &c : cases) {
    SocketEnd end = socket_end(read_calls(c.log), "/run/wayland-0");
    EXPECT_TRUE(end.connected) << c.log;
    EXPECT_EQ(end.closed, c.closed) << c.log;
    EXPECT_EQ(end.last_send_whole, c.whole) << c.log;
    EXPECT_EQ(end.same_thread, c.same_thread) << c.log;
  }
  // A path that the log never connects to is reported as not connected.
  EXPECT_FALSE(socket_end(read_calls(connect + send), "/run/other").connected);
}

// The two ordinary ways to end the viewer: SIGINT, or the compositor's request to close the
// window.
enum class Stop { Interrupt, Close };
void PrintTo(Stop s, std::ostream *os) { *os << (s == Stop::Interrupt ? "interrupt" : "close"); }

class Shutdown : public ViewerTest, public ::testing::WithParamInterface<Stop> {};

// Both ways of stopping must lead to the same orderly shutdown, which is read from the call
// record.
TEST_P(Shutdown, DestroysEverythingInOrderAndExitsWithZero) {
  testcomp::Env env;
  // The environment is prepared for tracing before Start is given it.
  Traced(env);
  Start({}, {}, env);
  ASSERT_TRUE(WaitForFrames(3)) << app_.err();
  if (GetParam() == Stop::Interrupt)
    kill(ViewerPid(), SIGINT);
  else
    ASSERT_TRUE(comp_->close());
  ASSERT_TRUE(app_.wait_exit(kWait)) << app_.err();
  // Zero means that the process ended by itself: the interrupt was handled and did not kill it.
  EXPECT_EQ(app_.term_signal(), 0);
  EXPECT_EQ(app_.exit_status(), 0) << app_.err();

  Ids ids = ids_of(comp_->events());
  // Dependent objects go first. xdg-shell wants the toplevel destroyed before its xdg_surface, and
  // the xdg_wm_base only after the surfaces made from it. The buffers are named without an id, as
  // there may be several.
  ExpectStoppedInOrder({"wl_buffer", "xdg_toplevel@" + std::to_string(ids.toplevel),
                        "xdg_surface@" + std::to_string(ids.xdg_surface), "wl_surface@" + std::to_string(ids.surface),
                        "xdg_wm_base@" + std::to_string(ids.wm_base)});
}

INSTANTIATE_TEST_SUITE_P(Viewer, Shutdown, ::testing::Values(Stop::Interrupt, Stop::Close),
                         [](const auto &info) { return info.param == Stop::Interrupt ? "interrupt" : "close"; });

// A hidden window, a blanked screen, a compositor that is busy elsewhere:
// nothing arrives, and an interrupt must still end the viewer at once.
struct QuietCase {
  const char *name;
  bool configure;  // the compositor sends the first configure (so a frame is drawn)
};
void PrintTo(const QuietCase &c, std::ostream *os) { *os << c.name; }

class QuietCompositor : public ViewerTest, public ::testing::WithParamInterface<QuietCase> {};

// The interrupt has to wake a loop that gets no events. Both cases withhold frame callbacks; the
// silent one withholds the first configure too.
TEST_P(QuietCompositor, InterruptEndsTheViewerAtOnce) {
  testcomp::Config cfg;
  cfg.pacing = testcomp::Pacing::None;
  cfg.auto_configure = GetParam().configure;
  Start(cfg);
  // Without a configure no frame can be drawn, so the viewer's own output has to show that
  // start-up is over.
  if (GetParam().configure)
    ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  else
    ASSERT_TRUE(app_.wait_out("gstreamer pipeline running\n", kWait)) << app_.err();
  // Until the loop waits: an interrupt before it would skip the loop.
  ASSERT_TRUE(eventually([&] { return main_thread_waits(app_.pid()); }, kWait));
  // Taken before the interrupt, so that the loop at the end looks only at events that came later.
  size_t events = comp_->events().size();
  auto start = std::chrono::steady_clock::now();
  app_.interrupt();
  ASSERT_TRUE(app_.wait_exit(kWait)) << app_.err();
  // wait_exit alone would accept any exit within kWait, so the time taken is checked as well.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
  EXPECT_EQ(app_.term_signal(), 0) << app_.err();
  EXPECT_EQ(app_.exit_status(), 0) << app_.err();
  // Nothing was sent to it meanwhile that the old loop could have ended on.
  Record r = comp_->events();
  for (size_t i = events; i < r.size(); i++)
    EXPECT_TRUE(r[i].kind != Kind::Configure && r[i].kind != Kind::Ping && r[i].kind != Kind::FrameDone &&
                r[i].kind != Kind::Close)
        << to_string(r[i]);
}

INSTANTIATE_TEST_SUITE_P(Viewer, QuietCompositor,
                         ::testing::Values(QuietCase{"no_frame_callbacks", true}, QuietCase{"silent", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Threads of the process that take SIGINT (do not block it), the main thread first.
std::vector<int> threads_taking_sigint(int pid) {
  // Reads each thread's blocked-signal mask from /proc. The list is empty if the process is gone,
  // and a thread that ends during the scan is left out.
  std::vector<int> tids;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  while (dirent *e = dir ? readdir(dir) : nullptr) {
    // Skips "." and "..". The latter would lead to the status file of the process itself, and stoi
    // would throw on the name.
    if (e->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      // The mask is hexadecimal with signal n at bit n - 1. SIGINT is 2, so a mask ending in 2 has
      // it blocked and the thread is skipped.
      if (!(std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1)))) tids.push_back(std::stoi(e->d_name));
    }
  }
  if (dir) closedir(dir);
  // The main thread's id equals the pid. For pid 50, the threads 61, 50 and 57 become 50, 57, 61.
  std::sort(tids.begin(), tids.end(), [pid](int a, int b) { return a == pid || (b != pid && a < b); });
  return tids;
}

char process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, as in "50 (name) S". The name may itself contain
  // spaces and parentheses, so the last ")" is the one to look for. '?' means the file could not
  // be read or was too short.
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

TEST_F(ViewerTest, SecondInterruptEndsTheProcessAtOnce) {
  Start();
  ASSERT_TRUE(WaitForFrames(2)) << app_.err();
  int pid = app_.pid();
  std::vector<int> tids = threads_taking_sigint(pid);
  ASSERT_GE(tids.size(), 1u);
  // Two interrupts that arrive together: one for a thread and one for the
  // process, which the kernel keeps apart and hands out one after the other,
  // so whichever comes second finds the handler already gone, long before
  // any shutdown is done. How many threads the viewer has does not matter.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'T'; }, kWait));
  ASSERT_EQ(syscall(SYS_tgkill, pid, tids[0], SIGINT), 0);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(app_.wait_exit(kWait));
  EXPECT_EQ(app_.term_signal(), SIGINT) << "status " << app_.exit_status();
}

std::string thread_name(int pid, int tid) {
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm"), name);
  return name;
}

// The kernel hands a process's SIGINT to any thread that takes it, often
// not the main one. Aimed at a thread of GStreamer's (the sink's display
// thread, GstWlDisplay, or a streaming thread named after its element and
// pad) while nothing comes from the compositor, it must end the viewer at
// once all the same. A camera plays, so that there are such threads: with
// nothing playing the viewer keeps none.
TEST_P(QuietCompositor, InterruptAimedAtAGStreamerThreadEndsTheViewerAtOnce) {
  testcomp::Config cfg;
  cfg.pacing = testcomp::Pacing::None;
  cfg.auto_configure = GetParam().configure;
  testcomp::Env camera = {{"ENABLE_V4L2_PATH", "yes"},   {"DEFAULT_V4L2_DEVICE", std::nullopt},
                          {"LD_PRELOAD", V4L2SHIM},      {"V4L2SHIM_CONFIG", std::nullopt},
                          {"V4L2SHIM_DEV", "video0=capture"}};
  Start(cfg, {}, camera);
  if (GetParam().configure)
    ASSERT_TRUE(WaitForFrames(1)) << app_.err();
  else
    ASSERT_TRUE(app_.wait_out("gstreamer pipeline running\n", kWait)) << app_.err();
  ASSERT_TRUE(eventually([&] { return main_thread_waits(app_.pid()); }, kWait));
  int pid = app_.pid(), target = 0;
  std::string names;
  bool found = eventually(
      [&] {
        names.clear();
        for (int tid : threads_taking_sigint(pid)) {
          std::string name = thread_name(pid, tid);
          names += name + " ";
          if (tid != pid && (name.rfind("Gst", 0) == 0 || name.find(':') != std::string::npos)) target = tid;
        }
        return target != 0;
      },
      kWait);
  ASSERT_TRUE(found) << "no streaming thread takes SIGINT among: " << names;

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(syscall(SYS_tgkill, pid, target, SIGINT), 0);
  ASSERT_TRUE(app_.wait_exit(kWait)) << thread_name(pid, target) << "\n" << app_.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
  EXPECT_EQ(app_.term_signal(), 0) << app_.err();
  EXPECT_EQ(app_.exit_status(), 0) << app_.err();
}

// Interrupts the viewer while it is blocked in start-up on a compositor that does not answer.
TEST_F(ViewerTest, InterruptWhileTheCompositorKeepsStartUpWaitingEndsItInOrder) {
  testcomp::Env env;
  Traced(env);
  use_gate_ = true;  // the compositor answers nothing until the test lets it
  Start({}, {}, env);
  // First the gate must hold the connection, then the main thread must be waiting; only then does
  // the interrupt land inside the blocked start-up.
  ASSERT_TRUE(gate_.WaitHeld(kWait)) << app_.err();
  int viewer = ViewerPid();
  ASSERT_TRUE(eventually([&] { return main_thread_waits(viewer); }, kWait));
  kill(viewer, SIGINT);
  // Over before the compositor says a word: a stop asked for, so status 0 and no line.
  ASSERT_TRUE(app_.wait_exit(kWait)) << app_.err();
  EXPECT_EQ(app_.term_signal(), 0);
  EXPECT_EQ(app_.exit_status(), 0) << app_.err();
  EXPECT_THAT(app_.out(), Not(HasSubstr("gstreamer pipeline running")));
  EXPECT_THAT(app_.err(), Not(HasSubstr("The compositor")));
  EXPECT_THAT(app_.err(), Not(HasSubstr("Lost the connection")));
  // Opened only after the exit, so no answer can have helped the viewer to end. The compositor can
  // now work through what was sent, up to the disconnect awaited below.
  gate_.Open();

  ASSERT_TRUE(comp_->wait_for_event(Kind::Disconnect, kWait));
  Record r = comp_->events();
  // Start-up never got as far as creating a surface, so the global it had bound is all that is
  // left to release.
  EXPECT_EQ(comp_->count(Kind::Surface), 0u);
  // What start-up had made is released, flushed before the connection closes.
  ExpectStoppedInOrder({"xdg_wm_base@" + std::to_string(ids_of(r).wm_base)});
}

// A lost connection is a failure, hence 255 and one line naming the cause, but the clean-up must
// still run in full.
TEST_F(ViewerTest, CompositorGoingAwayEndsWith255AfterTheFullShutdown) {
  testcomp::Env env;
  Traced(env);
  Start({}, {}, env);
  ASSERT_TRUE(WaitForFrames(2)) << app_.err();
  ASSERT_TRUE(comp_->drop_client(1));
  ASSERT_TRUE(app_.wait_exit(kWait)) << app_.err();
  EXPECT_EQ(app_.term_signal(), 0) << app_.err();
  EXPECT_EQ(app_.exit_status(), 255) << app_.err();
  EXPECT_THAT(app_.err(), Not(HasSubstr("Both buffers busy")));
  EXPECT_EQ(count_lines(app_.err(), "Lost the connection to the compositor: "), 1u) << app_.err();

  // The shutdown still ran: every buffer was unmapped, the connection closed.
  std::vector<Call> calls = Calls();
  // Only buffers of the initial size are counted, because the munmap calls below are picked out by
  // that size.
  size_t created = count_lines(app_.out(), "Created shm buffer with width 640, height 720");
  EXPECT_GE(created, 1u);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const Call &c) {
                            // 640 * 4 * 720 = 1843200 bytes, the length of one buffer's mapping.
                            // Failed calls do not count.
                            return c.name == "munmap" && c.args.size() == 2 && c.args[1] == "1843200" && c.ret == 0;
                          }),
            long(created));
  // Whether the last send was whole is not checked here, since the other end is already gone.
  SocketEnd end = socket_end(calls, comp_->socket_path());
  EXPECT_TRUE(end.connected);
  EXPECT_TRUE(end.closed);
}

// A protocol error is fatal to a Wayland connection, so the viewer has to end promptly and by
// itself, with the failure status.
TEST_F(ViewerTest, ProtocolErrorEndsWith255AtOnce) {
  Start();
  ASSERT_TRUE(WaitForFrames(3)) << app_.err();
  // The video sink shares the connection; the error must not leave it spinning.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(comp_->protocol_error(1));
  ASSERT_TRUE(app_.wait_exit(kWait)) << app_.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
  EXPECT_EQ(app_.term_signal(), 0) << app_.err();
  EXPECT_EQ(app_.exit_status(), 255) << app_.err();
  // The error event is noted only when the main thread dispatches it. When the
  // sink's thread reads it and then the closed socket, libwayland records the
  // close first and the event is never dispatched; then the close is the cause.
  size_t protocol = count_lines(app_.err(), "The compositor ended the connection: protocol error 1 on xdg_wm_base@");
  size_t lost = count_lines(app_.err(), "Lost the connection to the compositor: ");
  // Either cause is accepted, but exactly one line must be printed: none would hide the reason,
  // and two would report one failure twice.
  EXPECT_EQ(protocol + lost, 1u) << app_.err();
}

}  // namespace
}  // namespace lftest
