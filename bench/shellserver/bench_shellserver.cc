// The server library as a process: shell-server-stub against a plain
// synchronous generated service of this program's own (the shape gRPC's
// examples have), and against other builds of the stub named on the command
// line (an older one, say). For each server:
//   1. the SetAppFloat round trip, one caller and 32 at once, in rounds
//      interleaved across the servers (medians, ratios to the plain service);
//   2. its threads at rest, after each of three bursts of 32 callers that the
//      server holds until they give up, and 15 s later;
//   3. its wake-ups over 10 s of rest, thread by thread, gRPC's apart;
//   4. what 1,000 open streams cost (threads, resident memory), and what is
//      left 15 s after they end;
//   5. finding a caller (peer.h) for each request of a connection: the
//      kernel's answer and the holders remembered for the socket, against
//      the same answer with the holders checked again in /proc (what every
//      request cost before) and with /proc searched afresh (a connection's
//      first request).
//
//   bench_shellserver [--rounds N] [NAME=STUB_PATH]...
//   bench_shellserver --serve-plain ADDRESS      (the plain service itself)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench_util.h"
#include "kiv_shell.grpc.pb.h"
#include "shellserver/peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::median;
using bench::rss_kib;
using kiv_shell_ipc::KivShellManagerService;

// ---- the plain service: every unary call answers OK at once, SetAppNormal
// waits until its caller gives up, a stream sends one state and waits ----

class PlainService final : public KivShellManagerService::Service {
 public:
  grpc::Status SetAppFloat(grpc::ServerContext *, const kiv_shell_ipc::FloatRequest *,
                           kiv_shell_ipc::FloatResponse *) override {
    return grpc::Status::OK;
  }
  // SetAppNormal is the call that burst() makes with a short deadline. In this synchronous service
  // a held call keeps its server thread, so 32 callers at once need 32 threads, and the poll
  // notices the caller's departure within about 10 ms.
  grpc::Status SetAppNormal(grpc::ServerContext *context, const kiv_shell_ipc::NormalRequest *,
                            kiv_shell_ipc::NormalResponse *) override {
    while (!context->IsCancelled()) std::this_thread::sleep_for(10ms);
    return grpc::Status::OK;
  }
  grpc::Status AppStatusState(grpc::ServerContext *context, const kiv_shell_ipc::AppStateRequest *,
                              grpc::ServerWriter<kiv_shell_ipc::AppStateResponse> *writer) override {
    kiv_shell_ipc::AppStateResponse state;
    // The same single state, 1 for app "a", that main() passes to the stubs as "1:a", so the
    // streams carry like payloads on each server.
    state.set_state(1);
    state.set_app_id("a");
    writer->Write(state);
    while (!context->IsCancelled()) std::this_thread::sleep_for(10ms);
    return grpc::Status::OK;
  }
};

// Runs in the child that start() launches with --serve-plain. The port chosen by the kernel is
// written to port during BuildAndStart(), so it can be checked and printed only afterwards. The
// line on stderr is what start() looks for in the log; its wording must match there. Nothing calls
// Shutdown(), so Wait() blocks until stop() ends the process with SIGTERM.
int serve_plain(const std::string &address) {
  PlainService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  fprintf(stderr, "listening on 127.0.0.1:%d\n", port);
  server->Wait();
  return 0;
}

// ---- servers as child processes ----

struct Peer {
  std::string name;
  std::vector<std::string> argv;
  // Stays -1 while there is no child to stop; stop() relies on this.
  pid_t pid = -1;
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<KivShellManagerService::Stub> stub;
  // One entry per round, each already averaged over that round's calls; round_trips() takes the
  // median of them.
  std::vector<double> single_us, concurrent_us;
};

