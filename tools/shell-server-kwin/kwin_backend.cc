/*
 * Serves shell requests by steering KWin through a script loaded into it and a file of window
 * rules. A request is checked, sent to the script as JSON by Perform(), and its answer comes back
 * through OnReported(), which also keeps windows_, screens_ and the state streams up to date.
 * Act() then waits until the reported windows show the change, or leaves a rule through
 * PlaceLater() for a window that does not exist yet. Keep() reloads a silent script and drops
 * spent rules. mutex_ guards this state, changed_ tells of changes, and rules_mutex_ is taken
 * before mutex_.
 */
#include "kwin_backend.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <sstream>

#include "shellclient/parse_integer.h"
#include "shellclient/text.h"
#include "shellserver/app_id.h"
#include "shellserver/peer.h"

namespace kwinshell {

using grpc::Status;
using grpc::StatusCode;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// LoadScript() unloads this name before loading it, so it has to stay the same from run to run for
// a leftover script to be found.
const char kScriptName[] = "shell-server-kwin";
// A script that has not polled for this long has stopped (unloaded, or its
// loop ended when a call of ours failed) and is loaded again.
constexpr auto kScriptSilence = 3s;
// Bounds what a caller can make us keep: a stream whose reader stopped
// reading, rules for windows to come.
constexpr size_t kMaxQueued = 4096;
// Counts app ids, not requests: a further request for an app id that already has a rule changes
// that rule.
constexpr size_t kMaxRules = 256;
// Larger than any output, and than what a Wayland buffer may be.
constexpr int kMaxSize = 32767;

// Returns from the function it stands in, so it fits only functions that return Status. The
// expression is evaluated once, and a lock held by a guard object is released on the way out.
#define CHECK_OK(expression)          \
  do {                                \
    Status status_ = (expression);    \
    if (!status_.ok()) return status_; \
  } while (0)

// A missing key, a value of another type or a non-object gives "", where json's own get() would
// throw on a wrong type.
std::string text_of(const json &object, const char *key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Fractions are cut towards zero (10.7 gives 10, -10.7 gives -10). Large values are held to one
// thousand million either way, because converting a double that does not fit an int is undefined.
int int_of(const json &object, const char *key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  double value = it->get<double>();
  return value > 1e9 ? 1000000000 : value < -1e9 ? -1000000000 : int(value);
}

// Only a JSON true counts; the number 1 or the text "true" gives false.
bool flag_of(const json &object, const char *key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Fields that are missing come out empty, zero or false, so callers that need a real window test
// the id for being empty.
Window window_of(const json &object) {
  Window w;
  w.id = text_of(object, "id");
  w.app_id = text_of(object, "app");
  w.pid = int_of(object, "pid");
  w.fullscreen = flag_of(object, "full");
  w.minimized = flag_of(object, "min");
  w.active = flag_of(object, "active");
  w.x = int_of(object, "x"), w.y = int_of(object, "y");
  w.width = int_of(object, "w"), w.height = int_of(object, "h");
  return w;
}

// Minimised wins over full screen: a full-screen window that is minimised is reported as kHidden.
int32_t state_of(const Window &w) {
  if (w.minimized) return kHidden;
  return w.fullscreen ? kFullscreen : kFloating;
}

// What a call that ends before its answer gets.
Status EndedStatus(const shellserver::Caller &caller) {
  if (caller.Stopping()) return Status(StatusCode::UNAVAILABLE, "shell-server-kwin is stopping");
  return Status(StatusCode::CANCELLED, "the call has ended");
}

// Escaped because the text comes from outside and ends up in a status message.
std::string in_quotes(const std::string &text) { return "'" + shellclient::EscapeLine(text) + "'"; }

std::string geometry(const Window &w) {
  return std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
         std::to_string(w.height);
}

// "X,Y,WxH", as KWin writes a geometry; *output keeps its own where the
// text is not one.
void parse_geometry(std::string text, Output *output) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // For "0,0,1280x1024" these are 1, 3 and 8, which cuts the text into "0", "0", "1280" and
  // "1024". A failed find makes the next one start at 0 again, which does no harm because the
  // three are tested together before any is used.
  size_t first = text.find(','), second = text.find(',', first + 1), by = text.find('x', second + 1);
  if (first == std::string::npos || second == std::string::npos || by == std::string::npos) return;
  int x = 0, y = 0, w = 0, h = 0;
  using shellclient::IntError;
  using shellclient::ParseInteger;
  using shellclient::Signs;
  // A position may be negative, for an output left of or above the origin; a size may not carry a
  // sign. The four numbers go into locals first, so a bad one leaves *output untouched rather than
  // half changed.
  if (ParseInteger(text.substr(0, first), INT_MIN, INT_MAX, Signs::kAllowed, &x) != IntError::kNone ||
      ParseInteger(text.substr(first + 1, second - first - 1), INT_MIN, INT_MAX, Signs::kAllowed, &y) !=
          IntError::kNone ||
      ParseInteger(text.substr(second + 1, by - second - 1), 0, INT_MAX, Signs::kNone, &w) != IntError::kNone ||
      ParseInteger(text.substr(by + 1), 0, INT_MAX, Signs::kNone, &h) != IntError::kNone)
    return;
  output->x = x, output->y = y, output->width = w, output->height = h;
}

// The outputs in KWin's support information, in its order:
//   Screen 0:
//   Name: Virtual-0
//   Enabled: 1
//   Geometry: 0,0,1280x1024
std::vector<Output> parse_outputs(const std::string &info) {
  std::vector<Output> outputs;
  std::istringstream in(info);
  std::string line;
  bool in_screen = false, enabled = true;
  Output current;
  // Closes the block being read: keeps the output if it is enabled and has a name, then resets the
  // fields so that nothing carries over into the next block.
  auto finish = [&] {
    if (in_screen && enabled && !current.name.empty()) outputs.push_back(current);
    current = Output();
    enabled = true;
  };
  while (std::getline(in, line)) {
    // A new header also ends the block before it, since blocks have no end mark of their own.
    if (line.rfind("Screen ", 0) == 0 && !line.empty() && line.back() == ':') {
      finish();
      in_screen = true;
    } else if (!in_screen) {
      continue;
    } else if (line.rfind("Name: ", 0) == 0) {
      current.name = line.substr(6);
    } else if (line.rfind("Enabled: ", 0) == 0) {
      // Anything but "1" disables the output, while a block without this line counts as enabled.
      enabled = line.substr(9) == "1";
    } else if (line.rfind("Geometry: ", 0) == 0) {
      parse_geometry(line.substr(10), &current);
    } else if (line.empty() || line[0] == '=') {
      // a blank line inside a screen's block is fine; a section rule ends them
      if (!line.empty()) finish(), in_screen = false;
    }
  }
  // The last block may have no header or rule after it to close it. If a rule already did,
  // in_screen is false and nothing is added twice.
  finish();
  return outputs;
}

}  // namespace

// One reader's events, shared between its AppStatusState() call and streams_ and guarded by the
// backend's mutex_. An ended stream takes no more events, but those already queued are still
// written before its status is returned.
struct KwinBackend::Stream {
  std::deque<std::pair<int32_t, std::string>> queue;
  bool ended = false;
  Status status;
};

// The uid this process runs as is the one uid that CheckCaller() lets in.
KwinBackend::KwinBackend(Options options) : options_(std::move(options)), desktop_uid_(getuid()) {}

// Harmless after an explicit Stop(), which returns early the second time.
KwinBackend::~KwinBackend() { Stop(); }

void KwinBackend::Log(const std::string &line) {
  if (options_.log) options_.log(line);
}

bool KwinBackend::Start(std::string *why) {
  Bus::Handlers handlers;
  // The handlers hold a bare this and can run as soon as the bus is open, so the bus must be
  // closed before the backend goes; Stop() does that last.
  handlers.polled = [this](const std::string &instance) { OnPolled(instance); };
  handlers.reported = [this](const std::string &instance, const std::string &text) { OnReported(instance, text); };
  handlers.kwin = [this](bool present) { OnKwin(present); };
  // The bus name is the session's one server: only its holder touches the
  // rules, so a second server that cannot start leaves the first's alone.
  if (!bus_.Open(handlers, why)) return false;
  // Tells Stop() that the rules file and the script are ours to clean up. It stays false when the
  // bus could not be opened.
  serving_ = true;
  std::string problem;
  // An empty list takes out rules left behind by a run that did not end through Stop(). A failure
  // is logged and does not keep the server from starting.
  if (!kwinrules::Write(options_.rules_path, {}, &problem))
    Log("cannot remove the rules of an earlier run: " + problem);
  bool present = bus_.KwinPresent();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // OnKwin() may have reported KwinPresent's news already, between the opening of the bus and
    // this lock; a true it has set is kept.
    kwin_up_ = kwin_up_ || present;
    // Makes Keep() load the script on its first round instead of waiting for next_load_.
    load_now_ = kwin_up_;
  }
  Log(present ? "loading the script into KWin" : "no KWin on the session bus; calls answer UNAVAILABLE until one runs");
  keeper_ = std::thread([this] { Keep(); });
  return true;
}

