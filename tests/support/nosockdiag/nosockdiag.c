// Preloaded into a program to take away TCP sock_diag, as a kernel without it
// or an emulator such as qemu-user does: a NETLINK_SOCK_DIAG socket cannot be
// made. nosockdiag_refusals counts the refusals, so that a test can tell that
// the program asked and took the other way.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>

__attribute__((visibility("default"))) int nosockdiag_refusals = 0;

int socket(int domain, int type, int protocol) {
  static int (*real_socket)(int, int, int);
  if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
    __atomic_add_fetch(&nosockdiag_refusals, 1, __ATOMIC_SEQ_CST);
    errno = EPROTONOSUPPORT;
    return -1;
  }
  if (!real_socket) real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  return real_socket(domain, type, protocol);
}
