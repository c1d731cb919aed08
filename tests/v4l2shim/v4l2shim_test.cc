// The V4L2 camera stand-in (tests/support/v4l2shim), preloaded into this
// test: each format it offers, as v4l2src decodes it, is its picture at
// its size; and a program streaming from it sees what it would see of a
// real camera that stalls, is unplugged and is plugged in again.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string scratch(const std::string &name) {
  return ::testing::TempDir() + "v4l2shim-" + std::to_string(getpid()) + "-" + name;
}

// Replaced whole: the stand-in reads it at every frame.
void write_listing(const std::string &path, const std::string &listing) {
  std::ofstream(path + ".next") << listing << "\n";
  ASSERT_EQ(rename((path + ".next").c_str(), path.c_str()), 0);
}

struct FormatCase {
  const char *name;
  const char *options;  // of the node: fmt, size, color
  int width, height;
  const char *decode;  // elements between the source and videoconvert (libv4l2 would convert YUYV itself)
  bool libv4l2;        // through libv4l2, as GST_V4L2_USE_LIBV4L2=1 makes v4l2src do
  int tolerance;       // per channel, for the format's coding of the colour
};
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class StandInFormat : public ::testing::TestWithParam<FormatCase> {};

// Three frames as 24-bit RGB: each pixel near d4702a.
TEST_P(StandInFormat, StreamsItsPictureThroughV4l2src) {
  const FormatCase &c = GetParam();
  std::string listing = scratch(std::string(c.name) + ".listing"), out = scratch(std::string(c.name) + ".rgb");
  write_listing(listing, std::string("video0=capture:") + c.options + ":color=d4702a");
  // Any value, even an empty one, sends v4l2src through libv4l2.
  std::string command = std::string("unset GST_V4L2_USE_LIBV4L2; V4L2SHIM_CONFIG='") + listing + "' " +
                        (c.libv4l2 ? "GST_V4L2_USE_LIBV4L2=1 " : "") +
                        "gst-launch-1.0 -q v4l2src device=/dev/video0 num-buffers=3 ! " + c.decode +
                        " videoconvert ! video/x-raw,format=RGB ! filesink location='" + out + "' 2>&1";
  ASSERT_EQ(system(command.c_str()), 0) << command;

  std::ifstream in(out, std::ios::binary);
  std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rgb.size(), size_t(3) * c.width * c.height * 3);
  const int want[3] = {0xd4, 0x70, 0x2a};
  size_t off = 0;
  for (size_t i = 0; i < rgb.size(); i++)
    if (std::abs(int(rgb[i]) - want[i % 3]) > c.tolerance) off++;
  EXPECT_EQ(off, 0u) << "first pixel " << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
  unlink(listing.c_str());
  unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StandInFormat,
    ::testing::Values(FormatCase{"yuyv", "fmt=YUYV:size=320x240", 320, 240, "", false, 6},
                      FormatCase{"nv12", "fmt=NV12:size=320x240", 320, 240, "", false, 6},
                      FormatCase{"i420", "fmt=I420:size=320x240", 320, 240, "", false, 6},
                      FormatCase{"bgr4", "fmt=BGR4:size=320x240", 320, 240, "", false, 0},
                      FormatCase{"xr24", "fmt=XR24:size=320x240", 320, 240, "", false, 0},
                      FormatCase{"mjpg", "fmt=MJPG:size=320x240", 320, 240, "jpegdec !", false, 4},
                      // Neither side a multiple of the JPEG's 16-pixel blocks.
                      FormatCase{"mjpg_odd_blocks", "fmt=MJPG:size=200x150", 200, 150, "jpegdec !", false, 4},
                      // The size v4l2src chooses of several: the largest.
                      FormatCase{"largest_of_several", "fmt=XR24:size=160x120/352x288/320x240", 352, 288, "", false, 0},
                      // MJPG at a size only it offers.
                      FormatCase{"sizes_of_a_format_of_its_own", "fmt=YUYV/MJPG:size=320x240:size.MJPG=352x288", 352,
                                 288, "image/jpeg ! jpegdec !", false, 4},
                      FormatCase{"yuyv_libv4l2", "fmt=YUYV:size=320x240", 320, 240, "video/x-raw,format=YUY2 !", true, 6},
                      FormatCase{"mjpg_libv4l2", "fmt=MJPG:size=320x240", 320, 240, "jpegdec !", true, 4}),
    [](const auto &info) { return std::string(info.param.name); });

// A program of its own on the stand-in's node: buffers mapped and queued,
// streaming on, then the listing changed under it.
class StandInStream : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("V4L2SHIM_CONFIG", listing_.c_str(), 1);
    write_listing(listing_, kCamera);
  }
  void TearDown() override {
    for (void *map : maps_) munmap(map, length_);
    if (fd_ >= 0) close(fd_);
    unsetenv("V4L2SHIM_CONFIG");
    unlink(listing_.c_str());
  }

  void StartStreaming(int flags = O_NONBLOCK) {
    fd_ = open("/dev/video0", O_RDWR | flags);
    ASSERT_GE(fd_, 0) << strerror(errno);
    v4l2_requestbuffers req = {};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(ioctl(fd_, VIDIOC_REQBUFS, &req), 0) << strerror(errno);
    ASSERT_EQ(req.count, 4u);
    for (uint32_t i = 0; i < req.count; i++) {
      v4l2_buffer buf = {};
      buf.index = i;
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      ASSERT_EQ(ioctl(fd_, VIDIOC_QUERYBUF, &buf), 0);
      length_ = buf.length;
      void *map = mmap(nullptr, buf.length, PROT_READ, MAP_SHARED, fd_, buf.m.offset);
      ASSERT_NE(map, MAP_FAILED) << strerror(errno);
      maps_.push_back(map);
      ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &buf), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd_, VIDIOC_STREAMON, &type), 0);
  }

  // Polls for a frame for at most `ms`; returns revents (0: none came).
  short Poll(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0 ? p.revents : 0;
  }

  // Takes the next frame and gives the buffer back; false (errno set) if there is none.
  bool Dequeue(v4l2_buffer *buf) {
    *buf = {};
    buf->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf->memory = V4L2_MEMORY_MMAP;
    if (ioctl(fd_, VIDIOC_DQBUF, buf) != 0) return false;
    v4l2_buffer back = *buf;
    return ioctl(fd_, VIDIOC_QBUF, &back) == 0;
  }

  static constexpr const char *kCamera = "video0=capture:fmt=XR24:size=64x48:fps=50:color=2060e0";
  std::string listing_ = scratch("stream.listing");
  int fd_ = -1;
  size_t length_ = 0;
  std::vector<void *> maps_;
};

