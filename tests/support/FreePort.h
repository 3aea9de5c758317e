// FreePort: a TCP port on 127.0.0.1 that nobody listens on, and that no other
// process can be handed while this test binary runs.
//
// The kernel picks the port (bind to port 0) and the bound socket is kept
// open, never listening, until the process ends. So:
// - a connection to the port is refused (a test's "closed port"), and
//   another test process's bind to port 0 never gets it;
// - a server told to listen there binds it too, as long as it sets
//   SO_REUSEADDR (Dovecot does, as most servers do): a socket that only holds
//   the port does not stop another one from listening on it.
// Ports handed out within one process are never repeated.
#pragma once

#include <cstdint>

class FreePort {
public:
    // A held port number; aborts the test binary if none can be had.
    static uint16_t Get();
};
