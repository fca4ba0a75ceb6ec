#pragma once

// What the forwarder asks of its process before it serves thousands of flows.

namespace tessaril::forwarder {

// Lets the process hold two sockets for each of thousands of flows where the system counts open
// files (POSIX: the soft limit raised to the hard one); nothing to do on Windows.
void raiseOpenFileLimit();

}  // namespace tessaril::forwarder
