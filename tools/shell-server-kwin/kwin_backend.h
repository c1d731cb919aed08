#pragma once

// What each RPC of the window-management service does on KWin. Requests
// about windows that exist go, as data, to the server's resident KWin
// script, which acts on every window of the app id and reports back; each
// change is then awaited on the window itself. A request for a window that
// is not there yet becomes a KWin window rule for the next window of that
// app id, answered once KWin has read it. Only our own user's processes are
// served.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "kwin_bus.h"
#include "kwin_rules.h"
#include "shellserver/backend.h"

namespace kwinshell {

// The state codes of the application-state stream, as shell-server-sway's.
enum State : int32_t {
  kClosed = 0,
  kNew = 1,
  kFocused = 2,
  kFullscreen = 3,
  kFloating = 4,
  kNormal = 5,  // tiled: never on KWin, which stacks every window
  kHidden = 6,
  kUnfocused = 7,
};

struct Window {
  std::string id;  // KWin's internalId
  std::string app_id;
  int pid = 0;
  bool fullscreen = false, minimized = false, active = false;
  int x = 0, y = 0, width = 0, height = 0;  // the frame, decorations included
};

struct Output {
  std::string name;  // "Virtual-0", as Wayland names it
  int x = 0, y = 0, width = 0, height = 0;
};

class KwinBackend : public shellserver::Backend {
 public:
  struct Options {
    // How long the script may take over one request.
    std::chrono::milliseconds answer_timeout{5000};
    // How long a change may take to show on the window (a client acks a
    // new size on its own time), and KWin to read its rules again.
    std::chrono::milliseconds settle_timeout{3000};
    // A rule for a window to come that no window has used by then is removed.
    std::chrono::milliseconds rule_lifetime{30000};
    std::function<void(const std::string &)> log;
    std::string server_host = "127.0.0.1";  // where callers' connections end
    std::string rules_path;                 // kwinrulesrc
    std::string script_path;                // where KWin reads the script from
  };
  explicit KwinBackend(Options options);
  ~KwinBackend() override;

  void SetServerPort(int port) { server_port_ = port; }
  // Connects to the session bus, removes rules a crashed run left behind and
  // loads the script into KWin when it runs. False with a reason.
  bool Start(std::string *why);
  // Ends every stream, unloads the script, removes the server's rules.
  // After the server's Stop.
  void Stop();

  grpc::Status ActivateApp(const shellserver::Caller &caller, const kiv_shell_ipc::ActivateRequest &request) override;
  grpc::Status DeactivateApp(const shellserver::Caller &caller,
                             const kiv_shell_ipc::DeactivateRequest &request) override;
  grpc::Status SetAppSplit(const shellserver::Caller &caller, const kiv_shell_ipc::SplitRequest &request) override;
  grpc::Status SetAppFloat(const shellserver::Caller &caller, const kiv_shell_ipc::FloatRequest &request) override;
  grpc::Status SetAppFullscreen(const shellserver::Caller &caller,
                                const kiv_shell_ipc::FullscreenRequest &request) override;
  grpc::Status SetAppNormal(const shellserver::Caller &caller, const kiv_shell_ipc::NormalRequest &request) override;
  grpc::Status SetAppOnOutput(const shellserver::Caller &caller,
                              const kiv_shell_ipc::AppOnOutputRequest &request) override;
  grpc::Status SetAppPosition(const shellserver::Caller &caller,
                              const kiv_shell_ipc::AppPositionRequest &request) override;
  grpc::Status SetAppScale(const shellserver::Caller &caller, const kiv_shell_ipc::AppScaleRequest &request) override;
  grpc::Status GetOutputs(const shellserver::Caller &caller, const kiv_shell_ipc::OutputRequest &request,
                          std::vector<std::string> *names) override;
  grpc::Status AppStatusState(const shellserver::Caller &caller, const kiv_shell_ipc::AppStateRequest &request,
                              shellserver::StateWriter &writer) override;

 private:
  struct Stream;
  struct Pending {
    std::string instance;  // the script it went to
    bool done = false;
    bool lost = false;  // the script went away before it answered
    int found = 0;      // windows acted on; -2: the script failed on the request
    std::string error;
    std::vector<Window> windows;  // as they were once acted on
  };
  struct LaterRule {
    kwinrules::Rule rule;
    std::chrono::steady_clock::time_point expires;
    bool in_effect = false;  // KWin has read it
  };

  // The one check of who is calling.
  grpc::Status CheckCaller(const shellserver::Caller &caller);
  grpc::Status Admit(const shellserver::Caller &caller, const std::string &app_id);
  // Hands `request` to the script and waits for its answer.
  grpc::Status Perform(const shellserver::Caller &caller, nlohmann::json request, Pending *result);
  // Acts on the windows of app_id and waits until each shows `settled`.
  // A window to come is placed by `later` when it is given; else NOT_FOUND.
  grpc::Status Act(const shellserver::Caller &caller, nlohmann::json request,
                   const std::function<bool(const Window &before, const Window &now)> &settled,
                   const std::string &what,
                   const std::function<void(kwinrules::Placement *)> &later = nullptr);
  grpc::Status PlaceLater(const std::string &app_id, const std::function<void(kwinrules::Placement *)> &change);
  // KWin's outputs with the script's index of each, in KWin's order.
  grpc::Status Outputs(const shellserver::Caller &caller, std::vector<Output> *outputs, std::vector<int> *indices);
  grpc::Status FindOutput(const shellserver::Caller &caller, const std::string &name, Output *output, int *index);
  // Until the script serves; needs mutex_, held by `lock`.
  grpc::Status WaitForScript(const shellserver::Caller &caller, std::unique_lock<std::mutex> &lock);
  bool WriteRules(std::string *why);  // needs rules_mutex_

  void OnPolled(const std::string &instance);
  void OnReported(const std::string &instance, const std::string &text);
  void OnKwin(bool present);
  void Keep();  // the keeper thread: loads the script, removes spent rules
  bool LoadScript();
  void ScriptGone(const std::string &why);  // needs mutex_
  void Publish(int32_t state, const std::string &app_id);  // needs mutex_
  void EndStreams(const grpc::Status &status);             // needs mutex_
  void Log(const std::string &line);

  Options options_;
  int server_port_ = 0;
  bool serving_ = false;  // holds the session's bus name
  const uid_t desktop_uid_;
  Bus bus_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool kwin_up_ = false, script_up_ = false, stopping_ = false, load_now_ = false;
  std::string instance_;  // the script that runs now
  std::chrono::steady_clock::time_point last_poll_, next_load_;
  int64_t next_id_ = 0;
  std::map<int64_t, Pending> pending_;
  std::map<std::string, Window> windows_;  // by id
  std::vector<std::array<int, 4>> screens_;  // the script's outputs: x, y, width, height
  uint64_t config_reads_ = 0;  // how often KWin read its configuration
  std::map<std::string, LaterRule> rules_;  // by app id
  int64_t next_rule_ = 0;
  std::vector<std::shared_ptr<Stream>> streams_;

  std::mutex rules_mutex_;  // one writer of the rules file at a time
  std::thread keeper_;
};

}  // namespace kwinshell
