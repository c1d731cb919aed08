// GoogleTest main for suites that serve the fixed endpoint: every process of
// the suite (ctest runs one case per process) gets its own network namespace.
#include <gtest/gtest.h>

#include "netns.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!enter_private_network()) return 1;
  return RUN_ALL_TESTS();
}
