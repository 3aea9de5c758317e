/*
 * Binds to port 0 on the loopback address, reads back the port the kernel chose, and owns the
 * listening socket until destruction.
 */
#include <tests/support/LoopbackListener.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackListener::LoopbackListener()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    // Set only after every step has succeeded, so a failure leaves -1 and port 0.
    fSocket = fd;
    fPort = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (fSocket >= 0)
        close(fSocket);
}

// Leaves the descriptor open, so fSocket stays valid until the destructor closes it.
void LoopbackListener::Shutdown()
{
    if (fSocket >= 0)
        shutdown(fSocket, SHUT_RDWR);
}
