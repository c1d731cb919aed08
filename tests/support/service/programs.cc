#include "programs.h"

#include <regex>

namespace testservice {

testchild::Env program_env(testchild::Env desktop) {
  desktop["WAYLAND_DEBUG"] = "client";
  desktop["QT_QPA_PLATFORM"] = "wayland";
  desktop["QT_QUICK_BACKEND"] = "software";
  for (const char *name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "GST_DEBUG", "G_DEBUG"})
    desktop[name] = std::nullopt;
  // Qt's QML cache and GStreamer's registry go with the test's runtime
  // directory, not into the home of whoever runs the suite.
  auto runtime = desktop.find("XDG_RUNTIME_DIR");
  if (!desktop.count("XDG_CACHE_HOME") && runtime != desktop.end() && runtime->second)
    desktop["XDG_CACHE_HOME"] = *runtime->second + "/cache";
  return desktop;
}

std::vector<std::string> configures(const std::string &log) {
  static const std::regex line(R"(xdg_toplevel@\d+\.configure\((-?\d+), (-?\d+),)");
  std::vector<std::string> sizes;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    sizes.push_back((*it)[1].str() + "x" + (*it)[2].str());
  return sizes;
}

}  // namespace testservice