void KwinBackend::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call finds the keeper joined and has nothing left to do. A backend that was never
    // started has no keeper either, but goes through once because stopping_ is still false.
    if (stopping_ && !keeper_.joinable()) return;
    stopping_ = true;
    EndStreams(Status(StatusCode::UNAVAILABLE, "shell-server-kwin is stopping"));
  }
  changed_.notify_all();
  // Joined without mutex_, which Keep() needs in order to see stopping_ and leave.
  if (keeper_.joinable()) keeper_.join();
  std::string why;
  bool up;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    up = kwin_up_;
    // With rules_ empty, the WriteRules() below writes a file without any rule of ours.
    rules_.clear();
  }
  if (serving_) {
    // WriteRules() locks mutex_ itself, so here only rules_mutex_ may be held.
    std::lock_guard<std::mutex> lock(rules_mutex_);
    if (!WriteRules(&why)) Log("cannot remove the server's rules: " + why);
  }
  if (up && serving_) {
    // KWin has to read the emptied file again before it lets go of the rules. Both calls need the
    // bus, so it is closed after them.
    bus_.Reconfigure(&why);
    bus_.UnloadScript(kScriptName, &why);
  }
  bus_.Close();
}

// ---- the script ----

void KwinBackend::OnKwin(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (present) {
    kwin_up_ = true;
    load_now_ = true;
    Log("KWin is on the session bus; loading the script");
  } else if (kwin_up_) {
    // Waiting requests fail at once instead of running into their timeouts, and the window table
    // is emptied because its ids belong to the KWin that went. rules_ stays, so placements for
    // windows to come outlive a restart of KWin until they expire.
    kwin_up_ = false;
    ScriptGone("KWin has gone away");
    EndStreams(Status(StatusCode::UNAVAILABLE, "KWin has gone away"));
    windows_.clear();
    Log("KWin has gone away; calls answer UNAVAILABLE until it is back");
  }
  changed_.notify_all();
}

