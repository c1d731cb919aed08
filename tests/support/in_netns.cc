// in-netns COMMAND [ARG...]: runs COMMAND in a private network namespace
// with loopback up. Tests that start a server on the fixed endpoint use it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netns.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: in-netns COMMAND [ARG...]\n");
    return 2;
  }
  if (!enter_private_network()) return 125;
  execvp(argv[1], argv + 1);
  fprintf(stderr, "in-netns: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
