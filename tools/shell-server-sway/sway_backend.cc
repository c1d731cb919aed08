#include "sway_backend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shellclient/text.h"
#include "shellserver/app_id.h"
#include "sway_command.h"

namespace swayshell {

using grpc::Status;
using grpc::StatusCode;
using nlohmann::json;

namespace {

// Bounds what a caller can make us keep: events for a stream whose reader
// stopped reading.
constexpr size_t kMaxQueued = 4096;

// nlohmann's accessors throw on a wrong type; sway's JSON is outside input.
std::string text_of(const json &object, const char *key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t number_of(const json &object, const char *key, int64_t otherwise = 0) {
  if (!object.is_object()) return otherwise;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : otherwise;
}

bool flag_of(const json &object, const char *key, bool otherwise = false) {
  if (!object.is_object()) return otherwise;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

const json &member(const json &object, const char *key) {
  static const json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it != object.end() ? *it : none;
}

// A request's text in an answer or a log line: only its start, so that an
// answer stays small whatever came in.
constexpr size_t kQuotedPrefix = 40;

std::string quoted(const std::string &text) {
  if (text.size() <= kQuotedPrefix) return "'" + shellclient::EscapeLine(text) + "'";
  size_t end = kQuotedPrefix;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end--;  // not inside a character
  return "'" + shellclient::EscapeLine(text.substr(0, end)) + "...' (" + std::to_string(text.size()) + " bytes)";
}

// A view is a container with an app id (Xwayland windows have none and are
// not named by this service).
bool read_window(const json &node, Window *window) {
  std::string type = text_of(node, "type");
  if (type != "con" && type != "floating_con") return false;
  const json &app_id = member(node, "app_id");
  if (!app_id.is_string()) return false;
  window->id = number_of(node, "id");
  window->app_id = app_id.get<std::string>();
  window->pid = pid_t(number_of(node, "pid"));
  window->floating = type == "floating_con";
  window->fullscreen = number_of(node, "fullscreen_mode") != 0;
  window->focused = flag_of(node, "focused");
  window->visible = flag_of(node, "visible", true);
  // sway's rect leaves out the title bar, which deco_rect then holds; its
  // height is what `move absolute position` places above the rect.
  const json &rect = member(node, "rect");
  window->x = number_of(rect, "x");
  window->y = number_of(rect, "y") - number_of(member(node, "deco_rect"), "height");
  return true;
}

void collect_windows(const json &node, std::vector<Window> *windows, int depth = 0) {
  if (depth > 64) return;  // sway nests far less; a deeper tree is not sway's
  Window window;
  if (read_window(node, &window)) windows->push_back(window);
  for (const char *list : {"nodes", "floating_nodes"}) {
    const json &children = member(node, list);
    if (!children.is_array()) continue;
    for (const json &child : children) collect_windows(child, windows, depth + 1);
  }
}

int32_t state_of(const Window &window) {
  if (!window.visible) return kHidden;
  if (window.fullscreen) return kFullscreen;
  return window.floating ? kFloating : kNormal;
}

}  // namespace

struct SwayBackend::Stream {
  std::deque<shellserver::AppState> queue;
  bool ended = false;
  Status status;
};

// Readable once the call it was made for has ended, so that a wait on sway
// ends with the call. Shared with the call's end notice, which may come
// after the method has returned.
class SwayBackend::Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  void Wake() {
    uint64_t one = 1;
    if (fd_ >= 0) (void)!write(fd_, &one, sizeof(one));
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

constexpr size_t kMaxIdle = 4;        // command connections kept open between calls
constexpr size_t kMaxPending = 1024;  // placements kept for windows to come

}  // namespace

SwayBackend::SwayBackend() : SwayBackend(Options()) {}

SwayBackend::SwayBackend(Options options)
    : options_(options), desktop_uid_(getuid()), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SwayBackend::~SwayBackend() {
  Stop();
  if (stop_fd_ >= 0) close(stop_fd_);
}

void SwayBackend::Start() {
  if (!events_thread_.joinable()) events_thread_ = std::thread([this] { FollowEvents(); });
}

void SwayBackend::Stop() {
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    stopping_ = true;
  }
  uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof(one));
  streams_changed_.notify_all();
  if (events_thread_.joinable()) events_thread_.join();
  EndStreams(Status(StatusCode::UNAVAILABLE, "shell-server-sway is stopping"));
}

// ---- callers ----

SwayBackend::Budget SwayBackend::Begin(const shellserver::Caller &caller) {
  Budget budget;
  budget.caller = &caller;
  budget.waker = std::make_shared<Waker>();
  caller.OnEnded([waker = budget.waker] { waker->Wake(); });
  budget.timeout = options_.reply_timeout;
  budget.limit = swayipc::Limit::In(options_.reply_timeout, budget.waker->fd());
  if (caller.deadline != std::chrono::system_clock::time_point::max()) {
    auto left = caller.deadline - std::chrono::system_clock::now();
    budget.limit.deadline = std::min(
        budget.limit.deadline,
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  return budget;
}

Status SwayBackend::CheckCaller(const shellserver::Caller &caller, peer::Socket *socket) {
  std::string why;
  if (!peer::FindSocket(caller.host, caller.port, options_.server_host, server_port_, socket, &why))
    return Status(StatusCode::PERMISSION_DENIED,
                  "the caller (" + shellclient::EscapeLine(caller.peer) + ") cannot be identified: " + why);
  if (socket->uid != desktop_uid_)
    return Status(StatusCode::PERMISSION_DENIED, "the caller's socket belongs to uid " +
                                                     std::to_string(socket->uid) + "; this server serves uid " +
                                                     std::to_string(desktop_uid_) + " only");
  return Status::OK;
}

// ---- talking to sway ----

Status SwayBackend::Ask(Budget &budget, uint32_t type, const std::string &payload, json *reply) {
  std::string why, raw;
  std::unique_ptr<swayipc::Connection> connection;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  auto failed = [&](const std::string &what) {
    // However far it got: the call's end is what cut it short.
    if (connection->cancelled() || budget.caller->Ended())
      return budget.caller->Stopping() ? Status(StatusCode::UNAVAILABLE, "shell-server-sway is stopping")
                                       : Status(StatusCode::CANCELLED, "the caller has gone");
    if (connection->timed_out())
      return Status(StatusCode::UNAVAILABLE, "sway did not answer within " + std::to_string(budget.timeout.count()) +
                                                 " ms" + (why == swayipc::kNoAnswer ? "" : " (" + why + ")"));
    return Status(StatusCode::UNAVAILABLE, what + why);
  };
  bool fresh = false;
  auto open = [&]() -> bool {
    fresh = true;
    if (!connection) connection = std::make_unique<swayipc::Connection>();
    std::string path = swayipc::FindSocket(&why, budget.limit);
    return !path.empty() && connection->Open(path, &why, budget.limit);
  };
  if (!connection && !open()) return failed("no sway answers: ");
  if (!connection->Call(type, payload, &raw, &why, budget.limit)) {
    // A connection kept from a sway that has since ended fails at once; the
    // sway now there (perhaps restarted at the same path) gets one more try.
    if (fresh || connection->timed_out() || connection->cancelled()) return failed("sway: ");
    if (!open()) return failed("no sway answers: ");
    if (!connection->Call(type, payload, &raw, &why, budget.limit)) return failed("sway: ");
  }
  NoteSway(connection->peer_pid());
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (connection->peer_pid() != pool_sway_) {
      idle_.clear();  // another sway's, dead
      pool_sway_ = connection->peer_pid();
    }
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
  }
  *reply = json::parse(raw, nullptr, false);
  if (reply->is_discarded()) return Status(StatusCode::INTERNAL, "sway sent an answer that is not JSON");
  return Status::OK;
}

void SwayBackend::NoteSway(pid_t sway_pid) {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  if (sway_pid == rules_sway_pid_) return;
  // Another sway: it holds none of the rules given to the last one.
  rules_.clear();
  ruled_.clear();
  pending_.clear();
  rules_sent_ = 0;
  rules_sway_pid_ = sway_pid;
}

Status SwayBackend::Windows(Budget &budget, const std::string &app_id, std::vector<Window> *windows) {
  json tree;
  Status status = Ask(budget, swayipc::kGetTree, "", &tree);
  if (!status.ok()) return status;
  std::vector<Window> all;
  collect_windows(tree, &all);
  windows->clear();
  for (const Window &window : all)
    if (window.app_id == app_id) windows->push_back(window);
  return Status::OK;
}

Status SwayBackend::OutputNames(Budget &budget, std::vector<std::string> *names) {
  json outputs;
  Status status = Ask(budget, swayipc::kGetOutputs, "", &outputs);
  if (!status.ok()) return status;
  if (!outputs.is_array()) return Status(StatusCode::INTERNAL, "sway's list of outputs is not a list");
  names->clear();
  for (const json &item : outputs) names->push_back(text_of(item, "name"));
  return Status::OK;
}

Status SwayBackend::CheckOutput(Budget &budget, const std::string &output) {
  std::string problem;
  if (!shellserver::CheckOutputName(output, &problem)) return Status(StatusCode::INVALID_ARGUMENT, problem);
  std::vector<std::string> names;
  Status status = OutputNames(budget, &names);
  if (!status.ok()) return status;
  if (std::find(names.begin(), names.end(), output) == names.end()) {
    std::string list;
    for (const std::string &name : names) list += (list.empty() ? "" : ", ") + quoted(name);
    return Status(StatusCode::NOT_FOUND, "no output is named " + quoted(output) + " (sway has " +
                                             (list.empty() ? "none" : list) + ")");
  }
  if (!swaycmd::IsPlainOutputName(output))
    return Status(StatusCode::INVALID_ARGUMENT, "the output name " + quoted(output) +
                                                    " cannot be written in a sway command");
  return Status::OK;
}

Status SwayBackend::Run(Budget &budget, const std::string &command, const std::string &what) {
  json results;
  Status status = Ask(budget, swayipc::kRunCommand, command, &results);
  if (!status.ok()) return status;
  if (!results.is_array()) return Status(StatusCode::INTERNAL, "sway's answer to a command is not a list");
  for (const json &result : results) {
    if (flag_of(result, "success")) continue;
    std::string error = text_of(result, "error");
    if (flag_of(result, "parse_error"))
      return Status(StatusCode::INTERNAL, "sway could not read the command to " + what + ": " + error);
    return Status(StatusCode::FAILED_PRECONDITION, "sway refused to " + what + ": " + error);
  }
  return Status::OK;
}

// ---- windows and rules ----

Status SwayBackend::Apply(Budget &budget, const peer::Socket &caller, const std::string &app_id,
                          const std::function<std::string(const Window &)> &commands, const std::string &placement) {
  // Kept before sway's tree is read: the caller's window may appear between.
  std::vector<pid_t> pids;
  if (!placement.empty()) {
    pids = CallerProcesses(caller);
    Remember(pids, app_id, placement);
  }
  std::vector<Window> windows;
  Status status = Windows(budget, app_id, &windows);
  if (!status.ok() || windows.empty()) Forget(pids, app_id);
  if (!status.ok()) return status;
  if (windows.empty()) {
    if (placement.empty()) return Status(StatusCode::NOT_FOUND, "no window has the app id " + quoted(app_id));
    return AddRules(budget, pids, app_id, placement);
  }
  for (const Window &window : windows) {
    status = Run(budget, swaycmd::OnContainer(window.id, commands(window)),
                 "act on window " + std::to_string(window.id) + " of " + quoted(app_id));
    if (!status.ok()) return status;
  }
  // A caller with no window of its own here (a second instance of a
  // program, or a tool moving another's window) gets no rule, which sway
  // would keep for good: its own window, if it ever opens one, is placed as
  // sway reports it.
  for (const Window &window : windows)
    if (std::binary_search(pids.begin(), pids.end(), window.pid)) {
      Forget(pids, app_id);
      break;
    }
  return Status::OK;
}

std::vector<pid_t> SwayBackend::CallerProcesses(const peer::Socket &caller) { return peer::Holders(caller); }

void SwayBackend::Remember(const std::vector<pid_t> &pids, const std::string &app_id, const std::string &placement) {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  for (pid_t pid : pids) {
    if (pending_.size() >= kMaxPending && !pending_.count({pid, app_id})) {
      // Those of processes that have ended go first, then the oldest.
      for (auto it = pending_.begin(); it != pending_.end();)
        it = peer::StartTime(it->first.first) != it->second.start ? pending_.erase(it) : std::next(it);
      if (pending_.size() >= kMaxPending)
        pending_.erase(std::min_element(pending_.begin(), pending_.end(), [](const auto &a, const auto &b) {
          return a.second.order < b.second.order;
        }));
    }
    Pending &entry = pending_[{pid, app_id}];
    entry.commands = placement;
    entry.start = peer::StartTime(pid);
    entry.order = ++pending_order_;
  }
}

void SwayBackend::Forget(const std::vector<pid_t> &pids, const std::string &app_id) {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  for (pid_t pid : pids) pending_.erase({pid, app_id});
}

// A window that does not exist yet is placed by a for_window rule, which sway
// runs while it maps the window, before the client draws its first frame.
// sway cannot remove a rule, so each one is made harmless by its criteria: it
// names the calling process by pid besides the app id, so it only ever acts
// on windows of the process that asked, in the way that it asked. Later
// requests of that process add later rules, which sway runs after the earlier
// ones, so its latest request wins; a request that repeats the latest adds
// nothing. Rules are given only while no window has the app id, and bounded
// in all and per process; past a bound, the request is answered
// RESOURCE_EXHAUSTED.
Status SwayBackend::AddRules(Budget &budget, const std::vector<pid_t> &pids, const std::string &app_id,
                             const std::string &placement) {
  if (pids.empty())
    return Status(StatusCode::FAILED_PRECONDITION, "no window has the app id " + quoted(app_id) +
                                                       ", and the calling process cannot be found to place its "
                                                       "window when it appears");
  bool added = false;
  for (pid_t pid : pids) {
    std::string rule = swaycmd::ForWindow(app_id, pid, placement);
    unsigned long long start = peer::StartTime(pid);
    {
      std::lock_guard<std::mutex> lock(rules_mutex_);
      auto key = std::make_pair(pid, app_id);
      auto last = rules_.find(key);
      bool same_process = last != rules_.end() && last->second.start == start;
      if (same_process && last->second.text == rule) continue;
      Process &process = ruled_[pid];
      if (process.start != start) process = Process{start, 0};
      std::string full;
      if (rules_sent_ >= options_.max_rules)
        full = "sway already holds " + std::to_string(rules_sent_) +
               " placement rules from this server, as many as it is given";
      else if (process.rules >= options_.max_rules_per_process)
        full = "the calling process already has " + std::to_string(process.rules) +
               " placement rules, as many as one process is given";
      if (!full.empty())
        return Status(StatusCode::RESOURCE_EXHAUSTED,
                      full + ": no window has the app id " + quoted(app_id) + ", and the next one will not be placed");
      Rule &entry = rules_[key];
      if (!same_process) entry = Rule();
      entry.text = rule;
      entry.start = start;
      entry.floats |= placement.find("floating enable") != std::string::npos;
      entry.fullscreens |= placement.find("fullscreen enable") != std::string::npos;
      process.rules++;
      rules_sent_++;
    }
    // Counted before it is sent: whatever happens to the answer, sway may hold it.
    Status status = Run(budget, rule, "place the next window of " + quoted(app_id));
    if (!status.ok()) return status;
    added = true;
  }
  // A window mapped between the look at the tree and a new rule missed both
  // (one that was there already placed it).
  if (!added) return Status::OK;
  std::vector<Window> windows;
  Status status = Windows(budget, app_id, &windows);
  if (!status.ok()) return status;
  for (const Window &window : windows) {
    if (!std::binary_search(pids.begin(), pids.end(), window.pid)) continue;
    status = Run(budget, swaycmd::OnContainer(window.id, placement),
                 "act on window " + std::to_string(window.id) + " of " + quoted(app_id));
    if (!status.ok()) return status;
  }
  return Status::OK;
}

// ---- the RPCs ----

#define CHECK_OK(expression)                     \
  do {                                           \
    Status check_status = (expression);          \
    if (!check_status.ok()) return check_status; \
  } while (0)

namespace {

Status check_app_id(const std::string &app_id) {
  std::string problem;
  if (!shellserver::CheckAppId(app_id, &problem)) return Status(StatusCode::INVALID_ARGUMENT, problem);
  return Status::OK;
}

}  // namespace

Status SwayBackend::Admit(const shellserver::Caller &from, const std::string &app_id, peer::Socket *caller) {
  CHECK_OK(CheckCaller(from, caller));
  return check_app_id(app_id);
}

Status SwayBackend::ActivateApp(const shellserver::Caller &from, const kiv_shell_ipc::ActivateRequest &request) {
  const std::string &app_id = request.app_id(), &output = request.output_name();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  Budget budget = Begin(from);
  if (!output.empty()) CHECK_OK(CheckOutput(budget, output));
  std::string commands = output.empty() ? swaycmd::kFocus : swaycmd::ToOutput(output) + ", " + swaycmd::kFocus;
  return Apply(budget, caller, app_id, [&](const Window &) { return commands; }, "");
}

Status SwayBackend::DeactivateApp(const shellserver::Caller &from, const kiv_shell_ipc::DeactivateRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  Budget budget = Begin(from);
  return Apply(budget, caller, app_id, [](const Window &) { return swaycmd::kToScratchpad; }, "");
}

Status SwayBackend::SetAppSplit(const shellserver::Caller &from, const kiv_shell_ipc::SplitRequest &request) {
  const std::string &app_id = request.app_id();
  int32_t orientation = request.tile_orientation();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  if (orientation != kSplitHorizontal && orientation != kSplitVertical)
    return Status(StatusCode::INVALID_ARGUMENT, "tile_orientation " + std::to_string(orientation) +
                                                    " is neither 0 (horizontal) nor 1 (vertical)");
  std::string commands = orientation == kSplitHorizontal ? swaycmd::kSplitHorizontal : swaycmd::kSplitVertical;
  Budget budget = Begin(from);
  return Apply(budget, caller, app_id, [&](const Window &) { return commands; }, "");
}

Status SwayBackend::SetAppFloat(const shellserver::Caller &from, const kiv_shell_ipc::FloatRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  std::string commands = swaycmd::Float(request.x_pos(), request.y_pos());
  Budget budget = Begin(from);
  return Apply(budget, caller, app_id, [&](const Window &) { return commands; }, commands);
}

Status SwayBackend::SetAppFullscreen(const shellserver::Caller &from, const kiv_shell_ipc::FullscreenRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  Budget budget = Begin(from);
  return Apply(budget, caller, app_id, [](const Window &) { return swaycmd::kFullscreen; }, swaycmd::kFullscreen);
}

Status SwayBackend::SetAppNormal(const shellserver::Caller &from, const kiv_shell_ipc::NormalRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  Budget budget = Begin(from);
  return Apply(budget, caller, app_id, [](const Window &) { return swaycmd::kNormal; }, swaycmd::kNormal);
}

Status SwayBackend::SetAppOnOutput(const shellserver::Caller &from, const kiv_shell_ipc::AppOnOutputRequest &request) {
  const std::string &app_id = request.app_id(), &output = request.output();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  Budget budget = Begin(from);
  CHECK_OK(CheckOutput(budget, output));
  std::string commands = swaycmd::ToOutput(output);
  return Apply(budget, caller, app_id, [&](const Window &) { return commands; }, commands);
}

Status SwayBackend::SetAppPosition(const shellserver::Caller &from, const kiv_shell_ipc::AppPositionRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  std::string commands = swaycmd::MoveTo(request.x(), request.y());
  Budget budget = Begin(from);
  // sway refuses to move a tiled window to a position: FAILED_PRECONDITION.
  return Apply(budget, caller, app_id, [&](const Window &) { return commands; }, "");
}

Status SwayBackend::SetAppScale(const shellserver::Caller &from, const kiv_shell_ipc::AppScaleRequest &request) {
  const std::string &app_id = request.app_id();
  int32_t width = request.width(), height = request.height();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  if (width <= 0 || height <= 0)
    return Status(StatusCode::INVALID_ARGUMENT, "the size " + std::to_string(width) + "x" + std::to_string(height) +
                                                    " is not positive");
  std::string resize = swaycmd::Resize(width, height);
  Budget budget = Begin(from);
  // sway resizes a floating window about its centre; moving it back keeps
  // its top left corner where it was.
  return Apply(
      budget, caller, app_id,
      [&](const Window &window) {
        return window.floating ? resize + ", " + swaycmd::MoveTo(int32_t(window.x), int32_t(window.y)) : resize;
      },
      "");
}

Status SwayBackend::GetOutputs(const shellserver::Caller &from, const kiv_shell_ipc::OutputRequest &,
                               std::vector<std::string> *names) {
  peer::Socket caller;
  CHECK_OK(CheckCaller(from, &caller));
  Budget budget = Begin(from);
  return OutputNames(budget, names);
}

// ---- the state stream ----

Status SwayBackend::AppStatusState(const shellserver::Caller &from, const kiv_shell_ipc::AppStateRequest &,
                                   shellserver::StateWriter &writer) {
  peer::Socket caller;
  CHECK_OK(CheckCaller(from, &caller));
  // Joined before the tree is read: a window that appears in between is
  // then reported twice (as it is, then as its event) rather than never.
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_.push_back(stream);
  }
  auto leave = [&](Status status) {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
    return status;
  };
  // Fails at once while sway is gone.
  json tree;
  {
    Budget budget = Begin(from);
    Status asked = Ask(budget, swayipc::kGetTree, "", &tree);
    if (!asked.ok()) return leave(asked);
  }
  // The end of the call wakes the waits below at once.
  from.OnEnded([this] {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_changed_.notify_all();
  });
  {
    // sway is there; its event connection may still be on its way back.
    std::unique_lock<std::mutex> lock(streams_mutex_);
    streams_changed_.wait_for(lock, options_.reply_timeout, [&] { return events_up_ || stopping_ || from.Ended(); });
    Status status;
    if (stopping_ || from.Stopping())
      status = Status(StatusCode::UNAVAILABLE, "shell-server-sway is stopping");
    else if (from.Ended())
      status = Status(StatusCode::CANCELLED, "the caller has gone");
    else if (!events_up_)
      status = Status(StatusCode::UNAVAILABLE, "sway's window events cannot be followed");
    if (!status.ok()) {
      lock.unlock();
      return leave(status);
    }
  }
  const Status gone(StatusCode::CANCELLED, "the caller has gone");
  const Status stopping(StatusCode::UNAVAILABLE, "shell-server-sway is stopping");
  std::vector<Window> windows;
  collect_windows(tree, &windows);
  const Window *focused = nullptr;
  for (const Window &window : windows) {
    if (!writer.Write(state_of(window), window.app_id)) return leave(gone);
    if (window.focused) focused = &window;
  }
  if (focused && !writer.Write(kFocused, focused->app_id)) return leave(gone);

  for (;;) {
    shellserver::AppState next;
    {
      std::unique_lock<std::mutex> lock(streams_mutex_);
      streams_changed_.wait(lock, [&] { return !stream->queue.empty() || stream->ended || from.Ended(); });
      if (from.Ended()) {
        lock.unlock();
        return leave(from.Stopping() ? stopping : gone);
      }
      if (stream->queue.empty()) {
        Status status = stream->status;
        lock.unlock();
        return leave(status);
      }
      next = std::move(stream->queue.front());
      stream->queue.pop_front();
    }
    if (!writer.Write(next.state, next.app_id)) return leave(gone);
  }
}

void SwayBackend::Publish(const shellserver::AppState &state) {
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    for (const auto &stream : streams_) {
      if (stream->ended) continue;
      if (stream->queue.size() >= kMaxQueued) {
        stream->queue.clear();
        stream->ended = true;
        stream->status = Status(StatusCode::RESOURCE_EXHAUSTED, "the stream's reader fell too far behind");
        continue;
      }
      stream->queue.push_back(state);
    }
  }
  streams_changed_.notify_all();
}