TEST_F(StandInStream, DeliversFramesInOrderWithThePicture) {
  StartStreaming();
  uint32_t last = 0;
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(Poll(5000), POLLIN);
    v4l2_buffer buf;
    ASSERT_TRUE(Dequeue(&buf)) << strerror(errno);
    EXPECT_EQ(buf.bytesused, 64u * 48 * 4);
    if (i) {
      EXPECT_GT(buf.sequence, last);
    }
    last = buf.sequence;
    const unsigned char *px = static_cast<const unsigned char *>(maps_[buf.index]);
    EXPECT_EQ(px[0] | px[1] << 8 | px[2] << 16, 0x2060e0);
  }
  // Nothing more until the next frame: a nonblocking node says so.
  v4l2_buffer buf;
  EXPECT_FALSE(Dequeue(&buf));
  EXPECT_EQ(errno, EAGAIN);

  // A new colour comes with the frames made after it, once the queued ones are out.
  write_listing(listing_, "video0=capture:fmt=XR24:size=64x48:fps=50:color=e06020");
  int rgb = 0;
  for (int i = 0; i < 10 && rgb != 0xe06020; i++) {
    ASSERT_EQ(Poll(5000), POLLIN);
    ASSERT_TRUE(Dequeue(&buf)) << strerror(errno);
    const unsigned char *px = static_cast<const unsigned char *>(maps_[buf.index]);
    rgb = px[0] | px[1] << 8 | px[2] << 16;
  }
  EXPECT_EQ(rgb, 0xe06020);
}

TEST_F(StandInStream, AStallDeliversNothingUntilItEnds) {
  StartStreaming();
  ASSERT_EQ(Poll(5000), POLLIN);
  write_listing(listing_, std::string(kCamera) + ":stall");
  v4l2_buffer buf;
  while (Dequeue(&buf)) {
  }
  // Ten frame times and more pass with nothing to take.
  EXPECT_EQ(Poll(250), 0);
  EXPECT_FALSE(Dequeue(&buf));
  EXPECT_EQ(errno, EAGAIN);
  write_listing(listing_, kCamera);
  EXPECT_EQ(Poll(5000), POLLIN);
  EXPECT_TRUE(Dequeue(&buf)) << strerror(errno);
}

// Opened blocking, a dequeue waits for the frame; one that waits on a
// stalled camera ends when streaming is turned off, as a driver's does.
TEST_F(StandInStream, ABlockingDequeueWaitsForTheFrameAndStreamoffEndsIt) {
  StartStreaming(0);
  v4l2_buffer buf;
  ASSERT_TRUE(Dequeue(&buf)) << strerror(errno);
  write_listing(listing_, std::string(kCamera) + ":stall");
  while (Poll(0)) ASSERT_TRUE(Dequeue(&buf)) << strerror(errno);
  int error = 0;
  std::thread waiter([&] {
    v4l2_buffer none;
    error = Dequeue(&none) ? 0 : errno;
  });
  // Off whether the waiter is inside its wait yet or not: it must end either way.
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(ioctl(fd_, VIDIOC_STREAMOFF, &type), 0);
  waiter.join();
  EXPECT_EQ(error, EINVAL);
}

TEST_F(StandInStream, UnpluggedItFailsAsAGoneDeviceAndComesBackAsANewOne) {
  StartStreaming();
  ASSERT_EQ(Poll(5000), POLLIN);
  write_listing(listing_, "");
  short revents = Poll(5000);
  EXPECT_TRUE(revents & POLLERR) << revents;
  EXPECT_TRUE(revents & POLLHUP) << revents;
  v4l2_buffer buf;
  EXPECT_FALSE(Dequeue(&buf));
  EXPECT_EQ(errno, ENODEV);
  v4l2_format format = {};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(ioctl(fd_, VIDIOC_G_FMT, &format), -1);
  EXPECT_EQ(errno, ENODEV);
  struct stat st;
  EXPECT_EQ(stat("/dev/video0", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open("/dev/video0", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);

  // Plugged in again: a new device, while the old descriptor stays dead.
  write_listing(listing_, kCamera);
  ASSERT_EQ(stat("/dev/video0", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(ioctl(fd_, VIDIOC_G_FMT, &format), -1);
  EXPECT_EQ(errno, ENODEV);
  for (void *map : maps_) munmap(map, length_);
  maps_.clear();
  close(fd_);
  StartStreaming();
  EXPECT_EQ(Poll(5000), POLLIN);
}

}  // namespace