// Forks the server with stderr sent to a log file, then rereads that log from the top every 10 ms
// until it shows the address, for at most 10 s. A child that cannot be executed is noticed only
// through that timeout. On false, peer->pid may still name a child, so the caller must run stop().
bool start(Peer *peer, const std::string &dir) {
  std::string log = dir + "/" + peer->name + ".log";
  peer->pid = fork();
  if (peer->pid == 0) {
    FILE *out = freopen(log.c_str(), "w", stderr);
    if (!out || !freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char *> args;
    for (std::string &a : peer->argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit rather than exit keeps the child from running the
    // parent's exit handlers or flushing stdio buffers copied from it.
    _exit(127);
  }
  for (Clock::time_point end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("listening on ", 0) == 0) peer->address = line.substr(13);
    if (!peer->address.empty()) break;
  }
  if (peer->address.empty()) return false;
  // Creating a channel does not connect it. The connection is made by the first call, which main()
  // makes before anything is measured.
  peer->channel = grpc::CreateChannel(peer->address, grpc::InsecureChannelCredentials());
  peer->stub = KivShellManagerService::NewStub(peer->channel);
  return true;
}

// Waits for the child to exit so that no zombie is left. Resetting pid makes a second call do
// nothing, as does a peer that was never started.
void stop(Peer *peer) {
  if (peer->pid <= 0) return;
  kill(peer->pid, SIGTERM);
  waitpid(peer->pid, nullptr, 0);
  peer->pid = -1;
}

bool float_once(KivShellManagerService::Stub *stub) {
  kiv_shell_ipc::FloatRequest request;
  request.set_app_id("lensframe");
  request.set_x_pos(30);
  request.set_y_pos(400);
  kiv_shell_ipc::FloatResponse response;
  // A ClientContext serves one call only, so each call builds its own. The deadline keeps a server
  // that hangs from blocking the benchmark for more than 10 s at a time.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return stub->SetAppFloat(&context, request, &response).ok();
}

// ---- what /proc says of a server ----

struct ThreadInfo {
  std::string name;
  // Summed since the thread began, so only the difference between two readings says anything about
  // a period.
  long switches = 0;  // voluntary and not
};

// Takes the thread ids from a listing of /proc/PID/task and reads each one's status file. A thread
// that ends between the two steps stays in the map with an empty name and zero switches.
std::map<int, ThreadInfo> threads_of(pid_t pid) {
  std::map<int, ThreadInfo> threads;
  std::string task = "/proc/" + std::to_string(pid) + "/task/";
  std::unique_ptr<FILE, int (*)(FILE *)> ls(popen(("ls " + task).c_str(), "r"), pclose);
  char entry[32];
  while (ls && fscanf(ls.get(), "%31s", entry) == 1) {
    ThreadInfo info;
    std::ifstream status(task + entry + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) info.name = line.substr(line.find_first_not_of(" \t", 5));
      // Matches both voluntary_ctxt_switches and nonvoluntary_ctxt_switches, hence the sum: 120
      // and 5 give 125.
      if (line.find("ctxt_switches:") != std::string::npos) info.switches += atol(line.c_str() + line.find(':') + 1);
    }
    threads[atoi(entry)] = info;
  }
  return threads;
}

// Gives the total and then the count per name in alphabetical order, such as "5 (a 2, b 3)". The
// opening bracket at the end of the text marks the first name, which takes no comma.
std::string census(pid_t pid) {
  std::map<std::string, int> by_name;
  auto threads = threads_of(pid);
  for (const auto &entry : threads) by_name[entry.second.name]++;
  std::string text = std::to_string(threads.size()) + " (";
  for (const auto &[name, n] : by_name) text += (text.back() == '(' ? "" : ", ") + name + " " + std::to_string(n);
  return text + ")";
}