// Call with mutex_ held. Each request still waiting is marked done and lost, which makes Perform()
// answer UNAVAILABLE with this reason, while one already answered keeps its answer. What the bus
// has queued is dropped, so that the next script is not handed requests whose callers have been
// told they failed.
void KwinBackend::ScriptGone(const std::string &why) {
  script_up_ = false;
  instance_.clear();
  for (auto &[id, pending] : pending_)
    if (!pending.done) pending.error = why, pending.done = true, pending.lost = true;
  bus_.DropQueued();
}

void KwinBackend::OnPolled(const std::string &instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A poll from an earlier script must not make the present one look alive.
  if (instance == instance_) last_poll_ = Clock::now();
}

void KwinBackend::OnReported(const std::string &instance, const std::string &text) {
  // The false turns exceptions off: text that is not JSON yields a discarded value and is ignored.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  std::string event = text_of(message, "ev");
  std::lock_guard<std::mutex> lock(mutex_);
  if (event == "hello") {
    // A script that has just started: the one that serves from now on.
    if (!instance_.empty() && instance_ != instance) ScriptGone("KWin's script was restarted");
    instance_ = instance;
    // A greeting that arrives after KWin has gone does not bring the script up.
    script_up_ = kwin_up_;
    last_poll_ = Clock::now();
    // The greeting carries the full list of windows, so the table is rebuilt rather than merged; a
    // window closed while no script was watching would otherwise stay in it.
    windows_.clear();
    const json &wins = message["wins"];
    if (wins.is_array())
      for (const json &item : wins) {
        Window w = window_of(item);
        if (!w.id.empty()) windows_[w.id] = w;
      }
  }
  if (instance != instance_) return;  // an earlier script's last words
  if (event == "hello" || event == "screens") {
    // The order matters: a place in screens_ is the index by which the script is told of an
    // output.
    screens_.clear();
    const json &screens = message["screens"];
    if (screens.is_array())
      for (const json &s : screens) screens_.push_back({int_of(s, "x"), int_of(s, "y"), int_of(s, "w"), int_of(s, "h")});
  } else if (event == "done") {
    // An answer that comes after its caller gave up finds no entry, since Perform() has erased it,
    // and is dropped.
    auto it = pending_.find(message.value("id", int64_t(-1)));
    if (it != pending_.end() && !it->second.done) {
      Pending &p = it->second;
      p.done = true;
      p.found = int_of(message, "found");
      p.error = text_of(message, "error");
      // On a missing key operator[] puts in a null, so an answer without windows simply fails the
      // is_array() test.
      const json &wins = message["wins"];
      if (wins.is_array())
        for (const json &item : wins) p.windows.push_back(window_of(item));
    }
  } else if (event == "config") {
    // PlaceLater() compares this count before and after a reconfigure to learn that KWin has read
    // its rules again.
    config_reads_++;
  } else if (event == "added") {
    Window w = window_of(message["win"]);
    if (w.id.empty()) return;
    windows_[w.id] = w;
    // A reader hears of the window first, then of its state, then of its focus: a new active,
    // full-screen window gives kNew, kFullscreen, kFocused.
    Publish(kNew, w.app_id);
    Publish(state_of(w), w.app_id);
    if (w.active) Publish(kFocused, w.app_id);
    // Its rule has served: the next window of the app id is not this one's.
    auto rule = rules_.find(w.app_id);
    // Keep() removes the rule on one of its next rounds. A rule that is not yet in effect is left
    // alone, as KWin had not confirmed reading it when this window came.
    if (rule != rules_.end() && rule->second.in_effect) rule->second.expires = Clock::now();
  } else if (event == "removed") {
    Window w = window_of(message["win"]);
    // Published only if the window was known, so a repeated report does not give a second kClosed.
    if (windows_.erase(w.id)) Publish(kClosed, w.app_id);
  } else if (event == "changed") {
    Window now = window_of(message["win"]);
    auto it = windows_.find(now.id);
    if (it == windows_.end()) return;
    Window before = it->second;
    it->second = now;
    // A mere move or resize updates the table without an event, yet still wakes Act(), which may
    // be waiting for that geometry. Focus is compared apart, so a window minimised while active
    // can give both kHidden and kUnfocused.
    if (before.minimized != now.minimized || before.fullscreen != now.fullscreen) Publish(state_of(now), now.app_id);
    if (before.active != now.active) Publish(now.active ? kFocused : kUnfocused, now.app_id);
  }
  changed_.notify_all();
}

