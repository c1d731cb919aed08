/*
 * Runs a D-Bus service that a script inside KWin polls for work, and makes calls to KWin over a
 * second connection. A request given to Send waits in `queued_` until the service thread's Flush
 * puts it in the answer to the pending Next. Reports come the other way through OnReport to the
 * handlers, which run on the service thread. Callers of Next and Report are accepted only if they
 * match `kwin_owner_`, which KwinPresent and OnOwnerChanged fill in. LoadScript only loads;
 * StartScripts must follow to set the script running.
 */
#include "kwin_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kwinshell {

const char kServiceName[] = "org.kiv.ShellServerKwin";
const char kObjectPath[] = "/org/kiv/ShellServerKwin";
const char kInterface[] = "org.kiv.ShellServerKwin";

namespace {

using namespace std::chrono_literals;

// Below QtDBus's 25 s, after which the script's poll would fail and its
// loop end: an idle poll is answered with no work and made again.
constexpr auto kIdlePoll = 10s;
// Bounds the memory a stalled script can make us keep.
constexpr size_t kMaxQueued = 4096;

const char kKwin[] = "org.kde.KWin";

// sd-bus fills `error` when the peer answered with an error; for a local failure it can be empty,
// and `r`, a negative errno, gives the text.
std::string describe(const sd_bus_error &error, int r) {
  if (error.message) return error.message;
  if (error.name) return error.name;
  return strerror(-r);
}

}  // namespace

Bus::~Bus() { Close(); }

bool Bus::Open(Handlers handlers, std::string *why) {
  // Set before the service thread starts, which then reads them without a lock.
  handlers_ = std::move(handlers);
  int r = sd_bus_open_user(&service_);
  if (r >= 0) r = sd_bus_open_user(&calls_);
  if (r < 0) {
    *why = std::string("cannot reach the session bus: ") + strerror(-r);
    Close();
    return false;
  }
  // Read once, here: changing `timeout` after Open has no effect. The default 5000 ms becomes
  // 5000000 µs, the unit sd-bus wants.
  sd_bus_set_method_call_timeout(calls_, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  // Static because sd-bus keeps using the table for as long as the object is registered.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Next", "s", "s", &Bus::OnNext, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Report", "ss", "", &Bus::OnReport, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  // The object and the match are in place before the name is requested, so whoever sees the name
  // on the bus also finds the methods behind it.
  r = sd_bus_add_object_vtable(service_, nullptr, kObjectPath, kInterface, vtable, this);
  if (r >= 0)
    r = sd_bus_match_signal(service_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", &Bus::OnOwnerChanged, this);
  if (r < 0) {
    *why = std::string("cannot serve on the session bus: ") + strerror(-r);
    Close();
    return false;
  }
  // With no flags the request neither queues nor replaces: if the name has an owner, it fails at
  // once.
  r = sd_bus_request_name(service_, kServiceName, 0);
  if (r < 0) {
    *why = std::string("cannot take the name ") + kServiceName + " on the session bus (" + strerror(-r) +
           "): another shell-server-kwin serves this session";
    Close();
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    *why = std::string("eventfd: ") + strerror(errno);
    Close();
    return false;
  }
  // Started last: until here this thread has `service_` to itself, and afterwards only the service
  // thread uses it, until Close has joined that thread.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Open calls this at whatever step it failed, and the destructor calls it again, so each step
// checks that there is something to release. The join must come before `poll_` and `service_` are
// released, since Serve uses both.
void Bus::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  if (poll_) poll_ = sd_bus_message_unref(poll_);
  if (service_) service_ = sd_bus_flush_close_unref(service_);
  std::lock_guard<std::mutex> lock(calls_mutex_);
  if (calls_) calls_ = sd_bus_flush_close_unref(calls_);
  if (wake_fd_ >= 0) close(wake_fd_), wake_fd_ = -1;
}

void Bus::Wake() {
  if (wake_fd_ < 0) return;
  // An eventfd adds up what is written and stays readable until read, so a wake that comes before
  // the thread reaches poll() is not lost, and several wakes merge into one.
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void Bus::Send(const std::string &request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When full, the oldest request is dropped and Send still accepts the new one; the caller is
    // not told.
    if (queued_.size() >= kMaxQueued) queued_.pop_front();
    queued_.push_back(request);
  }
  Wake();
}

void Bus::DropQueued() {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.clear();
}

std::chrono::steady_clock::time_point Bus::LastPolled() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before the first answer `answered_` is the clock's epoch, so the script then counts as not
  // seen for a very long time.
  return poll_ ? std::chrono::steady_clock::now() : answered_;
}

// Called by Serve with `mutex_` held. Without a pending poll the requests stay queued. Otherwise
// all of them go out as one JSON array, `{a}` and `{b}` as `[{a},{b}]`, or as `[]` when the poll
// has merely grown old. The requests are joined as they are, so each must already be valid JSON.
void Bus::Flush() {
  if (!poll_) return;
  bool idle = std::chrono::steady_clock::now() - poll_since_ > kIdlePoll;
  if (queued_.empty() && !idle) return;
  std::string batch = "[";
  for (const std::string &request : queued_) batch += (batch.size() > 1 ? "," : "") + request;
  batch += "]";
  queued_.clear();
  sd_bus_reply_method_return(poll_, "s", batch.c_str());
  poll_ = sd_bus_message_unref(poll_);
  answered_ = std::chrono::steady_clock::now();
}

// Compares unique bus names, and refuses everybody while the owner is unknown. It takes `mutex_`,
// so it must be called without holding it.
bool Bus::FromKwin(sd_bus_message *m) {
  const char *sender = sd_bus_message_get_sender(m);
  std::lock_guard<std::mutex> lock(mutex_);
  return sender && !kwin_owner_.empty() && kwin_owner_ == sender;
}

namespace {

int refuse(sd_bus_message *m) {
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "only KWin's script calls this object");
}

}  // namespace

