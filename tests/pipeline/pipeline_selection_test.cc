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

const char kPipeWire[] = "pipewiresrc ! waylandsink";
const std::string kStillImage =
    "filesrc location=/usr/share/applications/data/still-image.jpg ! decodebin ! videoscale ! "
    "video/x-raw,width=[1,640],height=[1,720],pixel-aspect-ratio=1/1 ! imagefreeze ! videoconvert ! "
    "video/x-raw,format=BGRx,framerate=0/1 ! waylandsink";

std::string camera(const std::string &device, int width, int height) {
  return "v4l2src device=" + device + " ! video/x-raw,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + " ! waylandsink";
}

std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

void set_or_unset(const char *name, const std::optional<std::string> &value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    for (const char *name : {"ENABLE_V4L2_PATH", "DEFAULT_V4L2_DEVICE", "DEFAULT_DEVICE_WIDTH",
                             "DEFAULT_DEVICE_HEIGHT", "V4L2SHIM_CONFIG"})
      unsetenv(name);
    // An empty fake /dev unless a test lists nodes; the scan log shows what was opened.
    setenv("V4L2SHIM_DEV", "", 1);
    log_path_ = ::testing::TempDir() + "v4l2shim-" + std::to_string(getpid()) + ".log";
    unlink(log_path_.c_str());
    setenv("V4L2SHIM_LOG", log_path_.c_str(), 1);
    pipeline_failed = false;
    still_image_chosen = false;
    args_ = static_cast<char **>(g_malloc0(2 * sizeof(char *)));
    args_[0] = program_;
    args_[1] = level_;
  }
  void TearDown() override {
    g_free(args_);
    unlink(log_path_.c_str());
  }

  // One create_pipeline call; returns its description line(s) and keeps the streams.
  // expect_pipeline: whether a pipeline must come back (nullopt: either).
  std::vector<std::string> build(std::optional<bool> expect_pipeline = true) {
    OutputCapture capture;
    GstElement *pipeline = create_pipeline(&argc_, &args_);
    out_ = capture.out();
    err_ = capture.err();
    if (expect_pipeline) {
      EXPECT_EQ(pipeline != nullptr, *expect_pipeline) << err_;
    }
    if (pipeline) gst_object_unref(pipeline);
    return lines_with(out_, "Using pipeline: ");
  }

  std::string scan_log() {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  char program_[16] = "lensframe";
  char level_[32] = "--gst-debug-level=2";
  int argc_ = 2;
  char **args_ = nullptr;
  std::string log_path_, out_, err_;
};

// ---- which description ----

struct SelectionCase {
  const char *name;
  std::optional<std::string> enable;
  bool failed;
  std::string expected;
  bool still_image;
};

void PrintTo(const SelectionCase &c, std::ostream *os) { *os << c.name; }

class Selection : public PipelineTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, PicksTheDescription) {
  const SelectionCase &c = GetParam();
  set_or_unset("ENABLE_V4L2_PATH", c.enable);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/video7", 1);
  pipeline_failed = c.failed;
  EXPECT_EQ(build(), std::vector<std::string>{c.expected});
  EXPECT_EQ(still_image_chosen, c.still_image);
}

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
  int expected;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class Size : public PipelineTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Size, ParsesWidthAndHeight) {
  const SizeCase &c = GetParam();
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/video0", 1);

  // Caps with a size of 0 or less do not parse; only the description counts here.
  set_or_unset("DEFAULT_DEVICE_WIDTH", c.value);
  EXPECT_EQ(build(std::nullopt), std::vector<std::string>{camera("/dev/video0", c.expected, 720)});
  unsetenv("DEFAULT_DEVICE_WIDTH");

  set_or_unset("DEFAULT_DEVICE_HEIGHT", c.value);
  EXPECT_EQ(build(std::nullopt), std::vector<std::string>{camera("/dev/video0", 640, c.value ? c.expected : 720)});
}

