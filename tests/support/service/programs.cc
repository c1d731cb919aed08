#include "programs.h"

#include <regex>

namespace testservice {

testchild::Env program_env(testchild::Env desktop) {
  desktop["WAYLAND_DEBUG"] = "client";
  desktop["QT_QPA_PLATFORM"] = "wayland";
  desktop["QT_QUICK_BACKEND"] = "software";
  for (const char *name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "GST_DEBUG", "G_DEBUG"})
    desktop[name] = std::nullopt;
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
