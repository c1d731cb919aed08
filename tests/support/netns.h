#pragma once

// Moves the calling process into a network namespace of its own with the
// loopback interface up, so that a server on the fixed port 14005 cannot
// clash with another test. As root the namespace is made directly; as an
// ordinary user inside a new user namespace that maps the caller's own uid
// and gid, so files it makes stay the caller's and nothing runs as root.
// Call it while the process is still single-threaded. Returns false and
// prints why on failure.
bool enter_private_network();

