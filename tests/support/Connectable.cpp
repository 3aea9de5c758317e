/*
 * Probes a Unix or TCP socket with a single connect and closes the descriptor whatever the
 * outcome, so that polling in a loop does not use up descriptors.
 */
#include <tests/support/Connectable.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool UnixSocketAddress(const std::string& path, sockaddr_un* address)
{
    // One byte stays free for the closing NUL, which the zeroed struct supplies: with a sun_path
    // of 108 bytes, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof address->sun_path)
        return false;
    *address = sockaddr_un {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

bool Connectable(const std::string& path)
{
    sockaddr_un address {};
    if (!UnixSocketAddress(path, &address))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

bool Connectable(uint16_t port, const char* address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // Takes a dotted IPv4 address and resolves no names, so "localhost" gives false.
    if (inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
        close(fd);
        return false;
    }
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    close(fd);
    return ok;
}
