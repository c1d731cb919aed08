#pragma once

// Shared by the pipeline flow tests and the pipeline benchmark: how to start
// the real viewer (and its peers) with the project's picture in place, and
// how to read what they printed and drew.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_compositor.h"

namespace flow {

// Set by the build: the viewer, the mount wrapper, the installed picture's
// directory and the fixed directory the viewer reads.
inline const std::string kLensframe = LENSFRAME_BIN;
inline const std::string kWithStillImage = WITH_STILL_IMAGE;
inline const std::string kStillDir = STILL_IMAGE_STAGE_DIR;
inline const std::string kFixedStillDir = STILL_IMAGE_DIR;

// The project's picture is solid orange; after decoding and conversion it
// lands near this colour.
constexpr uint32_t kStillRgb = 0xd4702a;
constexpr int kStillTolerance = 24;

inline const std::string kPipeWireDescription = "pipewiresrc ! waylandsink";
// The still picture scaled into the window's 640x720.
inline const std::string kStillDescription =
    "filesrc location=" + kFixedStillDir +
    "/still-image.jpg ! decodebin ! videoscale ! video/x-raw,width=[1,640],height=[1,720],pixel-aspect-ratio=1/1 ! "
    "imagefreeze ! videoconvert ! video/x-raw,format=BGRx,framerate=0/1 ! waylandsink";

// argv that runs `command` with `picture_dir` mounted over the fixed directory.
inline std::vector<std::string> with_still_image(const std::string &picture_dir, std::vector<std::string> command) {
  std::vector<std::string> argv = {kWithStillImage, picture_dir, kFixedStillDir};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// The environment of a run in the default configuration with no PipeWire service reachable.
inline testcomp::Env default_env() {
  return {{"ENABLE_V4L2_PATH", std::nullopt},       {"DEFAULT_V4L2_DEVICE", std::nullopt},
          {"DEFAULT_DEVICE_WIDTH", std::nullopt},   {"DEFAULT_DEVICE_HEIGHT", std::nullopt},
          {"PIPEWIRE_REMOTE", std::nullopt},        {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
          {"GST_DEBUG", std::nullopt},              {"G_DEBUG", std::nullopt}};
}

// The text after `prefix` of every line that starts with it.
inline std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return found;
}

inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// How many clients connected in `record`, and the parent surface of each
// subsurface: enough to tell whose surface the sink drew under.
struct Connections {
  size_t connects = 0;
  std::map<uint32_t, uint32_t> parent_of;
};
inline Connections connections(const testcomp::Record &record) {
  Connections found;
  for (const testcomp::Event &e : record) {
    if (e.kind == testcomp::Kind::Connect) found.connects++;
    if (e.kind == testcomp::Kind::Subsurface) found.parent_of[e.object] = e.parent;
  }
  return found;
}

}  // namespace flow