// Call without mutex_. True means that KWin took and started the script; it counts as up only once
// its "hello" arrives. The result of the unload is ignored, because usually there is nothing to
// unload.
bool KwinBackend::LoadScript() {
  std::string why;
  int32_t id = -1;
  // One of an earlier run of ours (or of a KWin that kept it) would poll too.
  bus_.UnloadScript(kScriptName, &why);
  if (bus_.LoadScript(options_.script_path, kScriptName, &id, &why) && bus_.StartScripts(&why)) return true;
  Log("cannot load the script into KWin: " + why);
  return false;
}

// The body of the keeper thread. It holds mutex_ except while it waits, talks to KWin or writes
// the rules file.
void KwinBackend::Keep() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Wakes at least every 100 ms, because a silent script and an expired rule announce themselves
    // through no notification.
    changed_.wait_for(lock, 100ms);
    if (stopping_) break;
    Clock::time_point now = Clock::now();
    // The later of the two poll times counts, so a poll the bus has seen but OnPolled() has not
    // yet recorded keeps the script from being taken for dead.
    if (script_up_ && now - std::max(last_poll_, bus_.LastPolled()) > kScriptSilence) {
      ScriptGone("KWin's script stopped");
      load_now_ = true;
      Log("KWin's script stopped; loading it again");
      changed_.notify_all();
    }
    if (kwin_up_ && !script_up_ && (load_now_ || now >= next_load_)) {
      // Cleared before the lock is let go: if KWin restarts during the load, OnKwin() sets it
      // again and that wish is not lost.
      load_now_ = false;
      // Requests and the bus handlers need mutex_, and would stand still for as long as the load
      // takes.
      lock.unlock();
      bool loaded = LoadScript();
      lock.lock();
      // A script that loaded has a while to say hello; a KWin that has just
      // taken its name may not serve scripts yet.
      next_load_ = Clock::now() + (loaded ? 5s : 500ms);
    }
    bool spent = false;
    for (auto it = rules_.begin(); it != rules_.end();) {
      // now is from before any load on this round, so a rule may outlive its time by a round but
      // never goes early.
      if (now >= it->second.expires) {
        it = rules_.erase(it);
        spent = true;
      } else {
        ++it;
      }
    }
    if (spent) {
      // rules_mutex_ comes before mutex_ in the lock order. Taking it with mutex_ held could
      // deadlock with PlaceLater(), which holds it while it locks mutex_.
      lock.unlock();
      std::string why;
      {
        std::lock_guard<std::mutex> rules_lock(rules_mutex_);
        if (!WriteRules(&why)) Log("cannot update the window rules: " + why);
      }
      bus_.Reconfigure(&why);
      lock.lock();
    }
  }
}

// ---- callers ----

Status KwinBackend::CheckCaller(const shellserver::Caller &caller) {
  peer::Socket socket;
  std::string why;
  // Looks the connection up by its two ends to learn which user owns the caller's socket. A caller
  // that cannot be found is refused, not let through.
  if (!peer::FindSocket(caller.host, caller.port, options_.server_host, server_port_, &socket, &why))
    return Status(StatusCode::PERMISSION_DENIED,
                  "the caller (" + shellclient::EscapeLine(caller.peer) + ") cannot be identified: " + why);
  if (socket.uid != desktop_uid_)
    return Status(StatusCode::PERMISSION_DENIED, "the caller's socket belongs to uid " + std::to_string(socket.uid) +
                                                     "; this server serves uid " + std::to_string(desktop_uid_) +
                                                     " only");
  return Status::OK;
}

Status KwinBackend::Admit(const shellserver::Caller &caller, const std::string &app_id) {
  // Who is calling is settled first, so a caller of another user gets PERMISSION_DENIED whatever
  // app id it sends.
  CHECK_OK(CheckCaller(caller));
  std::string problem;
  if (!shellserver::CheckAppId(app_id, &problem)) return Status(StatusCode::INVALID_ARGUMENT, problem);
  return Status::OK;
}

// ---- requests ----

Status KwinBackend::WaitForScript(const shellserver::Caller &caller, std::unique_lock<std::mutex> &lock) {
  // Call with mutex_ held through lock; it is released during each wait. Without KWin there is no
  // waiting at all.
  if (!kwin_up_) return Status(StatusCode::UNAVAILABLE, "KWin is not running on this session bus");
  // Just after KWin (or we) started, the script may still be on its way.
  Clock::time_point deadline = Clock::now() + options_.answer_timeout;
  // Looks again at least every 50 ms, so the end of the call and the deadline are noticed without
  // a notification.
  while (!script_up_ && kwin_up_ && !stopping_ && !caller.Ended() && Clock::now() < deadline)
    changed_.wait_for(lock, 50ms);
  if (!kwin_up_) return Status(StatusCode::UNAVAILABLE, "KWin has gone away");
  if (stopping_ || caller.Ended()) return EndedStatus(caller);
  if (!script_up_) return Status(StatusCode::UNAVAILABLE, "KWin did not start the server's script");
  return Status::OK;
}