void SwayBackend::EndStreams(const Status &status) {
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    for (const auto &stream : streams_) {
      if (stream->ended) continue;
      stream->ended = true;
      stream->status = status;
    }
  }
  streams_changed_.notify_all();
}

void SwayBackend::OnWindowEvent(const json &event, swayipc::Connection &events) {
  std::string change = text_of(event, "change");
  const json &container = member(event, "container");
  Window window;
  if (!read_window(container, &window)) return;
  if (change == "new") {
    Publish({kNew, window.app_id});
    std::string commands = window.pid > 0 ? OnNewWindow(window) : "";
    // Sent on the event connection, whose answer comes among the events:
    // the events never wait on it.
    std::string why;
    if (!commands.empty() &&
        !events.Send(swayipc::kRunCommand, swaycmd::OnContainer(window.id, commands), &why,
                     swayipc::Limit::In(options_.reply_timeout, stop_fd_)) &&
        options_.log)
      options_.log("cannot place window " + std::to_string(window.id) + ": " + why);
  } else if (change == "close") {
    if (window.id == focused_id_) focused_id_ = 0;
    Publish({kClosed, window.app_id});
  } else if (change == "focus") {
    if (focused_id_ != 0 && focused_id_ != window.id) Publish({kUnfocused, focused_app_id_});
    focused_id_ = window.id;
    focused_app_id_ = window.app_id;
    Publish({kFocused, window.app_id});
  } else if (change == "fullscreen_mode" || change == "floating") {
    Publish({state_of(window), window.app_id});
  } else if (change == "move" && !window.visible) {
    Publish({kHidden, window.app_id});
  }
}

