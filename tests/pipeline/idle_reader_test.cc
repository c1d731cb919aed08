// While no pipeline plays, the viewer's connection has one reader, its main
// thread. Any other thread that reads it (a sink's display thread) wakes
// for every event the compositor sends, so each black frame would cost the
// viewer two wake-ups instead of one.
//
// Measured from outside: the compositor sends frame callbacks one at a time,
// each once the viewer has drawn the last, and every thread's voluntary
// context switches (/proc/PID/task/TID/status) are read around a run of
// them and around as long a time without any.
// And in-process: a still picture that shows is no failed pipeline to let
// go of, whatever error comes after it.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "display.h"
#include "gst_iterate.h"
#include "pipeline.h"
#include "pipeline_fixture.h"
#include "test_compositor.h"
#include "v4l2_camera.h"
#include "../support/eventually.h"
#include "../support/promptly.h"

namespace {

using namespace std::chrono_literals;
using testcomp::Event;
using testcomp::Kind;

// Frames in one measured run. A reader wakes at least once for each; a
// thread that does not read the connection wakes for none of them.
constexpr size_t kFrames = 40;

struct ThreadWakes {
  std::string name;
  long wakes = 0;
};

// Every thread of `pid` now: its name and how often it has gone to sleep.
std::map<int, ThreadWakes> thread_wakes(int pid) {
  std::map<int, ThreadWakes> threads;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (!dir) return threads;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    ThreadWakes thread;
    bool read = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:\t", 0) == 0) thread.name = line.substr(6);
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        thread.wakes = std::stol(line.substr(line.find(':') + 1));
        read = true;
      }
    }
    if (read) threads[std::stoi(entry->d_name)] = thread;
  }
  closedir(dir);
  return threads;
}

// Buffers the viewer has committed on its toplevel's surface.
size_t black_frames(const testcomp::Record &r) {
  uint32_t surface = 0;
  size_t frames = 0;
  for (const Event &e : r) {
    if (e.kind == Kind::XdgSurface && e.client == 1 && !surface) surface = e.parent;
    if (e.kind == Kind::Commit && e.client == 1 && surface && e.object == surface && e.buffer) frames++;
  }
  return frames;
}

struct FrameRun {
  bool steady = false;        // the same threads throughout: no pipeline came or went
  long main_wakes = 0;        // the main thread's, with the frames
  std::string other_readers;  // other threads woken for at least one frame in two, beyond their own clock
};

enum class Source { NoPicture, BrokenPicture, NoCamera, CameraUnplugged };

struct IdleCase {
  const char *name;
  Source source;
};
void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

class IdleReaderTest : public ::testing::TestWithParam<IdleCase> {
 protected:
  static testcomp::Config paced_by_the_test() {
    testcomp::Config config;
    config.pacing = testcomp::Pacing::OnDemand;
    return config;
  }
  IdleReaderTest() : comp_(paced_by_the_test()) {}
  ~IdleReaderTest() override {
    if (!picture_dir_.empty()) system(("rm -rf '" + picture_dir_ + "'").c_str());
  }

  // A picture directory of the test's own: empty, or with a file that is no picture.
  std::string picture_dir(bool broken) {
    picture_dir_ = ::testing::TempDir() + "idle-picture-" + std::to_string(getpid());
    system(("rm -rf '" + picture_dir_ + "' && mkdir -p '" + picture_dir_ + "'").c_str());
    if (broken) std::ofstream(picture_dir_ + "/still-image.jpg") << "this is not a picture\n";
    return picture_dir_;
  }