// Sends one request to the script and waits for its answer. OK means only that the script
// answered: result may still carry an error or a found of 0, which the caller has to read. Call it
// without mutex_.
Status KwinBackend::Perform(const shellserver::Caller &caller, json request, Pending *result) {
  std::unique_lock<std::mutex> lock(mutex_);
  CHECK_OK(WaitForScript(caller, lock));
  // Counted afresh after the wait for the script, so a call may take up to twice answer_timeout.
  Clock::time_point deadline = Clock::now() + options_.answer_timeout;
  int64_t id = ++next_id_;
  request["id"] = id;
  // The entry is made before the request goes out and under the same lock, so the answer cannot
  // arrive before there is a place for it.
  pending_[id].instance = instance_;
  // Invalid UTF-8 cannot come from a request; replace it rather than throw all the same.
  bus_.Send(request.dump(-1, ' ', false, json::error_handler_t::replace));
  while (!pending_[id].done && !stopping_ && !caller.Ended() && Clock::now() < deadline)
    changed_.wait_for(lock, 50ms);
  Pending p = pending_[id];
  // Erased however the wait ended, or requests without an answer would pile up in pending_.
  pending_.erase(id);
  // Tested before done, because ScriptGone() sets both and its reason would otherwise pass for an
  // answer of the script.
  if (p.lost) return Status(StatusCode::UNAVAILABLE, p.error);
  if (!p.done) {
    if (stopping_ || caller.Ended()) return EndedStatus(caller);
    return Status(StatusCode::UNAVAILABLE, "KWin's script did not answer within " +
                                               std::to_string(options_.answer_timeout.count()) + " ms");
  }
  *result = p;
  return Status::OK;
}

// settled is given the window as the script's answer showed it and as it is now. An empty later
// means that the request makes no sense for a window that does not exist yet.
Status KwinBackend::Act(const shellserver::Caller &caller, json request,
                        const std::function<bool(const Window &, const Window &)> &settled, const std::string &what,
                        const std::function<void(kwinrules::Placement *)> &later) {
  std::string app_id = text_of(request, "app");
  Pending result;
  CHECK_OK(Perform(caller, request, &result));
  // A found of -2 stands for a failure inside the script, 0 for no window with this app id.
  if (result.found == -2) return Status(StatusCode::INTERNAL, "KWin's script failed: " + result.error);
  if (result.found == 0) {
    if (later) return PlaceLater(app_id, later);
    return Status(StatusCode::NOT_FOUND, "no window has the app id " + in_quotes(app_id));
  }
  if (!result.error.empty()) return Status(StatusCode::FAILED_PRECONDITION, "KWin: " + result.error);
  // Each window, as the script reports it from now on, must show the change.
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point deadline = Clock::now() + options_.settle_timeout;
  // KWin may undo a change that crossed one of its own (the focus it moves
  // on after a window was minimised): every request is one that can be
  // made again, and is, once.
  Clock::time_point again = Clock::now() + options_.settle_timeout / 4;
  while (true) {
    // Points into windows_, so it holds only while the lock is kept; each round looks it up anew.
    const Window *unsettled = nullptr;
    for (const Window &before : result.windows) {
      auto it = windows_.find(before.id);
      // A window closed in the meantime has left windows_ and is no longer waited for.
      if (it != windows_.end() && !settled(before, it->second)) unsettled = &it->second;
    }
    if (!unsettled) return Status::OK;
    if (!kwin_up_) return Status(StatusCode::UNAVAILABLE, "KWin has gone away");
    if (stopping_ || caller.Ended()) return EndedStatus(caller);
    if (Clock::now() >= deadline)
      return Status(StatusCode::FAILED_PRECONDITION,
                    "KWin did not " + what + " (the window is at " + geometry(*unsettled) +
                        (unsettled->fullscreen ? ", full screen" : "") + (unsettled->minimized ? ", minimised" : "") +
                        ")");
    if (Clock::now() >= again) {
      // No later time reaches this value, so the request is repeated once at most.
      again = Clock::time_point::max();
      // Perform() locks mutex_ itself and would deadlock on a lock held here.
      lock.unlock();
      Pending repeated;
      Status status = Perform(caller, request, &repeated);
      lock.lock();
      if (!status.ok()) return status;
      continue;
    }
    changed_.wait_for(lock, 50ms);
  }
}

