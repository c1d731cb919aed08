// Source selection, description formatting and the /dev scan, in-process.
// Runs with the v4l2shim preloaded (V4L2SHIM_DEV drives the fake /dev).

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_capture.h"
#include "pipeline.h"

namespace {

// Compared whole with what create_pipeline prints after "Using pipeline: ", so a change of even
// one space in the program's text has to be made here too.
const char kPipeWire[] = "pipewiresrc ! waylandsink";
const std::string kStillImage =
    "filesrc location=/usr/share/applications/data/still-image.jpg ! decodebin ! videoscale ! "
    "video/x-raw,width=[1,640],height=[1,720],pixel-aspect-ratio=1/1 ! imagefreeze ! videoconvert ! "
    "video/x-raw,format=BGRx,framerate=0/1 ! waylandsink";

// Puts the device in exactly as given, without quoting or escaping, because the printed
// description is expected to show it that way. camera("/dev/video7", 640, 720) yields "v4l2src
// device=/dev/video7 ! video/x-raw,width=640,height=720 ! waylandsink".
std::string camera(const std::string &device, int width, int height) {
  return "v4l2src device=" + device + " ! video/x-raw,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + " ! waylandsink";
}

// A search backwards from position 0 can match only at the start of a line, so text that merely
// contains the prefix is skipped. The prefix is cut off, the order of lines is kept, and no match
// gives an empty vector.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

// Keeps apart two cases that the tests treat differently: nullopt removes the variable, while an
// empty string leaves it set with no content.
void set_or_unset(const char *name, const std::optional<std::string> &value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// The environment, pipeline_failed and still_image_chosen belong to the process, not to a test, so
// each test has to start by putting them back. Tests set their variables after SetUp has run, and
// create_pipeline must still pick them up.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    // Clears what the caller's shell or an earlier test in this process may have left, since a
    // stray value would change which description is chosen.
    for (const char *name : {"ENABLE_V4L2_PATH", "DEFAULT_V4L2_DEVICE", "DEFAULT_DEVICE_WIDTH",
                             "DEFAULT_DEVICE_HEIGHT", "V4L2SHIM_CONFIG"})
      unsetenv(name);
    // An empty fake /dev unless a test lists nodes; the scan log shows what was opened.
    setenv("V4L2SHIM_DEV", "", 1);
    // The process id keeps test processes running side by side off each other's log. Tests within
    // one process share the name, hence the removal before use as well as after.
    log_path_ = ::testing::TempDir() + "v4l2shim-" + std::to_string(getpid()) + ".log";
    unlink(log_path_.c_str());
    setenv("V4L2SHIM_LOG", log_path_.c_str(), 1);
    pipeline_failed = false;
    still_image_chosen = false;
    // Also makes the settings forget which bad sizes were already named;
    // EachBadSizeIsNamedOncePerRun depends on that.
    init_source_settings(&settings_);
  }
  void TearDown() override { unlink(log_path_.c_str()); }

  // One create_pipeline call; returns its description line(s) and keeps the streams.
  // expect_pipeline: whether a pipeline must come back (nullopt: either).
  std::vector<std::string> build(std::optional<bool> expect_pipeline = true) {
    OutputCapture capture;
    GstElement *pipeline = create_pipeline(&settings_);
    out_ = capture.out();
    err_ = capture.err();
    // Asks whether the optional holds a value, not whether that value is true: build(false) still
    // checks, and requires a null pipeline. Only nullopt skips the check.
    if (expect_pipeline) {
      EXPECT_EQ(pipeline != nullptr, *expect_pipeline) << err_;
    }
    // The caller owns the returned reference. Tests that need the pipeline itself call
    // create_pipeline directly instead of using build().
    if (pipeline) gst_object_unref(pipeline);
    return lines_with(out_, "Using pipeline: ");
  }

