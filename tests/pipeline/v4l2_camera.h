#pragma once

// A V4L2 camera for the real viewer: the stand-in (tests/support/v4l2shim)
// preloaded into it, with a listing file of the test's own that the test
// rewrites while the viewer runs to stall, unplug and replug the camera.

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_compositor.h"

namespace v4l2cam {

// The stand-in's picture, and a listing that streams it as raw BGRx at the
// viewer's default size, which the compositor takes as it is.
constexpr uint32_t kRgb = 0x2060e0;
constexpr int kTolerance = 8;
inline const std::string kBgrxCamera = "video0=capture:fmt=XR24:size=640x720:fps=30:color=2060e0";

class Camera {
 public:
  explicit Camera(const std::string &listing) {
    static std::atomic<int> made{0};
    std::string stem = ::testing::TempDir() + "v4l2cam-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    listing_ = stem + ".listing";
    log_ = stem + ".log";
    unlink(log_.c_str());
    set(listing);
  }
  ~Camera() {
    unlink(listing_.c_str());
    unlink(log_.c_str());
  }
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  // Replaced whole, so the stand-in, which reads it at every frame, never
  // sees half a file (a node missing from it is unplugged).
  void set(const std::string &listing) {
    std::string next = listing_ + ".next";
    std::ofstream(next) << listing << "\n";
    ASSERT_EQ(rename(next.c_str(), listing_.c_str()), 0);
  }

  // The camera mode of the viewer, preloaded with the stand-in.
  void add_to(testcomp::Env &env) const {
    env["ENABLE_V4L2_PATH"] = "yes";
    env["LD_PRELOAD"] = V4L2SHIM;
    env["V4L2SHIM_CONFIG"] = listing_;
    env["V4L2SHIM_LOG"] = log_;
  }

  // What the stand-in was asked: "open /dev/video0", "streamon /dev/video0 XR24 640x720", ...
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string listing_, log_;
};

}  // namespace v4l2cam