Status KwinBackend::PlaceLater(const std::string &app_id, const std::function<void(kwinrules::Placement *)> &change) {
  // Held to the end, so that placements go one at a time and the reading of the rules waited for
  // below belongs to this one.
  std::lock_guard<std::mutex> rules_lock(rules_mutex_);
  std::optional<LaterRule> before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rules_.find(app_id);
    // A copy to go back to if the file cannot be written.
    if (it != rules_.end()) before = it->second;
    if (it == rules_.end()) {
      if (rules_.size() >= kMaxRules)
        return Status(StatusCode::RESOURCE_EXHAUSTED, "no window has the app id " + in_quotes(app_id) + " and " +
                                                          std::to_string(kMaxRules) +
                                                          " rules for windows to come are waiting already");
      LaterRule rule;
      // The counter gives each rule a group name of its own in the file.
      rule.rule.group = kwinrules::kGroupPrefix + std::to_string(++next_rule_);
      rule.rule.app_id = app_id;
      it = rules_.emplace(app_id, rule).first;
    }
    // Works on the rule already waiting, if there is one: a float to 40,300 followed by a
    // full-screen request keeps the position and turns full screen on.
    change(&it->second.rule.placement);
    it->second.expires = Clock::now() + options_.rule_lifetime;
    // A changed rule has to be read by KWin again before a new window can use it up.
    it->second.in_effect = false;
  }
  std::string why;
  if (!WriteRules(&why)) {
    // As if it had not been asked: no later write may carry it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (before) {
      rules_[app_id] = *before;
    } else {
      rules_.erase(app_id);
    }
    return Status(StatusCode::UNAVAILABLE, "cannot write KWin's window rules: " + why);
  }
  // KWin reads its rules some time after `reconfigure`, and tells the script
  // in the same turn of its loop. A round through the script first makes
  // sure that no report of an earlier reading is taken for this one.
  Pending sync;
  // Sent in the server's own name with an empty Caller, so the caller going away does not cut it
  // short.
  CHECK_OK(Perform(shellserver::Caller(), json{{"op", "sync"}}, &sync));
  uint64_t reads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reads = config_reads_;
  }
  // The count was taken before this call; taken after it, a quick reading could be missed and
  // waited for in vain.
  if (!bus_.Reconfigure(&why)) return Status(StatusCode::UNAVAILABLE, "KWin: " + why);
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point deadline = Clock::now() + options_.settle_timeout;
  while (config_reads_ == reads && kwin_up_ && !stopping_ && Clock::now() < deadline) changed_.wait_for(lock, 20ms);
  if (config_reads_ == reads)
    return Status(StatusCode::UNAVAILABLE, kwin_up_ ? "KWin did not read its window rules again in time"
                                                    : "KWin has gone away");
  // Looked up again because Keep() may have erased the rule while the lock was released during the
  // waits.
  auto it = rules_.find(app_id);
  if (it != rules_.end()) it->second.in_effect = true;
  return Status::OK;
}

// Call with rules_mutex_ held and mutex_ free. It writes the whole set of rules from a copy, so
// that mutex_ is not held during the file access.
bool KwinBackend::WriteRules(std::string *why) {
  std::vector<kwinrules::Rule> rules;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[app_id, rule] : rules_) rules.push_back(rule.rule);
  }
  return kwinrules::Write(options_.rules_path, rules, why);
}

Status KwinBackend::Outputs(const shellserver::Caller &caller, std::vector<Output> *outputs,
                            std::vector<int> *indices) {
  {
    // The script's list of outputs comes with its first words.
    std::unique_lock<std::mutex> lock(mutex_);
    CHECK_OK(WaitForScript(caller, lock));
  }
  std::string info, why;
  // This text has the names of the outputs, which the script's list lacks; the script has the
  // indices its requests need.
  if (!bus_.SupportInformation(&info, &why)) return Status(StatusCode::UNAVAILABLE, "KWin: " + why);
  *outputs = parse_outputs(info);
  indices->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  // The script knows outputs only by index: match them by geometry.
  for (const Output &o : *outputs) {
    // Stays -1 when no screen has this geometry, as when one of the two lists is newer than the
    // other. Of several with the same geometry the last index is taken.
    int index = -1;
    for (size_t i = 0; i < screens_.size(); ++i)
      if (screens_[i] == std::array<int, 4>{o.x, o.y, o.width, o.height}) index = int(i);
    indices->push_back(index);
  }
  return Status::OK;
}

// Turns an output's name into its geometry and the script's index for it. The names passed on the
// way are gathered so that a NOT_FOUND can list what KWin has.
Status KwinBackend::FindOutput(const shellserver::Caller &caller, const std::string &name, Output *output, int *index) {
  std::string problem;
  if (!shellserver::CheckOutputName(name, &problem)) return Status(StatusCode::INVALID_ARGUMENT, problem);
  std::vector<Output> outputs;
  std::vector<int> indices;
  CHECK_OK(Outputs(caller, &outputs, &indices));
  std::string list;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].name == name) {
      // The name exists but the script's list does not have its geometry yet, so the caller is
      // told to try again rather than that there is no such output.
      if (indices[i] < 0)
        return Status(StatusCode::UNAVAILABLE, "KWin's outputs are changing; try again");
      *output = outputs[i];
      *index = indices[i];
      return Status::OK;
    }
    list += (list.empty() ? "" : ", ") + shellclient::EscapeLine(outputs[i].name);
  }
  return Status(StatusCode::NOT_FOUND,
                "no output is named " + in_quotes(name) + " (KWin has " + (list.empty() ? "none" : list) + ")");
}

