/*
 * Answers calls from settings that may be changed while calls run: a status per RPC name, a list
 * of outputs and a script of stream messages. Each RPC method goes through Answer, which blocks
 * while its RPC is held and then gives the status set for it, or OK. mutex_ guards these settings,
 * and changed_ wakes blocked calls to look at them again; the listener has a mutex of its own.
 */
#include "shellserver/scripted_backend.h"

namespace shellserver {

void ScriptedBackend::SetStatus(const std::string &rpc, grpc::Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_[rpc] = std::move(status);
}

void ScriptedBackend::SetOutputs(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_ = std::move(names);
}

void ScriptedBackend::Hold(const std::string &rpc) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(rpc);
}

void ScriptedBackend::Release(const std::string &rpc) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(rpc);
  changed_.notify_all();
}

size_t ScriptedBackend::HeldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_count_;
}

void ScriptedBackend::SetStateScript(std::vector<AppState> messages, grpc::Status final_status, bool hold_open) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(messages);
  final_status_ = std::move(final_status);
  hold_open_ = hold_open;
}

void ScriptedBackend::EndStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count, not a flag, so that only streams already open are ended: one that noted 2 ends when
  // this makes it 3, while one that starts afterwards notes 3 and waits for 4.
  ++stream_ends_;
  changed_.notify_all();
}

void ScriptedBackend::OnRequest(std::function<void(const Request &)> listener) {
  std::lock_guard<std::mutex> order(listener_mutex_);
  listener_ = std::move(listener);
}

void ScriptedBackend::Received(const Caller &, const Request &request) {
  // Held while the listener runs, so it sees one request at a time and OnRequest waits for it to
  // finish. The listener may change the settings, which are under mutex_, but calling OnRequest
  // from it would deadlock.
  std::lock_guard<std::mutex> order(listener_mutex_);
  if (listener_) listener_(request);
}

void ScriptedBackend::WakeOnEnd(const Caller &caller) {
  // Runs at once if the call has ended already, so never under mutex_.
  caller.OnEnded([this] {
    // Without the lock, the wake could fall between a waiter's test of caller.Ended() and its
    // sleep, and be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  });
}

grpc::Status ScriptedBackend::Answer(const std::string &rpc, const Caller &caller) {
  WakeOnEnd(caller);
  std::unique_lock<std::mutex> lock(mutex_);
  if (held_.count(rpc)) {
    ++held_count_;
    changed_.notify_all();
    // Ended() takes the call state's mutex while mutex_ is held. That cannot deadlock with
    // WakeOnEnd's callback, because CallState::End lets go of its own mutex before running
    // callbacks.
    changed_.wait(lock, [&] { return !held_.count(rpc) || caller.Ended(); });
    --held_count_;
    changed_.notify_all();
    // Only a cancel is answered here; a call woken by a stopping server goes on to its set status.
    if (caller.Cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }
  // Looked up after the wait, so a status set while the call was held is the one it gets.
  auto it = statuses_.find(rpc);
  return it == statuses_.end() ? grpc::Status::OK : it->second;
}

grpc::Status ScriptedBackend::ActivateApp(const Caller &caller, const kiv_shell_ipc::ActivateRequest &) {
  return Answer("ActivateApp", caller);
}
grpc::Status ScriptedBackend::DeactivateApp(const Caller &caller, const kiv_shell_ipc::DeactivateRequest &) {
  return Answer("DeactivateApp", caller);
}
grpc::Status ScriptedBackend::SetAppSplit(const Caller &caller, const kiv_shell_ipc::SplitRequest &) {
  return Answer("SetAppSplit", caller);
}
grpc::Status ScriptedBackend::SetAppFloat(const Caller &caller, const kiv_shell_ipc::FloatRequest &) {
  return Answer("SetAppFloat", caller);
}
grpc::Status ScriptedBackend::SetAppFullscreen(const Caller &caller, const kiv_shell_ipc::FullscreenRequest &) {
  return Answer("SetAppFullscreen", caller);
}
grpc::Status ScriptedBackend::SetAppNormal(const Caller &caller, const kiv_shell_ipc::NormalRequest &) {
  return Answer("SetAppNormal", caller);
}
grpc::Status ScriptedBackend::SetAppOnOutput(const Caller &caller, const kiv_shell_ipc::AppOnOutputRequest &) {
  return Answer("SetAppOnOutput", caller);
}
grpc::Status ScriptedBackend::SetAppPosition(const Caller &caller, const kiv_shell_ipc::AppPositionRequest &) {
  return Answer("SetAppPosition", caller);
}
grpc::Status ScriptedBackend::SetAppScale(const Caller &caller, const kiv_shell_ipc::AppScaleRequest &) {
  return Answer("SetAppScale", caller);
}

grpc::Status ScriptedBackend::GetOutputs(const Caller &caller, const kiv_shell_ipc::OutputRequest &,
                                         std::vector<std::string> *names) {
  grpc::Status status = Answer("GetOutputs", caller);
  std::lock_guard<std::mutex> lock(mutex_);
  *names = outputs_;
  return status;
}

grpc::Status ScriptedBackend::AppStatusState(const Caller &caller, const kiv_shell_ipc::AppStateRequest &,
                                             StateWriter &writer) {
  grpc::Status status = Answer("AppStatusState", caller);
  if (!status.ok()) return status;
  std::vector<AppState> script;
  grpc::Status final_status;
  bool hold_open;
  unsigned long ends;
  {
    // Copied so that Write, which may block, runs without mutex_. The count is noted before the
    // first message, so an EndStreams during the writing still ends the wait below.
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
    final_status = final_status_;
    hold_open = hold_open_;
    ends = stream_ends_;
  }
  for (const AppState &s : script)
    if (!writer.Write(s.state, s.app_id)) return final_status;
  if (!hold_open) return final_status;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stream_ends_ != ends || caller.Ended(); });
  return final_status;
}

}  // namespace shellserver
