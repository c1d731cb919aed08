#include "sway_backend.h"

#include <unistd.h>

#include <algorithm>

#include "shellclient/text.h"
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

std::string quoted(const std::string &text) { return "'" + shellclient::EscapeLine(text) + "'"; }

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
  std::deque<AppState> queue;
  bool ended = false;
  Status status;
};

SwayBackend::SwayBackend() : SwayBackend(Options()) {}

SwayBackend::SwayBackend(Options options) : options_(options), desktop_uid_(getuid()) {}

SwayBackend::~SwayBackend() { Stop(); }

void SwayBackend::Start() {
  if (!events_thread_.joinable()) events_thread_ = std::thread([this] { FollowEvents(); });
}

void SwayBackend::Stop() {
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    stopping_ = true;
  }
  streams_changed_.notify_all();
  if (events_thread_.joinable()) events_thread_.join();
  EndStreams(Status(StatusCode::UNAVAILABLE, "shell-server-sway is stopping"));
}

// ---- callers ----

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

Status SwayBackend::Ask(uint32_t type, const std::string &payload, json *reply) {
  std::string why, raw;
  bool fresh = false;
  auto open = [&]() -> bool {
    std::string path = swayipc::FindSocket(&why);
    fresh = true;
    return !path.empty() && commands_.Open(path, &why);
  };
  if (!commands_.is_open() && !open()) return Status(StatusCode::UNAVAILABLE, "sway is not running: " + why);
  if (!commands_.Call(type, payload, &raw, &why, options_.reply_timeout)) {
    // A connection kept from a sway that has since ended fails at once; the
    // sway now there (perhaps restarted at the same path) gets one more try.
    if (fresh || commands_.timed_out()) return Status(StatusCode::UNAVAILABLE, "sway: " + why);
    if (!open()) return Status(StatusCode::UNAVAILABLE, "sway is not running: " + why);
    if (!commands_.Call(type, payload, &raw, &why, options_.reply_timeout))
      return Status(StatusCode::UNAVAILABLE, "sway: " + why);
  }
  if (commands_.peer_pid() != rules_sway_pid_) {
    // Another sway: it holds none of the rules added to the last one.
    rules_.clear();
    rules_sent_ = live_rules_ = 0;
    told_full_ = false;
    rules_sway_pid_ = commands_.peer_pid();
  }
  *reply = json::parse(raw, nullptr, false);
  if (reply->is_discarded()) return Status(StatusCode::INTERNAL, "sway sent an answer that is not JSON");
  return Status::OK;
}

Status SwayBackend::Windows(const std::string &app_id, std::vector<Window> *windows) {
  json tree;
  Status status = Ask(swayipc::kGetTree, "", &tree);
  if (!status.ok()) return status;
  std::vector<Window> all;
  collect_windows(tree, &all);
  windows->clear();
  for (const Window &window : all)
    if (window.app_id == app_id) windows->push_back(window);
  return Status::OK;
}

Status SwayBackend::OutputNames(std::vector<std::string> *names) {
  json outputs;
  Status status = Ask(swayipc::kGetOutputs, "", &outputs);
  if (!status.ok()) return status;
  if (!outputs.is_array()) return Status(StatusCode::INTERNAL, "sway's list of outputs is not a list");
  names->clear();
  for (const json &item : outputs) names->push_back(text_of(item, "name"));
  return Status::OK;
}

Status SwayBackend::CheckOutput(const std::string &output) {
  if (output.empty()) return Status(StatusCode::INVALID_ARGUMENT, "the output name is empty");
  std::vector<std::string> names;
  Status status = OutputNames(&names);
  if (!status.ok()) return status;
  if (std::find(names.begin(), names.end(), output) == names.end()) {
    std::string list;
    for (const std::string &name : names) list += (list.empty() ? "" : ", ") + shellclient::EscapeLine(name);
    return Status(StatusCode::NOT_FOUND, "no output is named " + quoted(output) + " (sway has " +
                                             (list.empty() ? "none" : list) + ")");
  }
  if (!swaycmd::IsPlainOutputName(output))
    return Status(StatusCode::INVALID_ARGUMENT, "the output name " + quoted(output) +
                                                    " cannot be written in a sway command");
  return Status::OK;
}