int Bus::OnNext(sd_bus_message *m, void *userdata, sd_bus_error *) {
  Bus *self = static_cast<Bus *>(userdata);
  // Another program of the session could feed us false window reports or
  // take the script's requests.
  if (!self->FromKwin(m)) return refuse(m);
  const char *instance = nullptr;
  int r = sd_bus_message_read(m, "s", &instance);
  if (r < 0) return r;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Only one poll is answered with work: an earlier one (a script that
    // was replaced) gets none.
    if (self->poll_) {
      sd_bus_reply_method_return(self->poll_, "s", "[]");
      sd_bus_message_unref(self->poll_);
    }
    // The extra reference keeps the message alive after this callback; returning 1 without a reply
    // leaves the caller waiting until Flush answers.
    self->poll_ = sd_bus_message_ref(m);
    self->poll_since_ = std::chrono::steady_clock::now();
  }
  // Called without `mutex_`, so the handler may itself call Send, which locks it.
  if (self->handlers_.polled) self->handlers_.polled(instance);
  return 1;
}

int Bus::OnReport(sd_bus_message *m, void *userdata, sd_bus_error *) {
  Bus *self = static_cast<Bus *>(userdata);
  if (!self->FromKwin(m)) return refuse(m);
  const char *instance = nullptr, *message = nullptr;
  int r = sd_bus_message_read(m, "ss", &instance, &message);
  if (r < 0) return r;
  // Replies before calling the handler, so that the script does not wait for the handler's work.
  std::string copy_instance = instance, copy_message = message;
  sd_bus_reply_method_return(m, "");
  if (self->handlers_.reported) self->handlers_.reported(copy_instance, copy_message);
  return 1;
}

int Bus::OnOwnerChanged(sd_bus_message *m, void *userdata, sd_bus_error *) {
  Bus *self = static_cast<Bus *>(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (strcmp(name, kKwin) != 0) return 0;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The bus gives an empty new owner when the name is released, and FromKwin then refuses every
    // caller.
    self->kwin_owner_ = new_owner;
  }
  if (self->handlers_.kwin) {
    // A replacement shows as one change from the old owner to the new.
    if (*old_owner) self->handlers_.kwin(false);
    if (*new_owner) self->handlers_.kwin(true);
  }
  // 0 marks the signal as not consumed, so that other matches can still see it.
  return 0;
}