INSTANTIATE_TEST_SUITE_P(Table, Size,
                         ::testing::Values(SizeCase{"unset", std::nullopt, 640}, SizeCase{"plain", "1280", 1280},
                                           SizeCase{"unit_suffix", "1280px", 1280}, SizeCase{"letters", "abc", 0},
                                           SizeCase{"empty", "", 0}, SizeCase{"blanks_and_minus", "  -8", -8}),
                         [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

// ---- the device ----

TEST_F(PipelineTest, EmptyDeviceCountsAsSetAndSkipsTheScan) {
  setenv("V4L2SHIM_DEV", "video0=capture", 1);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  setenv("DEFAULT_V4L2_DEVICE", "", 1);
  // "device=" with nothing behind it runs into the next "!": no such element.
  EXPECT_EQ(build(false), std::vector<std::string>{camera("", 640, 720)});
  EXPECT_EQ(scan_log(), "");
}

TEST_F(PipelineTest, NamedDeviceIsNotLookedFor) {
  setenv("V4L2SHIM_DEV", "video0=capture", 1);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/nothing-here", 1);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  EXPECT_EQ(build(), std::vector<std::string>{camera("/dev/nothing-here", 640, 720)});
  unsetenv("ENABLE_V4L2_PATH");
  EXPECT_EQ(build(), std::vector<std::string>{kPipeWire});
  EXPECT_EQ(scan_log(), "");
}

TEST_F(PipelineTest, ScannedDeviceFillsTheCameraDescription) {
  setenv("V4L2SHIM_DEV", "video0=output video2=capture", 1);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  EXPECT_EQ(build(), std::vector<std::string>{camera("/dev/video2", 640, 720)});
}

TEST_F(PipelineTest, ScanRunsEvenForPipeWire) {
  setenv("V4L2SHIM_DEV", "video0=noopen video1=capture video2=capture", 1);
  EXPECT_EQ(build(), std::vector<std::string>{kPipeWire});
  EXPECT_EQ(scan_log(), "open /dev/video0\nopen /dev/video1\nquerycap /dev/video1\n");
}

TEST_F(PipelineTest, NoCameraFoundStillLaunchesAndFailsWhenStarted) {
  setenv("V4L2SHIM_DEV", "video0=output", 1);
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  EXPECT_EQ(build(), std::vector<std::string>{camera("\"\"", 640, 720)});
}

TEST_F(PipelineTest, LongDeviceIsCutAt1023Characters) {
  setenv("ENABLE_V4L2_PATH", "yes", 1);
  std::string device = "/dev/" + std::string(2000, 'v');
  setenv("DEFAULT_V4L2_DEVICE", device.c_str(), 1);
  std::vector<std::string> lines = build();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], camera(device, 640, 720).substr(0, 1023));
}

TEST_F(PipelineTest, EachCallPrintsOneLine) {
  OutputCapture capture;
  for (int i = 0; i < 3; i++) gst_object_unref(create_pipeline(&argc_, &args_));
  pipeline_failed = true;
  gst_object_unref(create_pipeline(&argc_, &args_));
  EXPECT_EQ(lines_with(capture.out(), "Using pipeline: "),
            (std::vector<std::string>{kPipeWire, kPipeWire, kPipeWire, kStillImage}));
  EXPECT_EQ(capture.err(), "");
}

TEST_F(PipelineTest, FailedConstructionReleasesTheArrayOnce) {
  setenv("ENABLE_V4L2_PATH", "true", 1);
  setenv("DEFAULT_V4L2_DEVICE", "/dev/video0 ! no-such-element", 1);
  OutputCapture capture;
  EXPECT_EQ(create_pipeline(&argc_, &args_), nullptr);
  EXPECT_EQ(capture.err(), "gstreamer pipeline construction failed!\n");
  // Gone and marked so: main must not release it again.
  EXPECT_EQ(args_, nullptr);
  // The strings are not the builder's to release.
  EXPECT_STREQ(program_, "lensframe");
  EXPECT_STREQ(level_, "--gst-debug-level=2");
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
  const char *listing;
  const char *expected;  // null: nothing found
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
  EXPECT_EQ(find_capture_device(), first);
  EXPECT_STREQ(first, "/dev/video12");
}

}  // namespace