std::string SwayBackend::OnNewWindow(const Window &window) {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  unsigned long long start = peer::StartTime(window.pid);
  auto key = std::make_pair(window.pid, window.app_id);
  auto pending = pending_.find(key);
  if (pending != pending_.end()) {
    std::string commands = pending->second.start == start && start != 0 ? pending->second.commands : "";
    pending_.erase(pending);
    if (!commands.empty()) return commands;
  }
  // sway's rules name a process by pid, and a pid is given again once its
  // process has ended: a later process with the old one's pid and app id
  // gets the old one's placement as its window maps. Seen here, after the
  // fact, it is taken back: what the rules floated is tiled again and what
  // they made full screen is not. (A move to another output stays.)
  auto rule = rules_.find(key);
  if (rule == rules_.end() || rule->second.start == 0) return "";
  if (start == 0 || start == rule->second.start) return "";
  std::string undo;
  if (rule->second.fullscreens) undo = "fullscreen disable";
  if (rule->second.floats) undo += std::string(undo.empty() ? "" : ", ") + "floating disable";
  rule->second.start = 0;  // undone once; the rule still matches that pid
  return undo;
}

bool SwayBackend::WaitForRetry() {
  pollfd pfd = {stop_fd_, POLLIN, 0};
  int ready;
  do ready = poll(&pfd, 1, int(options_.retry_interval.count()));
  while (ready < 0 && errno == EINTR);
  return ready == 0;
}

