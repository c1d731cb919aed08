#pragma once

#include <chrono>
#include <cstdlib>

// What "at once" means for a test that checks the viewer answers without
// waiting on anything: well under a second, or a few seconds in a sanitizer
// build or under emulation (KIV_TEST_EMULATED set, as scripts/test-arm64
// does), which run the viewer several times slower. Either is far from the
// half minute (or for ever) of a viewer that waits on its source or on the
// compositor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline const std::chrono::milliseconds kAtOnce{5000};
#else
inline const std::chrono::milliseconds kAtOnce{std::getenv("KIV_TEST_EMULATED") ? 5000 : 1000};
#endif
