// Finding the socket and the processes behind a caller, on real loopback
// connections. The same cases run twice: as the kernel answers (sock_diag),
// and with nosockdiag preloaded, which leaves only /proc/net/tcp and tcp6,
// as an emulator such as qemu-user does.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>

#include "kiv_shell.grpc.pb.h"
#include "shellserver/peer.h"
#include "shellserver/server.h"
#include "test_sway.h"

namespace {

using namespace std::chrono_literals;

// Whether this run has sock_diag taken away, and then that the lookups asked
// for it and were refused: the /proc tables answered.
const int *refusals() { return static_cast<const int *>(dlsym(RTLD_DEFAULT, "nosockdiag_refusals")); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// addr "127.0.0.1", "::1", "::" (dual-stack), "::ffff:127.0.0.1"; port 0 for any.
sockaddr_storage address(const std::string &addr, int port, socklen_t *len) {
  sockaddr_storage ss = {};
  if (addr.find(':') == std::string::npos) {
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr.c_str(), &in->sin_addr);
    *len = sizeof(sockaddr_in);
  } else {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

int port_of(int fd) {
  sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

Fd listener(const std::string &addr) {
  socklen_t len;
  sockaddr_storage ss = address(addr, 0, &len);
  Fd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int no = 0;
  if (ss.ss_family == AF_INET6) setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  EXPECT_EQ(bind(fd.fd, reinterpret_cast<sockaddr *>(&ss), len), 0) << addr << ": " << strerror(errno);
  EXPECT_EQ(listen(fd.fd, 8), 0);
  return fd;
}

// A client socket of the given family connected to addr:port, from local_port when not 0.
Fd connected(const std::string &addr, int port, int local_port = 0) {
  socklen_t len;
  sockaddr_storage ss = address(addr, port, &len);
  Fd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (local_port) {
    int one = 1;
    setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t local_len;
    sockaddr_storage local = address(addr.find(':') == std::string::npos ? "0.0.0.0" : "::", local_port, &local_len);
    EXPECT_EQ(bind(fd.fd, reinterpret_cast<sockaddr *>(&local), local_len), 0) << strerror(errno);
  }
  EXPECT_EQ(connect(fd.fd, reinterpret_cast<sockaddr *>(&ss), len), 0) << addr << ": " << strerror(errno);
  return fd;
}

unsigned long inode_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool holds_us(const peer::Socket &socket) {
  std::vector<pid_t> pids = peer::Holders(socket);
  return std::find(pids.begin(), pids.end(), getpid()) != pids.end();
}

// ---- plain sockets, where the caller's socket is known ----

struct SocketCase {
  const char *name;
  const char *listen;   // the server's address
  const char *connect;  // the address the client calls, in the client socket's family
  const char *host;     // the caller's host as gRPC names it
};

void PrintTo(const SocketCase &c, std::ostream *out) { *out << c.name; }

class FindsTheCallersSocket : public testing::TestWithParam<SocketCase> {};

TEST_P(FindsTheCallersSocket, ItsOwnerAndItsProcess) {
  const SocketCase &c = GetParam();
  Fd server = listener(c.listen);
  Fd client = connected(c.connect, port_of(server.fd));
  Fd accepted(accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  peer::Socket found;
  std::string why;
  ASSERT_TRUE(peer::FindSocket(c.host, port_of(client.fd), c.listen, port_of(server.fd), &found, &why)) << why;
  EXPECT_EQ(found.inode, inode_of(client.fd));
  EXPECT_EQ(found.uid, geteuid());
  EXPECT_TRUE(holds_us(found));
  if (const int *n = refusals()) {
    EXPECT_GT(*n, 0) << "sock_diag was not asked";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, FindsTheCallersSocket,
    testing::Values(SocketCase{"ipv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                    SocketCase{"ipv6", "::1", "::1", "::1"},
                    // gRPC's own clients: a dual-stack socket calling a v4 server, listed in tcp6.
                    SocketCase{"mapped_client", "127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1"},
                    // A v4 client of a server on every address, which sees it mapped.
                    SocketCase{"mapped_server", "::", "127.0.0.1", "127.0.0.1"},
                    SocketCase{"mapped_server_v6_name", "::", "127.0.0.1", "::ffff:127.0.0.1"}),
    [](const testing::TestParamInfo<SocketCase> &info) { return info.param.name; });

TEST(FindSocket, NoSuchConnectionIsNotFound) {
  Fd server = listener("127.0.0.1");
  peer::Socket found;
  std::string why;
  // A port nobody calls from; and a peer not on TCP.
  EXPECT_FALSE(peer::FindSocket("127.0.0.1", port_of(server.fd), "127.0.0.1", port_of(server.fd), &found, &why));
  EXPECT_EQ(why, "the caller's socket is not one of this machine's");
  EXPECT_FALSE(peer::FindSocket("", 0, "127.0.0.1", port_of(server.fd), &found, &why));
  EXPECT_EQ(why, "the caller is not on a TCP connection");
}

// A port that served one caller is called from again by another process
// (another user's, as root): the answer is the new socket's, not the one
// remembered for that port.
TEST(FindSocket, AReusedPortIsANewCaller) {
  Fd server = listener("127.0.0.1");
  int server_port = port_of(server.fd);
  int local_port = 0;
  peer::Socket first;
  std::string why;
  {
    Fd client = connected("127.0.0.1", server_port);
    local_port = port_of(client.fd);
    Fd accepted(accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer::FindSocket("127.0.0.1", local_port, "127.0.0.1", server_port, &first, &why)) << why;
    ASSERT_TRUE(holds_us(first));
    // The server hangs up first, so the port is free again at once on the caller's side.
    close(accepted.fd);
    accepted.fd = -1;
    char byte;
    ASSERT_EQ(read(client.fd, &byte, 1), 0);
  }
  const uid_t other = geteuid() == 0 ? testsway::spare_id() : geteuid();
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(other, other, other) != 0 ||
                           setresuid(other, other, other) != 0))
      _exit(2);
    Fd client = connected("127.0.0.1", server_port, local_port);
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) _exit(3);
    if (read(done[0], &byte, 1) < 0) _exit(4);
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the second caller did not connect";
  Fd accepted(accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
  peer::Socket second;
  EXPECT_TRUE(peer::FindSocket("127.0.0.1", local_port, "127.0.0.1", server_port, &second, &why)) << why;
  EXPECT_NE(second.inode, first.inode);
  EXPECT_EQ(second.uid, other);
  std::vector<pid_t> holders = peer::Holders(second);
  EXPECT_EQ(holders, std::vector<pid_t>{child}) << "the caller remembered for the port was trusted";
  EXPECT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// ---- through gRPC, as a backend finds its callers ----

class Finder : public shellserver::Backend {
 public:
  explicit Finder(std::string host) : host_(std::move(host)) {}
  int port = 0;

#define UNARY(Rpc, Type) \
  grpc::Status Rpc(const shellserver::Caller &, const kiv_shell_ipc::Type &) override { return grpc::Status::OK; }
  UNARY(ActivateApp, ActivateRequest)
  UNARY(DeactivateApp, DeactivateRequest)
  UNARY(SetAppSplit, SplitRequest)
  UNARY(SetAppFullscreen, FullscreenRequest)
  UNARY(SetAppNormal, NormalRequest)
  UNARY(SetAppOnOutput, AppOnOutputRequest)
  UNARY(SetAppPosition, AppPositionRequest)
  UNARY(SetAppScale, AppScaleRequest)
#undef UNARY
  grpc::Status GetOutputs(const shellserver::Caller &, const kiv_shell_ipc::OutputRequest &,
                          std::vector<std::string> *) override {
    return grpc::Status::OK;
  }
  grpc::Status AppStatusState(const shellserver::Caller &, const kiv_shell_ipc::AppStateRequest &,
                              shellserver::StateWriter &) override {
    return grpc::Status::OK;
  }
  // OK when the caller is found, ours and held by this process.
  grpc::Status SetAppFloat(const shellserver::Caller &caller, const kiv_shell_ipc::FloatRequest &) override {
    peer::Socket socket;
    std::string why;
    if (!peer::FindSocket(caller.host, caller.port, host_, port, &socket, &why))
      return grpc::Status(grpc::StatusCode::NOT_FOUND, caller.peer + ": " + why);
    if (socket.uid != geteuid()) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, caller.peer);
    if (!holds_us(socket)) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, caller.peer + ": not ours");
    return grpc::Status::OK;
  }

 private:
  std::string host_;
};

struct GrpcCase {
  const char *name;
  const char *listen_host;  // as served, brackets included
  const char *call_host;
};

void PrintTo(const GrpcCase &c, std::ostream *out) { *out << c.name; }

class FindsAGrpcCaller : public testing::TestWithParam<GrpcCase> {};

TEST_P(FindsAGrpcCaller, EveryCallOfAConnection) {
  const GrpcCase &c = GetParam();
  std::string host = c.listen_host;
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  Finder finder(host);
  shellserver::Server server(std::string(c.listen_host) + ":0", &finder);
  ASSERT_TRUE(server.Start()) << server.error();
  finder.port = server.port();
  auto stub = kiv_shell_ipc::KivShellManagerService::NewStub(grpc::CreateChannel(
      std::string(c.call_host) + ":" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    kiv_shell_ipc::FloatResponse response;
    grpc::Status status = stub->SetAppFloat(&context, kiv_shell_ipc::FloatRequest(), &response);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  if (const int *n = refusals()) {
    EXPECT_GT(*n, 0) << "sock_diag was not asked";
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, FindsAGrpcCaller,
                         testing::Values(GrpcCase{"ipv4", "127.0.0.1", "127.0.0.1"},
                                         GrpcCase{"ipv6", "[::1]", "[::1]"},
                                         GrpcCase{"every_address_v4_caller", "[::]", "127.0.0.1"},
                                         GrpcCase{"every_address_v6_caller", "[::]", "[::1]"}),
                         [](const testing::TestParamInfo<GrpcCase> &info) { return info.param.name; });

}  // namespace