void SwayBackend::FollowEvents() {
  swayipc::Connection events;
  enum { kUnknown, kThere, kAbsent } told = kUnknown;
  auto tell = [&](decltype(told) now, const std::string &line) {
    if (told != now && options_.log) options_.log(line);
    told = now;
  };
  for (;;) {
    std::string why, reply;
    swayipc::Limit limit = swayipc::Limit::In(options_.reply_timeout, stop_fd_);
    std::string path = swayipc::FindSocket(&why, limit);
    bool up = !path.empty() && events.Open(path, &why, limit);
    // The focus is read before subscribing, while replies cannot mix with events.
    if (up) up = events.Call(swayipc::kGetTree, "", &reply, &why, limit);
    if (up) {
      std::vector<Window> windows;
      collect_windows(json::parse(reply, nullptr, false), &windows);
      focused_id_ = 0;
      for (const Window &window : windows)
        if (window.focused) {
          focused_id_ = window.id;
          focused_app_id_ = window.app_id;
        }
      up = events.Call(swayipc::kSubscribe, R"(["window"])", &reply, &why, limit) &&
           flag_of(json::parse(reply, nullptr, false), "success");
    }
    if (up) NoteSway(events.peer_pid());
    if (up) {
      tell(kThere, "following sway at " + shellclient::EscapeLine(path));
      {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        events_up_ = true;
      }
      streams_changed_.notify_all();
      // Idle until sway sends something or the server stops: no timer.
      for (;;) {
        uint32_t type = 0;
        std::string payload;
        if (!events.Read(&type, &payload, &why, swayipc::Limit{swayipc::Limit().deadline, stop_fd_})) break;
        if (type == swayipc::kWindowEvent) {
          OnWindowEvent(json::parse(payload, nullptr, false), events);
        } else if (type == swayipc::kRunCommand && options_.log) {
          // The answer to a placement sent from here.
          json results = json::parse(payload, nullptr, false);
          if (results.is_array())
            for (const json &result : results)
              if (!flag_of(result, "success", true))
                options_.log("sway refused to place a new window: " + text_of(result, "error"));
        }
      }
      if (events.cancelled()) return;
      {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        events_up_ = false;
      }
      EndStreams(Status(StatusCode::UNAVAILABLE, "sway has gone away"));
      tell(kAbsent, "sway has gone away; calls answer UNAVAILABLE until it is back");
    } else {
      if (events.cancelled()) return;
      tell(kAbsent, "no sway (" + shellclient::EscapeLine(why) + "); calls answer UNAVAILABLE until one runs");
    }
    events.Close();
    if (!WaitForRetry()) return;
  }
}

}  // namespace swayshell
