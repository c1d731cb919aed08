// The viewer keeps the size its window is given on sway when a
// window-manager script floats and resizes it the moment it appears: a shell
// loop over swaymsg's window events, read with jq, that runs swaymsg for each
// new viewer.
// sway takes the size a floating window commits as the window's own choice,
// so a frame of the tiled size that reaches it after the command undoes the
// resize. The viewer plays a PipeWire test camera, as a user's would.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow_support.h"
#include "sway_ipc.h"
#include "test_compositor.h"
#include "test_sway.h"
#include "../support/eventually.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kRuns = 20;
// A run is a race the viewer cannot always win: sway takes the viewer's
// answer to its tiled configure, if it comes after the command, as the
// window's own size, and never sends the asked one. The viewer answers at
// once, so it loses only on a busy machine or a slow build (1 of 20 in a
// sanitizer build on two cores, 4 with those cores also kept busy); a viewer
// that answered at its next frame lost 16 to 18 of 20.
constexpr int kMayLose = kRuns / 4;

struct Node {
  bool found = false, floating = false;
  int width = 0, height = 0;
};

// The lensframe window of process pid in sway's tree.
bool find_view(const json &node, int pid, Node *out) {
  if (node.value("pid", 0) == pid && node.value("app_id", "") == "lensframe") {
    out->found = true;
    out->floating = node.value("type", "") == "floating_con";
    out->width = node["rect"].value("width", 0);
    out->height = node["rect"].value("height", 0);
    return true;
  }
  for (const char *children : {"nodes", "floating_nodes"})
    if (node.contains(children))
      for (const json &child : node[children])
        if (find_view(child, pid, out)) return true;
  return false;
}

// The size of the last buffer the viewer made ("W, height H"), from its own lines.
std::string last_buffer(const std::string &out) {
  std::vector<std::string> made = flow::lines_with(out, "Created shm buffer with width ");
  return made.empty() ? "none" : made.back();
}
// Every buffer size the viewer made, in order: "WxH, ...".
std::string buffers(const std::string &out) {
  std::string all;
  for (std::string size : flow::lines_with(out, "Created shm buffer with width ")) {
    size_t comma = size.find(", height ");
    if (comma != std::string::npos) size.replace(comma, 9, "x");
    all += (all.empty() ? "" : ", ") + size;
  }
  return all.empty() ? "none" : all;
}

class WindowSizeOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    testsway::Options opts;
    opts.config = "default_border none\n"
                  "default_floating_border none\n"
                  "focus_follows_mouse no\n";
    sway_ = std::make_unique<testsway::Sway>(opts);
    ASSERT_TRUE(sway_->start()) << sway_->failure();
    env_ = flow::default_env();
    for (const auto &[name, value] : sway_->env()) env_[name] = value;
    std::string why;
    ASSERT_TRUE(events_.Open(sway_->swaysock(), &why)) << why;
    ASSERT_TRUE(commands_.Open(sway_->swaysock(), &why)) << why;
    std::string reply;
    ASSERT_TRUE(events_.Call(swayipc::kSubscribe, "[\"window\"]", &reply, &why, 10s)) << why;
    ASSERT_NE(reply.find("true"), std::string::npos) << reply;
  }

  // Waits for the window event `change` of process pid; its container id.
  long WaitForEvent(const std::string &change, int pid) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      uint32_t type = 0;
      std::string payload, why;
      if (!events_.Read(&type, &payload, &why, swayipc::Limit::In(100ms), true)) {
        if (events_.timed_out()) continue;
        ADD_FAILURE() << "sway's event stream: " << why;
        return -1;
      }
      if (type != swayipc::kWindowEvent) continue;
      json event = json::parse(payload, nullptr, false);
      if (event.is_discarded() || event.value("change", "") != change) continue;
      const json &container = event["container"];
      if (container.value("pid", 0) == pid) return container.value("id", -1L);
    }
    return -1;
  }

  Node View(int pid) {
    std::string tree, why;
    Node node;
    if (commands_.Call(swayipc::kGetTree, "", &tree, &why, 10s)) {
      json parsed = json::parse(tree, nullptr, false);
      if (!parsed.is_discarded()) find_view(parsed, pid, &node);
    }
    return node;
  }

  std::unique_ptr<testsway::Sway> sway_;
  testcomp::Env env_;
  swayipc::Connection events_, commands_;
};

