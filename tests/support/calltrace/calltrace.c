// LD_PRELOAD recorder: one line for each call of connect (Unix sockets), sendmsg, close
// and munmap that a program makes through the C library, written after the call returns
// to the file CALLTRACE_LOG names (nothing is recorded without it). It takes the place of
// strace where ptrace is unusable, as under qemu-user, and changes nothing the program does.
//
//   TID connect(FD, "PATH") = RET
//   TID sendmsg(FD, BYTES) = RET
//   TID close(FD) = RET
//   TID munmap(0xADDR, LENGTH) = RET
//
// RET is the call's result, or -ERRNO when it failed. Each line is a single append, so
// lines of different threads and processes never mix.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

static int log_fd = -1;
static int (*real_connect)(int, const struct sockaddr *, socklen_t);
static ssize_t (*real_sendmsg)(int, const struct msghdr *, int);
static int (*real_close)(int);
static int (*real_munmap)(void *, size_t);

// Also called by each wrapper: other libraries' constructors may run before ours.
static void resolve(void) {
  if (real_munmap) return;
  real_connect = dlsym(RTLD_NEXT, "connect");
  real_sendmsg = dlsym(RTLD_NEXT, "sendmsg");
  real_close = dlsym(RTLD_NEXT, "close");
  real_munmap = dlsym(RTLD_NEXT, "munmap");
}

__attribute__((constructor)) static void calltrace_init(void) {
  resolve();
  const char *path = getenv("CALLTRACE_LOG");
  if (!path || !*path) return;
  // Out of the way of the descriptors the program numbers itself (as dup2 targets).
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  log_fd = fcntl(fd, F_DUPFD_CLOEXEC, 512);
  if (log_fd < 0) log_fd = fd;
  else syscall(SYS_close, fd);
}

__attribute__((format(printf, 1, 2))) static void record(const char *format, ...) {
  if (log_fd < 0) return;
  int saved = errno;
  char line[512];
  int n = snprintf(line, sizeof line, "%ld ", (long)syscall(SYS_gettid));
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - (size_t)n, format, args);
  va_end(args);
  if (n >= (int)sizeof line - 1) n = (int)sizeof line - 2;
  line[n++] = '\n';
  syscall(SYS_write, log_fd, line, (size_t)n);
  errno = saved;
}

static long result(long ret) { return ret < 0 ? -(long)errno : ret; }

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  resolve();
  int ret = real_connect(fd, addr, len);
  if (addr && addr->sa_family == AF_UNIX) {
    const struct sockaddr_un *un = (const struct sockaddr_un *)addr;
    size_t max = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
    record("connect(%d, \"%.*s\") = %ld", fd, (int)strnlen(un->sun_path, max), un->sun_path, result(ret));
  }
  return ret;
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  resolve();
  ssize_t ret = real_sendmsg(fd, msg, flags);
  size_t bytes = 0;
  for (size_t i = 0; msg && i < msg->msg_iovlen; i++) bytes += msg->msg_iov[i].iov_len;
  record("sendmsg(%d, %zu) = %ld", fd, bytes, result(ret));
  return ret;
}

int close(int fd) {
  resolve();
  if (fd >= 0 && fd == log_fd) log_fd = -1;  // the program closes everything: the record ends
  int ret = real_close(fd);
  record("close(%d) = %ld", fd, result(ret));
  return ret;
}

int munmap(void *addr, size_t length) {
  resolve();
  int ret = real_munmap(addr, length);
  record("munmap(%p, %zu) = %ld", addr, length, result(ret));
  return ret;
}
