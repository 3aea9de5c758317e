// FreePort: a TCP port on 127.0.0.1 that nobody listens on right now.
//
// The kernel picks it (bind to port 0) and the socket is closed again, so a
// server started just after can bind it. Ports handed out within one process
// are never repeated, which keeps several servers of one test apart.
#pragma once

#include <cstdint>

class FreePort {
public:
    // A free port number; aborts the test binary if none can be had.
    static uint16_t Get();
};