// What a user's script does: float and size every new viewer window.
const char kFloatEveryNewViewer[] = R"(
swaymsg -t subscribe -m '["window"]' | jq --unbuffered -r 'select(.change == "new") | .container.app_id' |
  while read -r app_id; do
    if [ "$app_id" = lensframe ]; then
      # As such scripts do, it looks at the outputs before it chooses a size.
      swaymsg -t get_outputs >/dev/null &&
        swaymsg -q '[app_id=lensframe] floating enable, resize set width 720 px height 405 px' && echo floated
    fi
  done
)";

TEST_F(WindowSizeOnSway, FloatAndResizeSentAsTheWindowAppearsEndAtTheAskedSize) {
  const int width = 720, height = 405;
  const std::string asked = std::to_string(width) + ", height " + std::to_string(height);
  testcomp::Child script = testcomp::spawn_process({"sh", "-c", kFloatEveryNewViewer}, sway_->env());
  std::vector<std::string> failures;
  // Run 0 only shows that the script listens: swaymsg does not say when it has subscribed.
  for (int run = 0; run <= kRuns; run++) {
    // A camera of its own for each viewer: a source serves one consumer.
    std::string camera = ::testing::TempDir() + "window-size-pipewire-" + std::to_string(getpid());
    testchild::Result started = testchild::run({PW_TEST_SOURCE, "start", camera});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    testcomp::Env env = env_;
    env["PIPEWIRE_RUNTIME_DIR"] = camera;
    testcomp::Child viewer = testcomp::spawn_process(flow::with_still_image(flow::kStillDir, {flow::kLensframe}), env);
    ASSERT_GE(WaitForEvent("new", viewer.pid()), 0) << viewer.out() << viewer.err();
    if (run == 0) {
      ASSERT_TRUE(script.wait_out("floated", 10s)) << script.out() << script.err();
    }

    // Settled once sway has the asked size and the viewer has drawn it; a
    // stale frame would then still move the window, so it must stay there for
    // as long as the viewer draws tens of frames.
    Node node;
    auto asked_size = [&] {
      node = View(viewer.pid());
      return node.floating && node.width == width && node.height == height && last_buffer(viewer.out()) == asked;
    };
    bool settled = eventually(asked_size, 5s, 20ms);
    bool kept = settled && !eventually([&] { return !asked_size(); }, 500ms, 20ms);
    if (!kept && run > 0)
      failures.push_back("run " + std::to_string(run) + ": " + (node.floating ? "floating " : "tiled ") +
                         std::to_string(node.width) + "x" + std::to_string(node.height) + ", buffers " +
                         buffers(viewer.out()) + (settled ? " (after it had the asked size)" : ""));

    viewer.interrupt();
    ASSERT_TRUE(viewer.wait_exit(10s)) << viewer.err();
    ASSERT_EQ(viewer.exit_status(), 0) << viewer.err();
    ASSERT_GE(WaitForEvent("close", viewer.pid()), 0);
    testchild::run({PW_TEST_SOURCE, "stop", camera});
    testchild::run({"rm", "-rf", camera});
  }
  std::string all;
  for (const std::string &failure : failures) all += failure + "\n";
  EXPECT_TRUE(script.running()) << script.err();
  EXPECT_LE(failures.size(), size_t{kMayLose}) << failures.size() << " of " << kRuns << " runs did not keep "
                                              << width << "x" << height << ":\n"
                                              << all;
  if (!failures.empty())
    std::printf("%zu of %d runs lost the race with sway:\n%s", failures.size(), kRuns, all.c_str());
}

}  // namespace
