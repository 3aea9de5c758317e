// LoopbackListener: a listening TCP socket on 127.0.0.1 at a port the kernel
// picks, for the tests' own small servers. Closed with the object.
#pragma once

#include <cstdint>

class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Socket() const { return fSocket; } // -1 when it could not be made
    uint16_t Port() const { return fPort; }
    // Makes a blocked accept() on the socket return (with an error).
    void Shutdown();

private:
    int fSocket = -1;
    uint16_t fPort = 0;
};
