#pragma once

#include <chrono>

// What "at once" means for a test that checks the viewer answers without
// waiting on anything: well under a second, or a few seconds in a sanitizer
// build, which runs the viewer several times slower. Either is far from the
// half minute (or for ever) of a viewer that waits on its source or on the
// compositor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kAtOnce{5000};
#else
constexpr std::chrono::milliseconds kAtOnce{1000};
#endif