  // Sends kFrames frame callbacks, each once the viewer has drawn the frame
  // before, and reads every thread's wake-ups around them; then as long
  // again with no frames, for what threads wake for on their own clock (a
  // sanitizer's, GLib's), which is not reading the connection.
  FrameRun measure(int pid) {
    FrameRun run;
    std::map<int, ThreadWakes> before = thread_wakes(pid);
    auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kFrames; i++) {
      size_t drawn = black_frames(comp_.events());
      comp_.send_frame_done();
      if (!comp_.wait_for([&](const testcomp::Record &r) { return black_frames(r) > drawn; }, 5s)) {
        ADD_FAILURE() << "the viewer drew no frame for frame callback " << i;
        return run;
      }
    }
    std::map<int, ThreadWakes> after = thread_wakes(pid);
    std::this_thread::sleep_for(std::chrono::steady_clock::now() - started);
    std::map<int, ThreadWakes> quiet = thread_wakes(pid);
    run.steady = !before.empty() && before.size() == after.size() && after.size() == quiet.size();
    std::ostringstream readers;
    for (const auto &[tid, thread] : after) {
      auto was = before.find(tid), then = quiet.find(tid);
      if (was == before.end() || then == quiet.end()) {
        run.steady = false;
        continue;
      }
      long wakes = thread.wakes - was->second.wakes, own = then->second.wakes - thread.wakes;
      if (tid == pid)
        run.main_wakes = wakes;
      else if (wakes - own >= long(kFrames / 2))
        readers << thread.name << " (" << tid << "): " << wakes << " wake-ups, " << own << " without frames\n";
    }
    run.other_readers = readers.str();
    return run;
  }

  testcomp::Compositor comp_;
  std::string picture_dir_;
};

TEST_P(IdleReaderTest, OnlyTheMainThreadWakesForTheBlackFrames) {
  const IdleCase &c = GetParam();
  // A missing or lost camera is tried every second, and a run counts only
  // between two tries (a lost one fails before its sink has a display: only
  // that second shows a reader left behind). A slow build on a busy machine
  // draws too few frames in a second to tell.
  if ((c.source == Source::CameraUnplugged || c.source == Source::NoCamera) && kAtOnce > 1s)
    GTEST_SKIP() << "too slow a build to measure in a second";
  testcomp::Env env = flow::default_env();
  std::string pictures = flow::kStillDir;
  v4l2cam::Camera camera(c.source == Source::CameraUnplugged ? v4l2cam::kBgrxCamera : "");
  if (c.source == Source::NoPicture || c.source == Source::BrokenPicture)
    pictures = picture_dir(c.source == Source::BrokenPicture);
  else
    camera.add_to(env);
  testcomp::Child child = comp_.spawn(flow::with_still_image(pictures, {flow::kLensframe}), env);
  ASSERT_TRUE(child.started()) << child.err();
  ASSERT_TRUE(comp_.wait_for([](const testcomp::Record &r) { return black_frames(r) > 0; }, 10s))
      << child.out() << child.err();

  // Until nothing plays: PipeWire and the still picture have failed, a
  // missing camera has been tried again, or a camera that showed is lost.
  switch (c.source) {
    case Source::NoPicture:
    case Source::BrokenPicture:
      ASSERT_TRUE(eventually(
          [&] {
            return flow::lines_with(child.out(), "Using pipeline: ").size() == 2 &&
                   flow::count_of(child.err(), "ERROR from element") >= 2;
          },
          10s))
          << child.out() << child.err();
      break;
    case Source::NoCamera:
      ASSERT_TRUE(eventually([&] { return flow::lines_with(child.out(), "Using pipeline: ").size() >= 2; }, 10s))
          << child.out() << child.err();
      break;
    case Source::CameraUnplugged: {
      // Its picture on screen first, drawn by a sink that is a reader while it plays.
      ASSERT_TRUE(eventually(
          [&] {
            comp_.send_frame_done();
            testcomp::Image shot = comp_.compose();
            return !shot.empty() && shot.count(v4l2cam::kRgb, v4l2cam::kTolerance) >= 640 * 720 * 9 / 10;
          },
          10s))
          << child.out() << child.err();
      // Measured before its first retry, a second later: until then nothing plays.
      camera.set("");
      ASSERT_TRUE(child.wait_err("Lost the camera /dev/video0", 10s)) << child.out() << child.err();
      break;
    }
  }

  // A camera is tried again every second: a run that saw a try come or go
  // does not count, and the next one is measured.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto more = [&] {
    if (c.source == Source::CameraUnplugged) return flow::lines_with(child.out(), "Using pipeline: ").size() == 1;
    return std::chrono::steady_clock::now() < deadline;
  };
  FrameRun run;  // the last steady one
  do {
    FrameRun next = measure(child.pid());
    if (HasFailure()) break;
    if (next.steady) run = next;
  } while ((!run.steady || !run.other_readers.empty()) && more());

  EXPECT_TRUE(run.steady) << "no run of " << kFrames << " frames without a pipeline starting or stopping";
  // The measure sees a reader: the main thread woke for the frames.
  EXPECT_GE(run.main_wakes, long(kFrames / 2));
  EXPECT_EQ(run.other_readers, "") << "threads other than the main one woke for the black frames";
  EXPECT_TRUE(child.running()) << child.err();

  child.interrupt();
  ASSERT_TRUE(child.wait_exit(10s)) << child.out() << child.err();
  EXPECT_EQ(child.exit_status(), 0) << child.err();
  EXPECT_EQ(flow::count_of(child.err(), "did not stop"), 0u) << child.err();
}

