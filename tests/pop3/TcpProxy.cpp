/*
 * Relays bytes between one client at a time and the target server. Loop accepts on the background
 * thread and runs Relay to its end before it accepts again. Both poll the read end of the wake_
 * pipe, which is how the destructor reaches the thread wherever it waits. Chunks from the client
 * are shared with the test under mutex_.
 */
#include "TcpProxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TcpProxy::TcpProxy(std::string target_address, uint16_t target_port, size_t cut_after, int delay_ms)
    : target_address_(std::move(target_address)), target_port_(target_port), cut_after_(cut_after),
      delay_ms_(delay_ms)
{
    // On failure no thread starts; the destructor copes, since it tests each descriptor and
    // whether the thread is joinable.
    if (listener_.Socket() < 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        return;
    thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy()
{
    if (wake_[1] >= 0) {
        // The byte is never read, so the pipe stays readable: Relay sees it and leaves, then Loop
        // sees it too.
        char c = 'x';
        (void)!::write(wake_[1], &c, 1);
    }
    // The join comes before the closes, as the thread polls wake_[0] until it ends.
    if (thread_.joinable())
        thread_.join();
    for (int fd : {wake_[0], wake_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::vector<std::string> TcpProxy::client_chunks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}

void TcpProxy::Loop()
{
    for (;;) {
        pollfd fds[2] = {{listener_.Socket(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(listener_.Socket(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Relay(client);
                ::close(client);
            }
        }
    }
}

void TcpProxy::Relay(int client)
{
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target_port_);
    ::inet_pton(AF_INET, target_address_.c_str(), &addr.sin_addr);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (server >= 0)
            ::close(server);
        return;
    }
    // Fixed for the whole connection; once a cut has happened, later connections are relayed in
    // full.
    const bool cutting = !cut_done_ && cut_after_ != kNoCut;
    size_t to_client = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents)
            break;
        // Any event counts, hang-up and error included: the read then returns zero or less and
        // ends the relay.
        if (fds[0].revents) {
            ssize_t n = ::read(client, buf.data(), buf.size());
            if (n <= 0)
                break;
            {
                // Recorded before it is forwarded, so a chunk the server has answered is already
                // in the list.
                std::lock_guard<std::mutex> lock(mutex_);
                chunks_.emplace_back(buf.data(), static_cast<size_t>(n));
            }
            if (::send(server, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        if (fds[1].revents) {
            // Smaller reads under a delay mean more pauses: 40960 bytes take at least ten.
            ssize_t n = ::read(server, buf.data(), delay_ms_ > 0 ? 4096 : buf.size());
            if (n <= 0)
                break;
            if (delay_ms_ > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
            size_t give = static_cast<size_t>(n);
            // With cut_after 100 and 90 bytes passed on, a read of 30 gives 10. With cut_after 0,
            // nothing is sent and the first server data triggers the cut.
            if (cutting && to_client + give >= cut_after_)
                give = cut_after_ - to_client;
            if (give > 0 && ::send(client, buf.data(), give, MSG_NOSIGNAL) != static_cast<ssize_t>(give))
                break;
            to_client += give;
            if (cutting && to_client >= cut_after_) {
                cut_done_ = true;
                break;
            }
        }
    }
    ::close(server);
}