namespace {

// Act() reads "app" back out of the request to name the app id in its errors and rules.
json request_for(const char *op, const std::string &app_id) { return json{{"op", op}, {"app", app_id}}; }

// Goes by the window's top left corner alone. On an output at 0,0 of 1280x1024, x 1279 is inside
// and x 1280 belongs to the next one.
bool inside(const Window &w, const Output &o) {
  return w.x >= o.x && w.x < o.x + o.width && w.y >= o.y && w.y < o.y + o.height;
}

}  // namespace

Status KwinBackend::ActivateApp(const shellserver::Caller &caller, const kiv_shell_ipc::ActivateRequest &request) {
  CHECK_OK(Admit(caller, request.app_id()));
  json r = request_for("activate", request.app_id());
  // No output asked for; FindOutput() never hands out a negative index.
  r["screen"] = -1;
  Output output;
  if (!request.output_name().empty()) {
    int index;
    CHECK_OK(FindOutput(caller, request.output_name(), &output, &index));
    r["screen"] = index;
  }
  bool moved = !request.output_name().empty();
  // There is no rule for later here: without a window, activating fails with NOT_FOUND. The lambda
  // may refer to locals because Act() is done with it when it returns.
  return Act(caller, r,
             [&](const Window &, const Window &w) { return w.active && !w.minimized && (!moved || inside(w, output)); },
             "activate the window");
}

Status KwinBackend::DeactivateApp(const shellserver::Caller &caller, const kiv_shell_ipc::DeactivateRequest &request) {
  CHECK_OK(Admit(caller, request.app_id()));
  return Act(caller, request_for("deactivate", request.app_id()),
             [](const Window &, const Window &w) { return w.minimized; }, "minimise the window");
}

Status KwinBackend::SetAppSplit(const shellserver::Caller &caller, const kiv_shell_ipc::SplitRequest &request) {
  // Checked even though the answer is fixed, so that a stranger or a bad app id gets its own
  // error.
  CHECK_OK(Admit(caller, request.app_id()));
  return Status(StatusCode::UNIMPLEMENTED, "KWin stacks windows and does not tile them: there is no split to set");
}

Status KwinBackend::SetAppFloat(const shellserver::Caller &caller, const kiv_shell_ipc::FloatRequest &request) {
  CHECK_OK(Admit(caller, request.app_id()));
  int x = request.x_pos(), y = request.y_pos();
  json r = request_for("float", request.app_id());
  r["x"] = x, r["y"] = y;
  return Act(
      caller, r, [&](const Window &, const Window &w) { return !w.fullscreen && w.x == x && w.y == y; },
      "move the window to " + std::to_string(x) + "," + std::to_string(y),
      [&](kwinrules::Placement *p) {
        p->position = true, p->x = x, p->y = y;
        p->set_fullscreen = true, p->fullscreen = false;
        p->unmaximize = true;
      });
}

Status KwinBackend::SetAppFullscreen(const shellserver::Caller &caller,
                                     const kiv_shell_ipc::FullscreenRequest &request) {
  CHECK_OK(Admit(caller, request.app_id()));
  return Act(
      caller, request_for("fullscreen", request.app_id()),
      [](const Window &, const Window &w) { return w.fullscreen; }, "make the window full screen",
      [](kwinrules::Placement *p) { p->set_fullscreen = true, p->fullscreen = true; });
}

Status KwinBackend::SetAppNormal(const shellserver::Caller &caller, const kiv_shell_ipc::NormalRequest &request) {
  CHECK_OK(Admit(caller, request.app_id()));
  return Act(
      caller, request_for("normal", request.app_id()),
      [](const Window &, const Window &w) { return !w.fullscreen; }, "end the window's full screen",
      [](kwinrules::Placement *p) {
        // Takes back a position that an earlier float or output request left in a rule still
        // waiting for this app id.
        p->position = false;
        p->set_fullscreen = true, p->fullscreen = false;
        p->unmaximize = true;
      });
}

Status KwinBackend::SetAppOnOutput(const shellserver::Caller &caller,
                                   const kiv_shell_ipc::AppOnOutputRequest &request) {
  CHECK_OK(Admit(caller, request.app_id()));
  Output output;
  int index;
  CHECK_OK(FindOutput(caller, request.output(), &output, &index));
  // The script is given the index, while output's geometry serves to check the result and to place
  // a window to come.
  json r = request_for("output", request.app_id());
  r["screen"] = index;
  return Act(
      caller, r, [&](const Window &, const Window &w) { return inside(w, output); },
      "move the window to " + in_quotes(output.name),
      // KWin's rules ignore an output: a window to come is put at its corner.
      [&](kwinrules::Placement *p) { p->position = true, p->x = output.x, p->y = output.y; });
}

