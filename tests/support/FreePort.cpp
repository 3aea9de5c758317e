#include <tests/support/FreePort.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

uint16_t FreePort::Get()
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_port != 0) {
        // Held until the process ends: the descriptor is deliberately never
        // closed (it is close-on-exec, so no child inherits it).
        return ntohs(addr.sin_port);
    }
    std::perror("FreePort: no port to hold");
    std::abort();
}
