#pragma once

// SIGINT and SIGTERM as an orderly stop of a server program:
//
//   int main() {
//     shellserver::StopSignals signals;  // first, before gRPC starts a thread
//     ...start the server...
//     signals.Wait();
//     server.Stop();
//     return 0;
//   }

namespace shellserver {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in this thread and in every thread started
  // from now on, so that only Wait sees them. Also ignores SIGPIPE: a reader
  // that went away fails a write instead of ending the server.
  StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // Waits for SIGINT or SIGTERM and gives its number.
  int Wait();
};

}  // namespace shellserver