// Threads that gRPC names; the rest are the server's own (its main thread
// included, which carries the program's name).
bool grpc_thread(const std::string &name) {
  // Linux keeps only 15 characters of a thread name, so the longer names are listed as cut off
  // there. "grpcpp_sync_ser" needs its own entry because "grpc_" is not a prefix of it.
  for (const char *prefix : {"default-executo", "resolver-execut", "grpc_global_tim", "timer_manager", "event_engine",
                             "nexting_thread", "grpcpp_sync_ser", "grpc_"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// ---- the measurements ----

void round_trips(std::vector<Peer> &peers, int rounds) {
  // The 32 callers share one stub, and so one channel, which makes the second figure a test of
  // concurrent calls on a shared connection.
  const int kCalls = 1000, kCallers = 32, kEach = 100;
  for (int round = 0; round < rounds; ++round) {
    for (Peer &peer : peers) {
      Clock::time_point start = Clock::now();
      for (int i = 0; i < kCalls; ++i) float_once(peer.stub.get());
      peer.single_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls);
      std::vector<std::thread> callers;
      start = Clock::now();
      for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) float_once(peer.stub.get());
        });
      for (std::thread &t : callers) t.join();
      // Wall time divided by all 3,200 calls, which is the inverse of throughput and not the wait
      // of one caller. If the batch takes 64 ms, this records 20 us, although each caller waited
      // about 640 us a call.
      peer.concurrent_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                                   (kCallers * kEach));
    }
  }
  // The ratios use the first peer as their base, so main() must keep the plain service at index 0.
  const Peer &plain = peers.front();
  printf("SetAppFloat round trip, median of %d rounds (us a call; ratio to %s):\n", rounds, plain.name.c_str());
  for (const Peer &peer : peers)
    printf("  %-12s one caller %7.1f (%.2f)   32 callers %7.1f a call (%.2f)\n", peer.name.c_str(),
           median(peer.single_us), median(peer.single_us) / median(plain.single_us), median(peer.concurrent_us),
           median(peer.concurrent_us) / median(plain.concurrent_us));
}

// 32 callers whose SetAppNormal the server holds until they give up.
void burst(Peer &peer) {
  std::vector<std::thread> callers;
  for (int c = 0; c < 32; ++c)
    callers.emplace_back([&] {
      kiv_shell_ipc::NormalResponse response;
      grpc::ClientContext context;
      // The deadline is what ends the held call, so its status is expected to be an error and is
      // not looked at.
      context.set_deadline(std::chrono::system_clock::now() + 500ms);
      peer.stub->SetAppNormal(&context, kiv_shell_ipc::NormalRequest(), &response);
    });
  for (std::thread &t : callers) t.join();
}

// The server must have no other calls during this, or they would show up as threads and wake-ups
// at rest. The 200 ms after a burst gives the server time to notice that its callers are gone, and
// the 15 s shows which threads it keeps for longer.
void threads_and_wakeups(Peer &peer) {
  printf("%s:\n  threads at rest %s\n", peer.name.c_str(), census(peer.pid).c_str());
  for (int round = 1; round <= 3; ++round) {
    burst(peer);
    std::this_thread::sleep_for(200ms);
    printf("  after burst %d of 32 held callers: %s\n", round, census(peer.pid).c_str());
  }
  std::this_thread::sleep_for(15s);
  printf("  15 s later: %s\n", census(peer.pid).c_str());
  auto before = threads_of(peer.pid);
  std::this_thread::sleep_for(10s);
  auto after = threads_of(peer.pid);
  double own = 0, grpc = 0;
  std::map<std::string, double> by_name;
  for (const auto &[tid, info] : after) {
    auto was = before.find(tid);
    // A thread born during the 10 s has no earlier reading and counts from zero; one that ended in
    // it is left out. A rise from 1,250 to 1,300 switches becomes 5.0 a second.
    long n = info.switches - (was == before.end() ? 0 : was->second.switches);
    (grpc_thread(info.name) ? grpc : own) += n / 10.0;
    by_name[info.name] += n / 10.0;
  }
  printf("  wake-ups a second at rest: own code %.1f, gRPC's %.1f (", own, grpc);
  bool first = true;
  for (const auto &[name, n] : by_name) {
    printf("%s%s %.1f", first ? "" : ", ", name.c_str(), n);
    first = false;
  }
  printf(")\n");
}