INSTANTIATE_TEST_SUITE_P(NothingPlays, IdleReaderTest,
                         ::testing::Values(IdleCase{"no_still_picture", Source::NoPicture},
                                           IdleCase{"broken_still_picture", Source::BrokenPicture},
                                           IdleCase{"no_camera", Source::NoCamera},
                                           IdleCase{"camera_unplugged", Source::CameraUnplugged}),
                         [](const auto &info) { return std::string(info.param.name); });

class ShownStillPictureTest : public PipelineFixture {
 protected:
  void SetUp() override {
    setenv("WAYLAND_DISPLAY", comp_.socket_path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", comp_.runtime_dir().c_str(), 1);
    gst_init(nullptr, nullptr);
    pipeline_failed = true;
    ASSERT_NO_FATAL_FAILURE(CreateWindow());
  }

  // Keeps the viewer's own frame chain going while waiting.
  bool PumpUntil(const std::function<bool()> &done) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wl_display_roundtrip(display_->wl_display) < 0) return false;
      if (done()) return true;
    }
    return false;
  }
  bool PictureShown() const {
    return comp_.compose().count(flow::kStillRgb, flow::kStillTolerance) >= 640 * 720 * 9 / 10;
  }

  testcomp::Compositor comp_;
};

bool first_sink(GstElement *sink, gpointer data) {
  *static_cast<GstElement **>(data) = GST_ELEMENT(gst_object_ref(sink));
  return false;
}

TEST_F(ShownStillPictureTest, StaysOnScreenAfterALaterError) {
  char description[1024];
  format_still_picture_description(description, sizeof description, flow::kStillDir.c_str(), 640, 720);
  still_image_chosen = true;  // as the rebuild after a failure chooses it
  context_->pipeline = gst_parse_launch(description, nullptr);
  ASSERT_NE(context_->pipeline, nullptr) << description;
  hook_up_pipeline(context_);
  ASSERT_TRUE(PumpUntil([&] { return PictureShown(); }));

  GstElement *sink = nullptr;
  for_each_element(gst_bin_iterate_sinks(GST_BIN(context_->pipeline)), first_sink, &sink);
  ASSERT_NE(sink, nullptr);
  GError *error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "a late failure");
  gst_element_post_message(sink, gst_message_new_error(GST_OBJECT(sink), error, nullptr));
  g_error_free(error);
  gst_object_unref(sink);
  ASSERT_EQ(context_->failures.load(), 1u);
  check_pipeline(context_, kPipelineNews);

  EXPECT_NE(context_->pipeline, nullptr);
  // A few more frames of the viewer's own: the picture is still over them.
  for (int i = 0; i < 5; i++) ASSERT_GE(wl_display_roundtrip(display_->wl_display), 0);
  EXPECT_TRUE(PictureShown());
}

}  // namespace
