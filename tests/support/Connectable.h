// Connectable: whether something accepts a connection now, for the waits
// of a test until its server serves (each tries once; WaitUntil bounds the
// tries). The connection is closed at once.
#pragma once

#include <cstdint>
#include <string>
#include <sys/un.h>

// The address of the Unix socket at `path`; false (and *address untouched)
// when the path does not fit in one.
bool UnixSocketAddress(const std::string& path, sockaddr_un* address);

// True when something accepts a connection on the Unix socket `path`.
bool Connectable(const std::string& path);

// True when something accepts a TCP connection at `address` (an IPv4
// address, "127.0.0.1" when left out) and `port`.
bool Connectable(uint16_t port, const char* address = "127.0.0.1");