Status SwayBackend::Run(const std::string &command, const std::string &what) {
  json results;
  Status status = Ask(swayipc::kRunCommand, command, &results);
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

Status SwayBackend::Apply(const peer::Socket &caller, const std::string &app_id,
                          const std::function<std::string(const Window &)> &commands, const std::string &placement) {
  std::vector<Window> windows;
  Status status = Windows(app_id, &windows);
  if (!status.ok()) return status;
  if (windows.empty()) {
    if (placement.empty()) return Status(StatusCode::NOT_FOUND, "no window has the app id " + quoted(app_id));
    return AddRules(CallerProcesses(caller), app_id, placement, true);
  }
  for (const Window &window : windows) {
    status = Run(swaycmd::OnContainer(window.id, commands(window)),
                 "act on window " + std::to_string(window.id) + " of " + quoted(app_id));
    if (!status.ok()) return status;
  }
  // A second instance of a program asks before its own window exists: the
  // windows already there have moved, and its own is placed as it maps.
  if (placement.empty()) return Status::OK;
  std::vector<pid_t> pids = CallerProcesses(caller);
  for (const Window &window : windows)
    if (std::binary_search(pids.begin(), pids.end(), window.pid)) return Status::OK;
  return AddRules(pids, app_id, placement, false);
}

std::vector<pid_t> SwayBackend::CallerProcesses(const peer::Socket &caller) { return peer::Holders(caller); }

std::string SwayBackend::RoomForRule() {
  if (rules_sent_ >= options_.max_rules)
    return "sway already holds " + std::to_string(rules_sent_) +
           " placement rules from this server, as many as it is given";
  if (live_rules_ < options_.max_live_rules) return "";
  // A rule for a process that has ended can only match a later one given the
  // same pid, which the window's `new` event undoes: it no longer counts.
  live_rules_ = 0;
  for (auto &[key, rule] : rules_) {
    if (rule.live) rule.live = rule.start != 0 && peer::StartTime(key.first) == rule.start;
    if (rule.live) live_rules_++;
  }
  if (live_rules_ < options_.max_live_rules) return "";
  return "sway already holds " + std::to_string(live_rules_) +
         " placement rules from this server for processes that still run";
}

// A window that does not exist yet is placed by a for_window rule, which sway
// runs while it maps the window, before the client draws its first frame.
// sway cannot remove a rule, so each one is made harmless by its criteria: it
// names the calling process by pid besides the app id, so it only ever acts
// on windows of the process that asked, in the way that it asked. Later
// requests of that process add later rules, which sway runs after the earlier
// ones, so its latest request wins; a request that repeats the latest adds
// nothing. The rules are bounded (RoomForRule): past the bound, a request
// with no window to act on is answered RESOURCE_EXHAUSTED, one that acted on
// windows that are there is answered OK.
Status SwayBackend::AddRules(const std::vector<pid_t> &pids, const std::string &app_id,
                             const std::string &placement, bool needed) {
  if (pids.empty() && !needed) return Status::OK;
  if (pids.empty())
    return Status(StatusCode::FAILED_PRECONDITION, "no window has the app id " + quoted(app_id) +
                                                       ", and the calling process cannot be found to place its "
                                                       "window when it appears");
  bool added = false;
  for (pid_t pid : pids) {
    std::string rule = swaycmd::ForWindow(app_id, pid, placement);
    unsigned long long start = peer::StartTime(pid);
    auto key = std::make_pair(pid, app_id);
    auto last = rules_.find(key);
    bool same_process = last != rules_.end() && last->second.start == start;
    if (same_process && last->second.text == rule) continue;
    std::string full = RoomForRule();
    if (!full.empty() && needed)
      return Status(StatusCode::RESOURCE_EXHAUSTED, full + ": no window has the app id " + quoted(app_id) +
                                                        ", and the next one will not be placed");
    if (!full.empty()) {
      if (!told_full_ && options_.log)
        options_.log(full + "; windows that are not open yet are no longer placed");
      told_full_ = true;
      break;
    }
    Status status = Run(rule, "place the next window of " + quoted(app_id));
    if (!status.ok()) return status;
    if (last != rules_.end() && last->second.live) live_rules_--;
    Rule &entry = rules_[key];
    if (!same_process) entry = Rule();
    entry.text = rule;
    entry.start = start;
    entry.live = true;
    entry.floats |= placement.find("floating enable") != std::string::npos;
    entry.fullscreens |= placement.find("fullscreen enable") != std::string::npos;
    live_rules_++;
    rules_sent_++;
    added = true;
  }
  // A window mapped between the look at the tree and a new rule missed both
  // (one that was there already placed it).
  if (!added) return Status::OK;
  std::vector<Window> windows;
  Status status = Windows(app_id, &windows);
  if (!status.ok()) return status;
  for (const Window &window : windows) {
    if (!std::binary_search(pids.begin(), pids.end(), window.pid)) continue;
    status = Run(swaycmd::OnContainer(window.id, placement),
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
  if (!swaycmd::CheckAppId(app_id, &problem)) return Status(StatusCode::INVALID_ARGUMENT, problem);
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
  std::lock_guard<std::mutex> lock(command_mutex_);
  if (!output.empty()) CHECK_OK(CheckOutput(output));
  std::string commands = output.empty() ? swaycmd::kFocus : swaycmd::ToOutput(output) + ", " + swaycmd::kFocus;
  return Apply(caller, app_id, [&](const Window &) { return commands; }, "");
}

Status SwayBackend::DeactivateApp(const shellserver::Caller &from, const kiv_shell_ipc::DeactivateRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  std::lock_guard<std::mutex> lock(command_mutex_);
  return Apply(caller, app_id, [](const Window &) { return swaycmd::kToScratchpad; }, "");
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
  std::lock_guard<std::mutex> lock(command_mutex_);
  return Apply(caller, app_id, [&](const Window &) { return commands; }, "");
}

Status SwayBackend::SetAppFloat(const shellserver::Caller &from, const kiv_shell_ipc::FloatRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  std::string commands = swaycmd::Float(request.x_pos(), request.y_pos());
  std::lock_guard<std::mutex> lock(command_mutex_);
  return Apply(caller, app_id, [&](const Window &) { return commands; }, commands);
}

Status SwayBackend::SetAppFullscreen(const shellserver::Caller &from, const kiv_shell_ipc::FullscreenRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  std::lock_guard<std::mutex> lock(command_mutex_);
  return Apply(caller, app_id, [](const Window &) { return swaycmd::kFullscreen; }, swaycmd::kFullscreen);
}

Status SwayBackend::SetAppNormal(const shellserver::Caller &from, const kiv_shell_ipc::NormalRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  std::lock_guard<std::mutex> lock(command_mutex_);
  return Apply(caller, app_id, [](const Window &) { return swaycmd::kNormal; }, swaycmd::kNormal);
}

Status SwayBackend::SetAppOnOutput(const shellserver::Caller &from, const kiv_shell_ipc::AppOnOutputRequest &request) {
  const std::string &app_id = request.app_id(), &output = request.output();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  std::lock_guard<std::mutex> lock(command_mutex_);
  CHECK_OK(CheckOutput(output));
  std::string commands = swaycmd::ToOutput(output);
  return Apply(caller, app_id, [&](const Window &) { return commands; }, commands);
}

Status SwayBackend::SetAppPosition(const shellserver::Caller &from, const kiv_shell_ipc::AppPositionRequest &request) {
  const std::string &app_id = request.app_id();
  peer::Socket caller;
  CHECK_OK(Admit(from, app_id, &caller));
  std::string commands = swaycmd::MoveTo(request.x(), request.y());
  std::lock_guard<std::mutex> lock(command_mutex_);
  // sway refuses to move a tiled window to a position: FAILED_PRECONDITION.
  return Apply(caller, app_id, [&](const Window &) { return commands; }, "");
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
  std::lock_guard<std::mutex> lock(command_mutex_);
  // sway resizes a floating window about its centre; moving it back keeps
  // its top left corner where it was.
  return Apply(
      caller, app_id,
      [&](const Window &window) {
        return window.floating ? resize + ", " + swaycmd::MoveTo(int32_t(window.x), int32_t(window.y)) : resize;
      },
      "");
}

Status SwayBackend::GetOutputs(const shellserver::Caller &from, const kiv_shell_ipc::OutputRequest &,
                               std::vector<std::string> *names) {
  peer::Socket caller;
  CHECK_OK(CheckCaller(from, &caller));
  std::lock_guard<std::mutex> lock(command_mutex_);
  return OutputNames(names);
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
    std::lock_guard<std::mutex> lock(command_mutex_);
    Status asked = Ask(swayipc::kGetTree, "", &tree);
    if (!asked.ok()) return leave(asked);
  }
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
  // The end of the call wakes the loop below at once.
  from.OnEnded([this] {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_changed_.notify_all();
  });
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
    AppState next;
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

void SwayBackend::Publish(const AppState &state) {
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

void SwayBackend::OnWindowEvent(const json &event) {
  std::string change = text_of(event, "change");
  const json &container = member(event, "container");
  Window window;
  if (!read_window(container, &window)) return;
  if (change == "new") {
    Publish({kNew, window.app_id});
    if (window.pid > 0) UndoForeignPlacement(window);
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

// sway's rules name a process by pid, and a pid is given again once its
// process has ended: a later process with the old one's pid and app id gets
// the old one's placement as its window maps. Seen here, after the fact, it
// is taken back: what the rules floated is tiled again and what they made
// full screen is not. (A move to another output stays.)
void SwayBackend::UndoForeignPlacement(const Window &window) {
  std::lock_guard<std::mutex> lock(command_mutex_);
  auto rule = rules_.find({window.pid, window.app_id});
  if (rule == rules_.end() || rule->second.start == 0) return;
  unsigned long long start = peer::StartTime(window.pid);
  if (start == 0 || start == rule->second.start) return;
  std::string undo;
  if (rule->second.fullscreens) undo = "fullscreen disable";
  if (rule->second.floats) undo += std::string(undo.empty() ? "" : ", ") + "floating disable";
  if (rule->second.live) live_rules_--;
  rule->second.live = false;
  if (undo.empty()) return;
  Status status = Run(swaycmd::OnContainer(window.id, undo),
                      "take back a placement from window " + std::to_string(window.id));
  if (!status.ok() && options_.log) options_.log(status.error_message());
}

bool SwayBackend::WaitForRetry() {
  std::unique_lock<std::mutex> lock(streams_mutex_);
  return !streams_changed_.wait_for(lock, options_.retry_interval, [&] { return stopping_; });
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
    std::string path = swayipc::FindSocket(&why);
    bool up = !path.empty() && events.Open(path, &why);
    // The focus is read before subscribing, while replies cannot mix with events.
    if (up) up = events.Call(swayipc::kGetTree, "", &reply, &why, options_.reply_timeout);
    if (up) {
      std::vector<Window> windows;
      collect_windows(json::parse(reply, nullptr, false), &windows);
      focused_id_ = 0;
      for (const Window &window : windows)
        if (window.focused) {
          focused_id_ = window.id;
          focused_app_id_ = window.app_id;
        }
      up = events.Call(swayipc::kSubscribe, R"(["window"])", &reply, &why, options_.reply_timeout) &&
           flag_of(json::parse(reply, nullptr, false), "success");
    }
    if (up) {
      tell(kThere, "following sway at " + shellclient::EscapeLine(path));
      {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        events_up_ = true;
      }
      streams_changed_.notify_all();
      for (;;) {
        uint32_t type = 0;
        std::string payload;
        bool timed_out = false;
        if (events.Read(&type, &payload, &why, std::chrono::milliseconds(100), &timed_out)) {
          if (type == swayipc::kWindowEvent) OnWindowEvent(json::parse(payload, nullptr, false));
          continue;
        }
        if (!timed_out) break;
        std::lock_guard<std::mutex> lock(streams_mutex_);
        if (stopping_) return;
      }
      {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        events_up_ = false;
      }
      EndStreams(Status(StatusCode::UNAVAILABLE, "sway has gone away"));
      tell(kAbsent, "sway has gone away; calls answer UNAVAILABLE until it is back");
    } else {
      tell(kAbsent, "no sway (" + shellclient::EscapeLine(why) + "); calls answer UNAVAILABLE until one runs");
    }
    events.Close();
    if (!WaitForRetry()) return;
  }
}

}  // namespace swayshell
