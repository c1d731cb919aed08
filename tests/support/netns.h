#pragma once

// Moves the calling process into a network namespace of its own with the
// loopback interface up, so that a server on the fixed port 14005 cannot
// clash with another test. Needs root (or CAP_SYS_ADMIN). Call it while the
// process is still single-threaded. Returns false and prints why on failure.
bool enter_private_network();
