#pragma once

// What each RPC of the window-management service does on sway. Every call
// names its caller by gRPC peer address; only our own user's processes are
// served. Calls answer once sway has answered, UNAVAILABLE at once while no
// sway is there, and UNAVAILABLE within reply_timeout while sway does not
// answer. No lock is held while sway is asked anything.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "shellserver/peer.h"
#include "shellserver/backend.h"
#include "sway_ipc.h"

namespace swayshell {

// The state codes of the application-state stream.
enum State : int32_t {
  kClosed = 0,
  kNew = 1,
  kFocused = 2,
  kFullscreen = 3,
  kFloating = 4,
  kNormal = 5,
  kHidden = 6,
  kUnfocused = 7,
};

// The orientation codes of SetAppSplit.
enum Orientation : int32_t {
  kSplitHorizontal = 0,  // the window's container lays its children side by side
  kSplitVertical = 1,    // ... one above the other
};

// One sway window as get_tree shows it.
struct Window {
  int64_t id = 0;
  std::string app_id;
  pid_t pid = 0;
  bool floating = false;
  bool fullscreen = false;
  bool focused = false;
  bool visible = true;
  int64_t x = 0, y = 0;  // top left corner, title bar included, in layout coordinates
};

class SwayBackend : public shellserver::Backend {
 public:
  struct Options {
    // How long sway may take over one call before it counts as gone.
    std::chrono::milliseconds reply_timeout{5000};
    // How often a lost sway is looked for again.
    std::chrono::milliseconds retry_interval{100};
    // Told when sway comes and goes (one line each, no line end).
    std::function<void(const std::string &)> log;
    // The host served ("127.0.0.1", "::"): where callers' connections end.
    std::string server_host = "127.0.0.1";
    // Rules for windows to come, which sway keeps until it ends: at most
    // max_rules given to one sway, at most max_rules_per_process of them
    // for one process.
    size_t max_rules = 256;
    size_t max_rules_per_process = 8;
  };

  SwayBackend();
  explicit SwayBackend(Options options);
  ~SwayBackend() override;

  // The port the service is bound to; tells the caller's connection apart.
  void SetServerPort(int port) { server_port_ = port; }
  // Starts following sway's window events (for AppStatusState).
  void Start();
  // Ends every open stream and stops following events; after the server's Stop.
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
  // Sends the current windows, then each change, until the caller goes,
  // sway goes away (UNAVAILABLE) or the server stops.
  grpc::Status AppStatusState(const shellserver::Caller &caller, const kiv_shell_ipc::AppStateRequest &request,
                              shellserver::StateWriter &writer) override;

 private:
  struct Stream;
  class Waker;
  // What one call may spend on sway: until its limit, and no longer than
  // the call lasts.
  struct Budget {
    const shellserver::Caller *caller = nullptr;
    std::shared_ptr<Waker> waker;
    swayipc::Limit limit;
    std::chrono::milliseconds timeout{0};
  };
  Budget Begin(const shellserver::Caller &caller);

  grpc::Status CheckCaller(const shellserver::Caller &caller, peer::Socket *socket);
  // What every request about an app id checks first: the caller, then the app id.
  grpc::Status Admit(const shellserver::Caller &caller, const std::string &app_id, peer::Socket *socket);
  // One message to sway on a command connection of the pool, (re)connecting
  // as needed.
  grpc::Status Ask(Budget &budget, uint32_t type, const std::string &payload, nlohmann::json *reply);
  grpc::Status Windows(Budget &budget, const std::string &app_id, std::vector<Window> *windows);
  // sway's outputs, in its order.
  grpc::Status OutputNames(Budget &budget, std::vector<std::string> *names);
  grpc::Status CheckOutput(Budget &budget, const std::string &output);
  grpc::Status Run(Budget &budget, const std::string &command, const std::string &what);
  // Runs commands(window) on each window of app_id. With a `placement`, the
  // caller's next window of app_id is placed too: by a rule, before its
  // first frame, when no window has the app id; else as it appears.
  // Without, no window is NOT_FOUND.
  grpc::Status Apply(Budget &budget, const peer::Socket &caller, const std::string &app_id,
                     const std::function<std::string(const Window &)> &commands, const std::string &placement);
  grpc::Status AddRules(Budget &budget, const std::vector<pid_t> &pids, const std::string &app_id,
                        const std::string &placement);
  // The processes that hold the caller's socket, remembered by its inode.
  std::vector<pid_t> CallerProcesses(const peer::Socket &caller);
  // A later sway than the one the rules were given to holds none of them.
  void NoteSway(pid_t sway_pid);
  void Remember(const std::vector<pid_t> &pids, const std::string &app_id, const std::string &placement);
  void Forget(const std::vector<pid_t> &pids, const std::string &app_id);
  // What to run on a window that has just appeared: a placement its process
  // asked for while other windows had the app id, or the undoing of one
  // that a rule made for a process that had the pid before.
  std::string OnNewWindow(const Window &window);

  void FollowEvents();
  bool WaitForRetry();
  void Publish(const shellserver::AppState &state);
  void EndStreams(const grpc::Status &status);
  void OnWindowEvent(const nlohmann::json &event, swayipc::Connection &events);

  Options options_;
  std::atomic<int> server_port_{0};
  const uid_t desktop_uid_;
  int stop_fd_ = -1;  // readable once Stop has begun

  // Command connections not in use, all to the sway of pool_sway_.
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<swayipc::Connection>> idle_;
  pid_t pool_sway_ = 0;

  // Held only over the tables below, never while sway is asked.
  std::mutex rules_mutex_;
  pid_t rules_sway_pid_ = 0;  // the sway that holds the rules below
  struct Rule {
    std::string text;              // the latest for_window rule for this process and app id
    unsigned long long start = 0;  // when the process it was for started
    bool floats = false, fullscreens = false;  // what its rules so far do
  };
  std::map<std::pair<pid_t, std::string>, Rule> rules_;
  struct Process {
    unsigned long long start = 0;
    size_t rules = 0;
  };
  std::map<pid_t, Process> ruled_;  // the rules each process was given
  size_t rules_sent_ = 0;
  struct Pending {
    std::string commands;
    unsigned long long start = 0;
    uint64_t order = 0;
  };
  std::map<std::pair<pid_t, std::string>, Pending> pending_;
  uint64_t pending_order_ = 0;

  std::mutex streams_mutex_;
  std::condition_variable streams_changed_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool events_up_ = false;  // the event connection is subscribed
  bool stopping_ = false;
  // The focused window as the events tell it, to report it unfocused.
  int64_t focused_id_ = 0;
  std::string focused_app_id_;
  std::thread events_thread_;
};

}  // namespace swayshell