  // A log that does not exist reads as an empty string, so comparing with "" covers a shim that
  // wrote nothing and one that made no file.
  std::string scan_log() {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Kept across all builds of one test, because it carries state from one create_pipeline call to
  // the next, such as complaints already made.
  struct source_settings settings_;
  // out_ and err_ hold the latest build only; a test that needs the text of several builds has to
  // add it up itself.
  std::string log_path_, out_, err_;
};

// ---- which description ----

struct SelectionCase {
  const char *name;
  std::optional<std::string> enable;
  // Given to pipeline_failed before the call, as if an earlier pipeline had broken down.
  bool failed;
  std::string expected;
  bool still_image;
};

// GoogleTest finds this overload through the argument's type and shows the case name in failures
// instead of the struct's raw bytes.
void PrintTo(const SelectionCase &c, std::ostream *os) { *os << c.name; }

class Selection : public PipelineTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, PicksTheDescription) {
  const SelectionCase &c = GetParam();
  set_or_unset("ENABLE_V4L2_PATH", c.enable);
  // Set in every case, so the PipeWire rows also show that naming a device does not by itself turn
  // the camera on.
  setenv("DEFAULT_V4L2_DEVICE", "/dev/video7", 1);
  pipeline_failed = c.failed;
  // Comparing with a one-element vector also proves that the description was printed exactly once.
  EXPECT_EQ(build(), std::vector<std::string>{c.expected});
  EXPECT_EQ(still_image_chosen, c.still_image);
}

// Only the exact lower-case words "yes" and "true" select the camera. A past failure turns the
// PipeWire choice into the still image but leaves an enabled camera alone, as the last row shows.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    ::testing::Values(SelectionCase{"unset", std::nullopt, false, kPipeWire, false},
                      SelectionCase{"yes", "yes", false, camera("/dev/video7", 640, 720), false},
                      SelectionCase{"true", "true", false, camera("/dev/video7", 640, 720), false},
                      SelectionCase{"YES", "YES", false, kPipeWire, false},
                      SelectionCase{"True", "True", false, kPipeWire, false},
                      SelectionCase{"one", "1", false, kPipeWire, false},
                      SelectionCase{"on", "on", false, kPipeWire, false},
                      SelectionCase{"empty", "", false, kPipeWire, false},
                      SelectionCase{"unset_after_failure", std::nullopt, true, kStillImage, true},
                      SelectionCase{"YES_after_failure", "YES", true, kStillImage, true},
                      SelectionCase{"yes_after_failure", "yes", true, camera("/dev/video7", 640, 720), false}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return std::string(info.param.name); });

// ---- the camera's width and height ----

struct SizeCase {
  const char *name;
  std::optional<std::string> value;
  // Zero can serve as the marker because "0" is itself refused as a size.
  int expected;  // 0: not a size, the default is used and named on one line
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class Size : public PipelineTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Size, ParsesWidthAndHeight) {
  const SizeCase &c = GetParam();
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/video0", 1);
  // Dereferences c.value, so a row with expected 0 must carry a value. The unset row stays clear
  // of this by expecting 640, which makes the complaint empty.
  auto complaint = [&](const char *name, int fallback) {
    return c.expected ? std::string()
                      : std::string(name) + "=\"" + *c.value + "\" is not a positive integer; using " +
                            std::to_string(fallback) + "\n";
  };

  set_or_unset("DEFAULT_DEVICE_WIDTH", c.value);
  EXPECT_EQ(build(), std::vector<std::string>{camera("/dev/video0", c.expected ? c.expected : 640, 720)});
  EXPECT_EQ(err_, complaint("DEFAULT_DEVICE_WIDTH", 640));
  // Width must be back at its default before the height half, or its own complaint would be mixed
  // into err_ there.
  unsetenv("DEFAULT_DEVICE_WIDTH");

  set_or_unset("DEFAULT_DEVICE_HEIGHT", c.value);
  // Starts the height half as a new run, with no complaints remembered from the width half.
  init_source_settings(&settings_);
  // The unset row's expected value is the width default, 640, so height needs its own answer:
  // unset gives 720, "1280" gives 1280, and "abc" falls back to 720.
  int height = !c.value ? 720 : c.expected ? c.expected : 720;
  EXPECT_EQ(build(), std::vector<std::string>{camera("/dev/video0", 640, height)});
  EXPECT_EQ(err_, complaint("DEFAULT_DEVICE_HEIGHT", 720));
}