Status KwinBackend::SetAppPosition(const shellserver::Caller &caller,
                                   const kiv_shell_ipc::AppPositionRequest &request) {
  CHECK_OK(Admit(caller, request.app_id()));
  int x = request.x(), y = request.y();
  json r = request_for("position", request.app_id());
  r["x"] = x, r["y"] = y;
  // Without a rule for later, an app id that has no window gets NOT_FOUND, unlike in
  // SetAppFloat().
  return Act(
      caller, r, [&](const Window &, const Window &w) { return w.x == x && w.y == y; },
      "move the window to " + std::to_string(x) + "," + std::to_string(y));
}

Status KwinBackend::SetAppScale(const shellserver::Caller &caller, const kiv_shell_ipc::AppScaleRequest &request) {
  CHECK_OK(Admit(caller, request.app_id()));
  int width = request.width(), height = request.height();
  // Refused before anything reaches KWin; 32767 is still allowed, 32768 and 0 are not.
  if (width <= 0 || height <= 0 || width > kMaxSize || height > kMaxSize)
    return Status(StatusCode::INVALID_ARGUMENT, "the size " + std::to_string(width) + "x" + std::to_string(height) +
                                                    " is not from 1x1 to " + std::to_string(kMaxSize) + "x" +
                                                    std::to_string(kMaxSize));
  json r = request_for("scale", request.app_id());
  r["w"] = width, r["h"] = height;
  return Act(
      caller, r,
      [&](const Window &before, const Window &w) {
        // The position is compared with the one in the script's answer, so a resize that also
        // shifts the window does not count as settled.
        return w.width == width && w.height == height && w.x == before.x && w.y == before.y;
      },
      "resize the window to " + std::to_string(width) + "x" + std::to_string(height));
}

Status KwinBackend::GetOutputs(const shellserver::Caller &caller, const kiv_shell_ipc::OutputRequest &,
                               std::vector<std::string> *names) {
  // There is no app id to check, so CheckCaller() stands in for Admit().
  CHECK_OK(CheckCaller(caller));
  std::vector<Output> outputs;
  std::vector<int> indices;
  CHECK_OK(Outputs(caller, &outputs, &indices));
  for (const Output &o : outputs) names->push_back(o.name);
  return Status::OK;
}

// ---- the state stream ----

void KwinBackend::Publish(int32_t state, const std::string &app_id) {
  // Call with mutex_ held. It only queues; the notification comes from the caller.
  for (const auto &stream : streams_) {
    if (stream->ended) continue;
    // With 4096 events waiting, the next one ends the stream instead of being queued. The reader
    // still gets those 4096 and then the error, so it never sees a gap without being told.
    if (stream->queue.size() >= kMaxQueued) {
      stream->ended = true;
      stream->status = Status(StatusCode::RESOURCE_EXHAUSTED, "the stream's reader fell too far behind");
      continue;
    }
    stream->queue.emplace_back(state, app_id);
  }
}

void KwinBackend::EndStreams(const Status &status) {
  for (const auto &stream : streams_) {
    // A stream that has already ended keeps its first status.
    if (stream->ended) continue;
    stream->ended = true;
    stream->status = status;
  }
  changed_.notify_all();
}

Status KwinBackend::AppStatusState(const shellserver::Caller &caller, const kiv_shell_ipc::AppStateRequest &,
                                   shellserver::StateWriter &writer) {
  CHECK_OK(CheckCaller(caller));
  auto stream = std::make_shared<Stream>();
  {
    // The snapshot and the entry into streams_ happen under one lock, so no change can fall
    // between them or be told twice.
    std::unique_lock<std::mutex> lock(mutex_);
    CHECK_OK(WaitForScript(caller, lock));
    const Window *focused = nullptr;
    for (const auto &[id, w] : windows_) {
      stream->queue.emplace_back(state_of(w), w.app_id);
      if (w.active) focused = &w;
    }
    // Sent last, after the state of each window, so the focused app is the final word of the
    // snapshot.
    if (focused) stream->queue.emplace_back(kFocused, focused->app_id);
    streams_.push_back(stream);
  }
  Status result = Status::OK;
  while (true) {
    std::pair<int32_t, std::string> next;
    {
      // Held only to take one event out. The write happens without it, so a slow reader holds up
      // neither the other calls nor the script's reports.
      std::unique_lock<std::mutex> lock(mutex_);
      while (stream->queue.empty() && !stream->ended && !stopping_ && !caller.Ended())
        changed_.wait_for(lock, 50ms);
      // A stream that has ended is drained first, but a caller that has gone or a server that is
      // stopping cuts it off at once.
      if (stream->queue.empty() || caller.Ended() || stopping_) {
        result = stream->ended                       ? stream->status
                 : stopping_ || caller.Stopping() ? Status(StatusCode::UNAVAILABLE, "shell-server-kwin is stopping")
                                                  : Status(StatusCode::CANCELLED, "the caller has gone");
        break;
      }
      next = stream->queue.front();
      stream->queue.pop_front();
    }
    if (!writer.Write(next.first, next.second)) {
      result = Status(StatusCode::CANCELLED, "the caller has gone");
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The loop is left only by break, so each stream that was entered is taken out again here.
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
  return result;
}

}  // namespace kwinshell
