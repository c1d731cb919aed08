// GoogleTest main for suites that serve the fixed endpoint: every process of
// the suite (ctest runs one case per process) gets its own network namespace.
// Listing the cases (test discovery at build time) runs nothing, so it stays
// outside: a build must never need the rights a namespace takes.
#include <gtest/gtest.h>

#include "netns.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests) && !enter_private_network()) return 1;
  return RUN_ALL_TESTS();
}
