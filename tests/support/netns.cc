/*
 * Moves the calling process into a new network namespace and brings its loopback up, entering a
 * user namespace first unless the effective user is root. The first failing step ends the
 * sequence, and namespaces already entered are not left again.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_file(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "open %s: %s\n", path, strerror(errno));
    return false;
  }
  // One write carries the whole text, since the kernel takes an id map only once; a short write
  // counts as failure.
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (!ok) fprintf(stderr, "write %s: %s\n", path, strerror(errno));
  close(fd);
  return ok;
}

// An ordinary user gets the capabilities for the network (and later mount)
// namespace from a user namespace of its own. setgroups must be denied
// before an unprivileged process may write its gid map.
bool enter_user_namespace() {
  // Read before unshare, because in the new namespace the ids show as the overflow id until
  // mapped.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) {
    fprintf(stderr, "unshare(CLONE_NEWUSER): %s\n", strerror(errno));
    return false;
  }
  // Maps a single id to itself: uid 1000 gives "1000 1000 1".
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

bool bring_loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "socket: %s\n", strerror(errno));
    return false;
  }
  struct ifreq ifr = {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are fetched first so that adding IFF_UP keeps the others.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) fprintf(stderr, "bringing lo up: %s\n", strerror(errno));
  close(fd);
  return ok;
}

}  // namespace

bool enter_private_network() {
  if (geteuid() != 0 && !enter_user_namespace()) return false;
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", strerror(errno));
    return false;
  }
  return bring_loopback_up();
}
