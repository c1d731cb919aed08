#pragma once

// A backend that answers as it is told: the stand-in server's, and the
// tests' fake server's. Each RPC answers with the status set for
// it (OK unless set); GetOutputs lists the chosen outputs; AppStatusState
// plays a script of states.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shellserver/backend.h"

namespace shellserver {

class ScriptedBackend : public Backend {
 public:
  // Status for every later call of one RPC, by short name ("SetAppFloat").
  // For "AppStatusState" a non-OK status ends each stream at once, without messages.
  void SetStatus(const std::string &rpc, grpc::Status status);
  // The outputs that GetOutputs lists, in this order (empty names allowed).
  void SetOutputs(std::vector<std::string> names);

  // While held, calls of that RPC are not answered
  // (for "AppStatusState": the script does not start) until released or
  // the server stops. A caller that cancels a held call gets CANCELLED.
  void Hold(const std::string &rpc);
  // Answers every held call of that RPC (with its status) and stops holding.
  void Release(const std::string &rpc);
  // Number of calls currently held unanswered.
  size_t HeldCount() const;

  // What AppStatusState plays to each stream: the messages in order, then
  // the final status; with hold_open, the stream stays open after the
  // messages until EndStreams() or the server stops.
  void SetStateScript(std::vector<AppState> messages, grpc::Status final_status = grpc::Status::OK,
                      bool hold_open = false);
  // Ends the streams now open with the script's final status; streams still
  // playing end after their messages instead of staying open.
  void EndStreams();

  // Called on a server thread for each request as it arrives, one at a time.
  void OnRequest(std::function<void(const Request &)> listener);

  grpc::Status ActivateApp(const Caller &caller, const kiv_shell_ipc::ActivateRequest &request) override;
  grpc::Status DeactivateApp(const Caller &caller, const kiv_shell_ipc::DeactivateRequest &request) override;
  grpc::Status SetAppSplit(const Caller &caller, const kiv_shell_ipc::SplitRequest &request) override;
  grpc::Status SetAppFloat(const Caller &caller, const kiv_shell_ipc::FloatRequest &request) override;
  grpc::Status SetAppFullscreen(const Caller &caller, const kiv_shell_ipc::FullscreenRequest &request) override;
  grpc::Status SetAppNormal(const Caller &caller, const kiv_shell_ipc::NormalRequest &request) override;
  grpc::Status SetAppOnOutput(const Caller &caller, const kiv_shell_ipc::AppOnOutputRequest &request) override;
  grpc::Status SetAppPosition(const Caller &caller, const kiv_shell_ipc::AppPositionRequest &request) override;
  grpc::Status SetAppScale(const Caller &caller, const kiv_shell_ipc::AppScaleRequest &request) override;
  grpc::Status GetOutputs(const Caller &caller, const kiv_shell_ipc::OutputRequest &request,
                          std::vector<std::string> *names) override;
  grpc::Status AppStatusState(const Caller &caller, const kiv_shell_ipc::AppStateRequest &request,
                              StateWriter &writer) override;
  void Received(const Caller &caller, const Request &request) override;

 private:
  // Has the end of the call wake whatever of it waits on changed_.
  void WakeOnEnd(const Caller &caller);
  // Holds the call while its RPC is held, then gives the RPC's status.
  grpc::Status Answer(const std::string &rpc, const Caller &caller);

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::map<std::string, grpc::Status> statuses_;
  std::vector<std::string> outputs_;
  std::set<std::string> held_;
  size_t held_count_ = 0;
  std::vector<AppState> script_;
  grpc::Status final_status_;
  bool hold_open_ = false;
  unsigned long stream_ends_ = 0;  // EndStreams calls so far
  // One request at a time for the listener.
  std::mutex listener_mutex_;
  std::function<void(const Request &)> listener_;
};

}  // namespace shellserver