// Opens the streams through one completion queue on this thread, so the client needs no thread per
// stream. Memory and threads are read before, while the streams are open, and 15 s after they and
// their connections are gone.
void streams(Peer &peer) {
  const int kStreams = 1000, kChannels = 10;
  long rss_before = rss_kib(peer.pid);
  size_t threads_before = threads_of(peer.pid).size();
  grpc::CompletionQueue cq;
  // gRPC keeps pointers into these objects while operations are pending, so each lives on the heap
  // and does not move when the vector grows. Members are destroyed in reverse order, which
  // releases the reader before the context its call belongs to.
  struct Open {
    grpc::ClientContext context;
    kiv_shell_ipc::AppStateResponse first;
    std::unique_ptr<grpc::ClientAsyncReader<kiv_shell_ipc::AppStateResponse>> reader;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<KivShellManagerService::Stub>> stubs;
  for (int c = 0; c < kChannels; ++c) {
    grpc::ChannelArguments args;
    // gRPC may let channels with equal arguments share a connection. A differing value prevents
    // that and spreads the 1,000 streams as 100 on each of 10 connections.
    args.SetInt("bench.channel", c);  // a connection of its own
    stubs.push_back(KivShellManagerService::NewStub(
        grpc::CreateCustomChannel(peer.address, grpc::InsecureChannelCredentials(), args)));
  }
  std::vector<std::unique_ptr<Open>> open;
  for (int i = 0; i < kStreams; ++i) {
    open.push_back(std::make_unique<Open>());
    Open &o = *open.back();
    o.reader = stubs[i % kChannels]->AsyncAppStatusState(&o.context, kiv_shell_ipc::AppStateRequest(), &cq,
                                                        reinterpret_cast<void *>(intptr_t(2 * i)));
  }
  // Each stream: started, then its first state read.
  int pending = 2 * kStreams, read = 0;
  void *tag;
  bool ok;
  while (pending > 0 && cq.Next(&tag, &ok)) {
    intptr_t n = reinterpret_cast<intptr_t>(tag);
    --pending;
    if (n % 2 == 0) {
      if (ok) {
        open[n / 2]->reader->Read(&open[n / 2]->first, reinterpret_cast<void *>(n + 1));
      } else {
        // A stream that failed to start gets no read, so its second event must be taken off too,
        // or the loop would wait for it without end.
        --pending;
      }
    } else if (ok) {
      ++read;
    }
  }
  std::this_thread::sleep_for(500ms);
  long rss_open = rss_kib(peer.pid);
  size_t threads_open = threads_of(peer.pid).size();
  // The server holds the streams open, so Finish() would not complete without the cancellation.
  for (auto &o : open) o->context.TryCancel();
  for (int i = 0; i < kStreams; ++i) open[i]->reader->Finish(&open[i]->status, reinterpret_cast<void *>(intptr_t(i)));
  // Waits for the 1,000 Finish() events, whatever their tags, because gRPC writes each status into
  // an Open object that is freed next.
  for (int i = 0; i < kStreams && cq.Next(&tag, &ok); ++i) {
  }
  open.clear();
  // Dropping the stubs releases their channels and closes the connections, so the server's later
  // figures are taken without them.
  stubs.clear();
  cq.Shutdown();
  // A completion queue has to be shut down and then drained until Next() returns false before it
  // is destroyed.
  while (cq.Next(&tag, &ok)) {
  }
  std::this_thread::sleep_for(15s);
  printf("  %d streams open (%d read their first state): %zu threads (+%zu), %ld KiB resident (+%ld); "
         "15 s after they end: %zu threads, %ld KiB\n",
         kStreams, read, threads_open, threads_open - threads_before, rss_open, rss_open - rss_before,
         threads_of(peer.pid).size(), rss_kib(peer.pid));
}

// Needs none of the servers: it makes a TCP connection to itself, so this process holds both ends
// and is the caller to be found.
void caller_lookup(int rounds) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel choose, and getsockname() then reports the port for
  // connect(). One thread can connect before it accepts because the kernel completes the handshake
  // for a listening socket by itself.
  if (bind(server, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(server, 1) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      connect(client, reinterpret_cast<sockaddr *>(&address), length) != 0) {
    fprintf(stderr, "bench_shellserver: no loopback connection for the lookup\n");
    return;
  }
  int accepted = accept(server, nullptr, nullptr);
  sockaddr_in local = {};
  length = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr *>(&local), &length);
  const int server_port = ntohs(address.sin_port), client_port = ntohs(local.sin_port);
  // Looks the connection up from the client's end, with the client's port first and the server's
  // second.
  auto find = [&](peer::Socket *socket) {
    std::string why;
    return peer::FindSocket("127.0.0.1", client_port, "127.0.0.1", server_port, socket, &why);
  };
  const int kLookups = 2000;
  std::vector<double> now_us, checked_us, fresh_us;
  for (int round = 0; round < rounds; ++round) {
    // Records the mean time of one lookup, so 2,000 lookups in 30 ms give 15 us. If a lookup
    // fails, the round adds no figure for that variant, which keeps a shortened run out of the
    // median.
    auto time = [&](std::vector<double> *into, const std::function<bool()> &lookup) {
      Clock::time_point start = Clock::now();
      for (int i = 0; i < kLookups; ++i)
        if (!lookup()) return;
      into->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kLookups);
    };
    time(&now_us, [&] {
      peer::Socket socket;
      return find(&socket) && !peer::Holders(socket).empty();
    });
    time(&checked_us, [&] {
      peer::Socket socket;
      if (!find(&socket)) return false;
      std::vector<pid_t> pids = peer::Holders(socket);
      return std::all_of(pids.begin(), pids.end(), [&](pid_t pid) { return peer::Holds(pid, socket.inode); });
    });
    time(&fresh_us, [&] {
      peer::Socket socket;
      return find(&socket) && !peer::ProcessesHolding(socket).empty();
    });
  }
  printf("Finding the caller of a request, median of %d rounds of %d (us a request; ratio to the first):\n", rounds,
         kLookups);
  printf("  kernel's answer, holders remembered %.1f; holders checked again in /proc %.1f (%.2f); "
         "/proc searched afresh %.1f (%.2f)\n",
         median(now_us), median(checked_us), median(checked_us) / median(now_us), median(fresh_us),
         median(fresh_us) / median(now_us));
  // The connection has to stay open until here, since the lookups search for it.
  for (int fd : {accepted, client, server}) close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  // Handled before anything else, because the child started for the plain service is this same
  // program and must not begin a benchmark of its own.
  if (argc == 3 && strcmp(argv[1], "--serve-plain") == 0) return serve_plain(argv[2]);
  // A write to a connection whose server has gone then returns an error instead of killing the
  // benchmark. The setting survives exec, so the child servers inherit it.
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 10;
  std::vector<Peer> peers(1);
  peers[0].name = "plain-sync";
  peers[0].argv = {"/proc/self/exe", "--serve-plain", "127.0.0.1:0"};
  std::vector<std::pair<std::string, std::string>> stubs = {{"stub", SHELL_SERVER_STUB}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Splitting at the first '=' lets a path contain further ones, while an empty name is refused.
    size_t eq = arg.find('=');
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (eq != std::string::npos && eq > 0) {
      stubs.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    } else {
      fprintf(stderr, "usage: bench_shellserver [--rounds N] [NAME=STUB_PATH]...\n");
      return 2;
    }
  }
  // Linux names a process after the last part of the path it was executed by. With the resolved
  // path, census() shows the program's name and not "exe".
  peers[0].argv[0] = std::string(realpath("/proc/self/exe", nullptr));
  for (const auto &[name, path] : stubs) {
    Peer peer;
    peer.name = name;
    // Gives the stubs the behaviour the measurements need: SetAppNormal held for burst(), and a
    // state followed by an open stream for streams().
    peer.argv = {path, "--listen", "127.0.0.1:0", "--hold", "SetAppNormal", "--hold-open", "--states", "1:a"};
    peers.push_back(std::move(peer));
  }
  char dir[] = "/tmp/bench-shellserver-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  // The call after start() proves that the server answers and also sets up the connection, so
  // neither falls into the measured rounds. If one fails, stop() passes over the peers not yet
  // started.
  for (Peer &peer : peers)
    if (!start(&peer, dir) || !float_once(peer.stub.get())) {
      fprintf(stderr, "bench_shellserver: %s did not serve\n", peer.name.c_str());
      for (Peer &p : peers) stop(&p);
      return 1;
    }
  caller_lookup(rounds);
  round_trips(peers, rounds);
  // Threads at rest are measured before the streams, so that what 1,000 streams leave behind does
  // not enter a server's idle figures.
  for (size_t i = 0; i < peers.size(); ++i) {
    threads_and_wakeups(peers[i]);
    streams(peers[i]);
  }
  for (Peer &peer : peers) stop(&peer);
  // Removes the logs only after a complete run; when a server did not serve, they stay in the
  // directory to be read.
  std::string clean = std::string("rm -rf ") + dir;
  return system(clean.c_str()) == 0 ? 0 : 1;
}