void Bus::Serve() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) break;
      // Flushing on each round answers both requests queued by Send, which wakes the loop, and
      // polls that have grown old.
      Flush();
    }
    int r = sd_bus_process(service_, nullptr);
    if (r < 0) {
      // The bus itself has gone: nothing of KWin can be reached any more.
      if (handlers_.kwin) handlers_.kwin(false);
      std::lock_guard<std::mutex> lock(mutex_);
      if (poll_) poll_ = sd_bus_message_unref(poll_);
      break;
    }
    // More messages may already be waiting inside sd-bus, where poll() on the socket would not
    // show them, so process until it returns 0.
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(service_), short(sd_bus_get_events(service_)), 0}, {wake_fd_, POLLIN, 0}};
    uint64_t until = 0;
    // Waking at least once a second lets Flush notice an idle poll: one due after 10 s is answered
    // by about 11 s, well before the 25 s limit.
    int wait_ms = 1000;
    if (sd_bus_get_timeout(service_, &until) >= 0 && until != UINT64_MAX) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // sd-bus gives its deadline as absolute monotonic time in µs. The rest is rounded up, since
      // 1 µs cut down to 0 ms would make the loop spin until the deadline: 1500 µs becomes 2 ms.
      uint64_t now_us = uint64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      int ms = until > now_us ? int((until - now_us + 999) / 1000) : 0;
      if (ms < wait_ms) wait_ms = ms;
    }
    ::poll(fds, 2, wait_ms);
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      ssize_t ignored = read(wake_fd_, &count, sizeof count);
      (void)ignored;
    }
  }
}

// ---- calls to KWin ----

bool Bus::KwinPresent() {
  // Locks `calls_mutex_` first and `mutex_` inside it; taking them the other way round elsewhere
  // could deadlock.
  std::lock_guard<std::mutex> lock(calls_mutex_);
  if (!calls_) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  const char *owner = nullptr;
  int r = sd_bus_call_method(calls_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", &error, &reply, "s", kKwin);
  if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
  if (r >= 0) {
    std::lock_guard<std::mutex> owner_lock(mutex_);
    // The signal reports only changes, so a KWin that was running before Open becomes known
    // through this query. The name is copied because `owner` points into `reply`.
    kwin_owner_ = owner;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0;
}

bool Bus::LoadScript(const std::string &file, const std::string &name, int32_t *id, std::string *why) {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  int r = sd_bus_call_method(calls_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "loadScript", &error, &reply,
                             "ss", file.c_str(), name.c_str());
  if (r >= 0) r = sd_bus_message_read(reply, "i", id);
  if (r < 0) *why = "loadScript: " + describe(error, r);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  // A call can succeed on the bus and still be turned down by KWin, which shows as a negative id.
  if (r >= 0 && *id < 0) {
    *why = "KWin did not load the script";
    return false;
  }
  return r >= 0;
}

bool Bus::StartScripts(std::string *why) {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(calls_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "start", &error, nullptr, "");
  if (r < 0) *why = "start: " + describe(error, r);
  sd_bus_error_free(&error);
  return r >= 0;
}

bool Bus::UnloadScript(const std::string &name, std::string *why) {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  if (!calls_) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(calls_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "unloadScript", &error, nullptr,
                             "s", name.c_str());
  if (r < 0) *why = "unloadScript: " + describe(error, r);
  sd_bus_error_free(&error);
  return r >= 0;
}

// True means only that the message has left: as no reply is asked for, a failure inside KWin does
// not show here.
bool Bus::Reconfigure(std::string *why) {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  if (!calls_) return false;
  // KWin declares it without an answer: send it as such, and flush so that
  // it has left before anything that depends on it.
  sd_bus_message *m = nullptr;
  int r = sd_bus_message_new_method_call(calls_, &m, kKwin, "/KWin", "org.kde.KWin", "reconfigure");
  if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0) r = sd_bus_send(calls_, m, nullptr);
  if (r >= 0) r = sd_bus_flush(calls_);
  sd_bus_message_unref(m);
  if (r < 0) *why = std::string("reconfigure: ") + strerror(-r);
  return r >= 0;
}

bool Bus::SupportInformation(std::string *text, std::string *why) {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  const char *info = nullptr;
  int r = sd_bus_call_method(calls_, kKwin, "/KWin", "org.kde.KWin", "supportInformation", &error, &reply, "");
  if (r >= 0) r = sd_bus_message_read(reply, "s", &info);
  // Copied before the unref below, since `info` points into `reply`.
  if (r >= 0) *text = info;
  if (r < 0) *why = "supportInformation: " + describe(error, r);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0;
}

}  // namespace kwinshell