// Leading blanks, one plus sign and leading zeros are accepted, and digits are read as decimal;
// anything after the digits spoils the value. The beyond_int row is 2^32 + 640: cut down to 32
// bits it would become 640, the same as the default width, so there only the complaint shows that
// it was refused.
INSTANTIATE_TEST_SUITE_P(Table, Size,
                         ::testing::Values(SizeCase{"unset", std::nullopt, 640}, SizeCase{"plain", "1280", 1280},
                                           SizeCase{"unit_suffix", "1280px", 0}, SizeCase{"letters", "abc", 0},
                                           SizeCase{"empty", "", 0}, SizeCase{"blanks_and_minus", "  -8", 0},
                                           SizeCase{"zero", "0", 0}, SizeCase{"beyond_int", "4294967936", 0},
                                           SizeCase{"leading_blanks", " \t\n1280", 1280}, SizeCase{"plus", "+1280", 1280},
                                           SizeCase{"trailing_blank", "1280 ", 0}, SizeCase{"blank_after_sign", "+ 1280", 0},
                                           SizeCase{"two_signs", "+-1280", 0}, SizeCase{"hex", "0x500", 0},
                                           SizeCase{"leading_zeros", "001280", 1280}),
                         [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

// The environment does not change while the viewer runs: a camera retried
// once a second names a bad value once, not on every retry.
TEST_F(PipelineTest, EachBadSizeIsNamedOncePerRun) {
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/video0", 1);
  setenv("DEFAULT_DEVICE_WIDTH", "wide", 1);
  build();
  // Copied because the next build() overwrites err_.
  std::string err = err_;
  // Turns bad only after the first build, so the first pass of the loop must name the height while
  // staying silent about the width, and the other two passes must print nothing.
  setenv("DEFAULT_DEVICE_HEIGHT", "-1", 1);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(build(), std::vector<std::string>{camera("/dev/video0", 640, 720)});
    err += err_;
  }
  EXPECT_EQ(err,
            "DEFAULT_DEVICE_WIDTH=\"wide\" is not a positive integer; using 640\n"
            "DEFAULT_DEVICE_HEIGHT=\"-1\" is not a positive integer; using 720\n");
  // Another run names them again.
  init_source_settings(&settings_);
  build();
  EXPECT_EQ(err_,
            "DEFAULT_DEVICE_WIDTH=\"wide\" is not a positive integer; using 640\n"
            "DEFAULT_DEVICE_HEIGHT=\"-1\" is not a positive integer; using 720\n");
}

// ---- the device ----

TEST_F(PipelineTest, EmptyDeviceCountsAsSetAndSkipsTheScan) {
  // A working camera is listed on purpose: if a scan did run, it would leave lines in the log and
  // change the device.
  setenv("V4L2SHIM_DEV", "video0=capture", 1);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  setenv("DEFAULT_V4L2_DEVICE", "", 1);
  // Built: the source reports the empty path when it starts.
  EXPECT_EQ(build(), std::vector<std::string>{camera("", 640, 720)});
  EXPECT_EQ(scan_log(), "");
}

TEST_F(PipelineTest, NamedDeviceIsNotLookedFor) {
  setenv("V4L2SHIM_DEV", "video0=capture", 1);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/nothing-here", 1);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  EXPECT_EQ(build(), std::vector<std::string>{camera("/dev/nothing-here", 640, 720)});
  // The second build takes the PipeWire route with the device still named. One look at the log
  // afterwards covers both routes.
  unsetenv("ENABLE_V4L2_PATH");
  EXPECT_EQ(build(), std::vector<std::string>{kPipeWire});
  EXPECT_EQ(scan_log(), "");
}

// The expected text is written out because camera() has no format field. video0 can only output,
// so the scan has to pass it by and settle on video2.
TEST_F(PipelineTest, ScannedDeviceFillsTheCameraDescription) {
  setenv("V4L2SHIM_DEV", "video0=output video2=capture", 1);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  // The stand-in's camera offers BGRx at 640x720, which the compositor takes as it is.
  EXPECT_EQ(build(),
            std::vector<std::string>{"v4l2src device=/dev/video2 ! video/x-raw,format=BGRx,width=640,height=720 ! waylandsink"});
}

// With no device named, the scan happens although the camera is not enabled. It stops at the first
// capture device: video0 fails to open and so gets no querycap, video1 qualifies, and video2 is
// left unopened.
TEST_F(PipelineTest, ScanRunsEvenForPipeWire) {
  setenv("V4L2SHIM_DEV", "video0=noopen video1=capture video2=capture", 1);
  EXPECT_EQ(build(), std::vector<std::string>{kPipeWire});
  EXPECT_EQ(scan_log(), "open /dev/video0\nopen /dev/video1\nquerycap /dev/video1\n");
}

TEST_F(PipelineTest, NoCameraFoundStillLaunchesAndFailsWhenStarted) {
  setenv("V4L2SHIM_DEV", "video0=output", 1);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  // A scan that finds nothing puts a pair of quote characters in the device's place, whereas a
  // variable set to the empty string puts nothing there.
  EXPECT_EQ(build(), std::vector<std::string>{camera("\"\"", 640, 720)});
}

// ---- the camera pipeline is built from values ----

// The elements of a built camera pipeline, in order, and its source's device.
struct Built {
  std::vector<std::string> factories;
  // Empty both when the property is null and when it is an empty string.
  std::string device;
  std::string caps;
};

// Only borrows the pipeline, which must not change during the walk: any result other than
// GST_ITERATOR_OK ends the loop, a resync request included.
Built inspect(GstElement *pipeline) {
  Built built;
  GstIterator *it = gst_bin_iterate_sorted(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement *element = GST_ELEMENT(g_value_get_object(&item));
    std::string factory = GST_OBJECT_NAME(gst_element_get_factory(element));
    built.factories.insert(built.factories.begin(), factory);  // sorted is sink first
    if (factory == "v4l2src") {
      gchar *device = nullptr;
      g_object_get(element, "device", &device, nullptr);
      // A std::string cannot be made from a null pointer, and the property may be unset.
      built.device = device ? device : "";
      g_free(device);
    }
    if (factory == "capsfilter") {
      GstCaps *caps = nullptr;
      // Hands back a reference of our own, which is why the caps are released below, as is the
      // text made from them.
      g_object_get(element, "caps", &caps, nullptr);
      gchar *text = gst_caps_to_string(caps);
      built.caps = text;
      g_free(text);
      gst_caps_unref(caps);
    }
    // Drops the reference the value holds on this element, leaving it ready for the next one. The
    // element pointer above is borrowed from it and must not be used after this.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return built;
}

struct DeviceCase {
  const char *name;
  std::string device;
};
void PrintTo(const DeviceCase &c, std::ostream *os) { *os << c.name; }

class DeviceValue : public PipelineTest, public ::testing::WithParamInterface<DeviceCase> {};

// Calls create_pipeline itself because the pipeline has to outlive the call to be inspected. The
// printed line shows the device raw, so the text alone cannot tell whether it was parsed; the
// element list and the property can.
TEST_P(DeviceValue, ReachesTheSourceWholeAndAddsNoElement) {
  const std::string &device = GetParam().device;
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  setenv("DEFAULT_V4L2_DEVICE", device.c_str(), 1);
  setenv("DEFAULT_DEVICE_WIDTH", "320", 1);
  OutputCapture capture;
  GstElement *pipeline = create_pipeline(&settings_);
  capture.finish();
  ASSERT_NE(pipeline, nullptr) << capture.err();
  EXPECT_EQ(lines_with(capture.out(), "Using pipeline: "), std::vector<std::string>{camera(device, 320, 720)});
  Built built = inspect(pipeline);
  // Exactly three elements: had the device text been read as pipeline syntax, the with_elements
  // row would add fakesink, filesink and others.
  EXPECT_EQ(built.factories, (std::vector<std::string>{"v4l2src", "capsfilter", "waylandsink"}));
  EXPECT_EQ(built.device, device);
  EXPECT_EQ(built.caps, "video/x-raw, width=(int)320, height=(int)720");
  gst_object_unref(pipeline);
}

// The rows cover what launch syntax treats specially: blanks, exclamation marks, both kinds of
// quote and a trailing backslash. The last one, 10,245 characters long, would expose a fixed-size
// buffer that cuts the path short.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceValue,
    ::testing::Values(DeviceCase{"with_a_space", "/dev/my camera"},
                      DeviceCase{"with_elements", "/dev/video0 ! fakesink fakesrc ! filesink location=/tmp/x videotestsrc"},
                      DeviceCase{"with_quotes", "/dev/\"video0\" 'x' \\"},
                      DeviceCase{"ten_kilobytes", "/dev/" + std::string(10 * 1024, 'v')}),
    [](const ::testing::TestParamInfo<DeviceCase> &info) { return std::string(info.param.name); });

TEST_F(PipelineTest, DevicePathCannotWriteAFile) {
  std::string target = ::testing::TempDir() + "lensframe-target-" + std::to_string(getpid());
  { std::ofstream(target) << "keep me\n"; }
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  // If this text were parsed, filesink would open the target and replace its contents, so the
  // unchanged "keep me" line is the evidence.
  std::string device = "/dev/video0 ! fakesink fakesrc num-buffers=3 ! filesink location=" + target + " videotestsrc";
  setenv("DEFAULT_V4L2_DEVICE", device.c_str(), 1);
  OutputCapture capture;
  GstElement *pipeline = create_pipeline(&settings_);
  ASSERT_NE(pipeline, nullptr);
  // Run it as far as it goes: the source fails on the path, nothing else runs.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Waits at most five seconds for the state change to settle. The result is ignored because only
  // the file's contents matter.
  gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
  // GStreamer elements must be back in the NULL state before their last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "keep me\n");
  unlink(target.c_str());
}

TEST_F(PipelineTest, EachCallPrintsOneLine) {
  OutputCapture capture;
  // One capture spans all four calls, so the list below checks their order as well as their
  // number.
  for (int i = 0; i < 3; i++) gst_object_unref(create_pipeline(&settings_));
  pipeline_failed = true;
  gst_object_unref(create_pipeline(&settings_));
  EXPECT_EQ(lines_with(capture.out(), "Using pipeline: "),
            (std::vector<std::string>{kPipeWire, kPipeWire, kPipeWire, kStillImage}));
  EXPECT_EQ(capture.err(), "");
}

TEST_F(PipelineTest, MissingElementIsReported) {
  // Gone from this process's registry only.
  GstRegistry *registry = gst_registry_get();
  // The lookup returns a reference of our own, which keeps the feature alive once the registry has
  // let go of it.
  GstPluginFeature *source = gst_registry_lookup_feature(registry, "v4l2src");
  ASSERT_NE(source, nullptr);
  gst_registry_remove_feature(registry, source);
  setenv("ENABLE_V4L2_PATH", "true", 1);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/video0", 1);
  OutputCapture capture;
  // An EXPECT rather than an ASSERT, so that a failure here still reaches the lines that put the
  // element back; later tests in this process need v4l2src.
  EXPECT_EQ(create_pipeline(&settings_), nullptr);
  gst_registry_add_feature(registry, source);
  gst_object_unref(source);
  EXPECT_EQ(capture.err(), "gstreamer pipeline construction failed!\nno element \"v4l2src\"\n");
}

TEST_F(PipelineTest, StillImageIsChosenEvenWhenItsLaunchFails) {
  // The still-image description always parses; the flag is set as it is written.
  pipeline_failed = true;
  EXPECT_EQ(build(), std::vector<std::string>{kStillImage});
  EXPECT_TRUE(still_image_chosen);
}

// ---- the /dev scan ----

struct ScanCase {
  const char *name;
  // Space-separated name=kind entries for the fake /dev, in the order in which the scan meets
  // them.
  const char *listing;
  const char *expected;  // null: nothing found
  // The exact calls expected, which pins down where the scan stops as well as what it finds.
  const char *log;
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class Scan : public PipelineTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(Scan, FindsTheFirstCaptureDevice) {
  const ScanCase &c = GetParam();
  setenv("V4L2SHIM_DEV", c.listing, 1);
  OutputCapture capture;
  const char *found = find_capture_device();
  if (c.expected)
    EXPECT_STREQ(found, c.expected);
  else
    EXPECT_EQ(found, nullptr);
  EXPECT_EQ(capture.err(), "");
  EXPECT_EQ(scan_log(), c.log);
}

// A candidate is "video" followed by a digit, whatever comes after, so video1x counts while videoa
// and xvideo0 do not. The first match in listing order wins, not the lowest number. A plain file
// is opened but not queried, and a multiplanar device counts as capture.
INSTANTIATE_TEST_SUITE_P(
    Table, Scan,
    ::testing::Values(
        ScanCase{"empty", "", nullptr, ""},
        ScanCase{"not_candidates", "video=capture videoa=capture v4l-subdev0=capture xvideo0=capture", nullptr, ""},
        ScanCase{"two_digits", "video10=capture", "/dev/video10", "open /dev/video10\nquerycap /dev/video10\n"},
        ScanCase{"digit_then_letter", "video1x=capture", "/dev/video1x", "open /dev/video1x\nquerycap /dev/video1x\n"},
        ScanCase{"listing_order_wins", "video3=capture video1=capture", "/dev/video3",
                 "open /dev/video3\nquerycap /dev/video3\n"},
        ScanCase{"open_fails", "video0=noopen video1=capture", "/dev/video1",
                 "open /dev/video0\nopen /dev/video1\nquerycap /dev/video1\n"},
        ScanCase{"not_a_node", "video0=plain video4=mplane", "/dev/video4",
                 "open /dev/video0\nopen /dev/video4\nquerycap /dev/video4\n"},
        ScanCase{"querycap_fails", "video0=noquery video1=capture", "/dev/video1",
                 "open /dev/video0\nquerycap /dev/video0\nopen /dev/video1\nquerycap /dev/video1\n"},
        ScanCase{"output_only_passed_over", "video0=output video9=capture", "/dev/video9",
                 "open /dev/video0\nquerycap /dev/video0\nopen /dev/video9\nquerycap /dev/video9\n"},
        ScanCase{"multiplanar_capture", "video5=mplane", "/dev/video5", "open /dev/video5\nquerycap /dev/video5\n"},
        ScanCase{"none_qualifies", "video0=output video1=noquery", nullptr,
                 "open /dev/video0\nquerycap /dev/video0\nopen /dev/video1\nquerycap /dev/video1\n"}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

TEST_F(PipelineTest, UnreadableDevDirectoryIsReported) {
  // The leading entry makes opening the directory itself fail. video0 would otherwise qualify, so
  // the null result and the empty log show that no node was tried.
  setenv("V4L2SHIM_DEV", "!EACCES video0=capture", 1);
  OutputCapture capture;
  EXPECT_EQ(find_capture_device(), nullptr);
  EXPECT_EQ(capture.err(), "Couldn't open the '/dev' directory: Permission denied\n");
  EXPECT_EQ(scan_log(), "");
}

TEST_F(PipelineTest, EachScanOverwritesThePath) {
  setenv("V4L2SHIM_DEV", "video3=capture", 1);
  const char *first = find_capture_device();
  ASSERT_STREQ(first, "/dev/video3");
  setenv("V4L2SHIM_DEV", "video12=capture", 1);
  // Compares addresses, not text: both scans return the same buffer. A caller that wants to keep a
  // path has to copy it before the next scan, as the first result now reads "/dev/video12".
  EXPECT_EQ(find_capture_device(), first);
  EXPECT_STREQ(first, "/dev/video12");
}

}  // namespace
