// SetAppFloat round trips through ShellClient and through the raw generated
// stub, against one in-process fake server, interleaved in rounds so that
// drift hits both alike. Prints the ratio of the medians at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "fake_shell_server.h"
#include "shellclient/shell_client.h"

namespace {

// Set by main once the fake server listens and before any benchmark runs. Both peers dial its
// address, and the reporter gathers their times for main to compare.
fakeshell::FakeShellServer *server;

void BM_ShellClient(benchmark::State &state) {
  ShellClient client(server->address());
  // The first call stays outside the timed loop, so connection setup is not measured. After
  // SkipWithError the loop body never runs.
  if (!client.SetAppFloat("lensframe", 30, 400)) state.SkipWithError("no server");  // connects
  for (auto _ : state) benchmark::DoNotOptimize(client.SetAppFloat("lensframe", 30, 400));
}

void BM_RawStub(benchmark::State &state) {
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(server->address(), grpc::InsecureChannelCredentials());
  std::unique_ptr<kiv_shell_ipc::KivShellManagerService::Stub> stub =
      kiv_shell_ipc::KivShellManagerService::NewStub(channel);
  // Builds everything anew per call, because a ClientContext must not be reused for a second RPC.
  auto call = [&] {
    kiv_shell_ipc::FloatRequest request;
    request.set_app_id("lensframe");
    request.set_x_pos(30);
    request.set_y_pos(400);
    grpc::ClientContext context;
    kiv_shell_ipc::FloatResponse response;
    return stub->SetAppFloat(&context, request, &response).ok();
  };
  if (!call()) state.SkipWithError("no server");
  for (auto _ : state) benchmark::DoNotOptimize(call());
}

// Keeps the console output and collects each run's real time per peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // Repetition aggregates such as means are dropped too, since they would count as extra
      // samples.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      // The key ends at the first slash, so "BM_RawStub/round:3" counts under "BM_RawStub" and all
      // rounds share one list.
      times_[name.substr(0, name.find('/'))].push_back(run.GetAdjustedRealTime());
    }
  }
  // Sorts a copy. 15 samples give t[7]; an even count gives the upper of the middle two, and no
  // samples give 0.
  double Median(const std::string &peer) {
    std::vector<double> t = times_[peer];
    if (t.empty()) return 0;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
  fakeshell::FakeShellServer fake("127.0.0.1:0");
  if (!fake.Start()) {
    fprintf(stderr, "%s\n", fake.error().c_str());
    return 1;
  }
  server = &fake;
  const int rounds = 15;
  for (int round = 1; round <= rounds; ++round) {
    std::string suffix = "/round:" + std::to_string(round);
    // Wall time, because a round trip is mostly spent waiting, which CPU time would miss.
    benchmark::RegisterBenchmark(("BM_RawStub" + suffix).c_str(), BM_RawStub)->UseRealTime()->MinTime(0.2);
    benchmark::RegisterBenchmark(("BM_ShellClient" + suffix).c_str(), BM_ShellClient)->UseRealTime()->MinTime(0.2);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double client = reporter.Median("BM_ShellClient"), raw = reporter.Median("BM_RawStub");
  // A filter flag or failed runs can leave a peer without samples; its median of 0 then suppresses
  // the ratio. Times are in nanoseconds, so 150000 prints as 150.0 us.
  if (client > 0 && raw > 0)
    printf("\nSetAppFloat round trip, median of %d rounds: ShellClient %.1f us, raw stub %.1f us, ratio %.3f\n", rounds,
           client / 1000, raw / 1000, client / raw);
  benchmark::Shutdown();
  return 0;
}
