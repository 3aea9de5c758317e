/*
 * Relays TCP connections one after another between a client and a target server, and breaks a
 * connection once a chosen number of bytes has passed. The constructor opens the listening socket
 * and a wake pipe before it starts the thread, whose Loop accepts a client and hands it to Relay.
 * Relay passes what it reads to Forward, which counts, records and sends it, and runs the fault's
 * action when Forward returns false. The test's thread shares the fault, the byte count and the
 * transcript with this thread under mutex_, so Arm takes effect even in the middle of a
 * connection.
 */
#include <tests/support/FaultProxy.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Applies to each direction separately; a chunk that would cross it is left out whole, not cut.
constexpr size_t kTranscriptCap = 8 * 1024 * 1024;

// Repeats send() until all n bytes are taken, since one call may accept only part of them.
// MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would by default
// end the test binary.
bool WriteAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int ConnectTo(const std::string& address, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

FaultProxy::FaultProxy(std::string target_address, uint16_t target_port, const std::string& listen_address)
    : target_address_(std::move(target_address)), target_port_(target_port)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, listen_address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "FaultProxy: cannot listen: %s\n", std::strerror(errno));
        std::abort();
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Loop(); });
}

FaultProxy::~FaultProxy()
{
    // The byte is never read out of the pipe, so a poll in Relay and the later one in Loop both
    // see it. The descriptors are closed only after join(), when the thread no longer uses them.
    char c = 'q';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Counting restarts at zero even on an open connection. A default Fault has action kNone, so
// arming with it only disarms and clears the transcript.
void FaultProxy::Arm(const Fault& fault, std::function<void()> call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
    call_ = std::move(call);
    counted_ = 0;
    fired_ = false;
    transcript_ = Transcript {};
    pending_line_.clear();
    pending_offset_ = 0;
}

FaultProxy::Transcript FaultProxy::transcript() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transcript_;
}

void FaultProxy::Loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Relay(client);
                ::close(client);
            }
        }
    }
}

void FaultProxy::Note(Direction direction, const char* data, size_t n)
{
    // Called with mutex_ held.
    Transcript& t = transcript_;
    if (direction == Direction::kToClient) {
        if (t.to_client.size() + n <= kTranscriptCap)
            t.to_client.append(data, n);
        return;
    }
    if (t.client_reads.size() < 100000)
        t.client_reads.emplace_back(data, n);
    // A line's offset is to_server.size() + i, which is why the chunk is appended only after this
    // loop. With 6 bytes recorded, a line starting at index 4 of the chunk gets offset 10.
    for (size_t i = 0; i < n; ++i) {
        if (pending_line_.empty())
            pending_offset_ = t.to_server.size() + i;
        if (data[i] == '\n') {
            std::string line = pending_line_;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (t.lines.size() < 100000)
                t.lines.push_back({line, pending_offset_, t.to_client.size()});
            pending_line_.clear();
        } else if (pending_line_.size() < 1000) {
            pending_line_ += data[i];
        }
    }
    if (t.to_server.size() + n <= kTranscriptCap)
        t.to_server.append(data, n);
}

// Only the bytes up to the fault are counted, recorded and sent. With at = 100, counted_ = 80 and
// n = 50, pass is 20, counted_ becomes 100 and the caller finds the other 30 bytes at data + 20.
bool FaultProxy::Forward(Direction direction, const char* data, size_t n, int to_fd, size_t* passed)
{
    size_t pass = n;
    bool fire = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fired_ && fault_.action != Action::kNone && fault_.direction == direction) {
            if (counted_ + n >= fault_.at) {
                pass = fault_.at - counted_;
                fire = true;
            }
            counted_ += pass;
        }
        Note(direction, data, pass);
    }
    *passed = pass;
    if (pass > 0 && !WriteAll(to_fd, data, pass))
        return true; // peer gone: the next read ends the relay
    return !fire;
}

void FaultProxy::Relay(int client)
{
    int server = ConnectTo(target_address_, target_port_);
    if (server < 0)
        return;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++transcript_.connections;
        pending_line_.clear(); // a command cut by the last connection's end
    }

    // What the fault does once its byte is reached: false ends the relay.
    // The rest of the chunk that reached it is dropped unless the action
    // goes on relaying.
    auto act = [&](Direction direction, const char* rest, size_t rest_size, int to_fd) -> bool {
        Action action;
        std::function<void()> call;
        {
            // The callback is copied and the lock released before it runs, so it can call
            // transcript() or Arm() without deadlocking on mutex_.
            std::lock_guard<std::mutex> lock(mutex_);
            fired_ = true;
            action = fault_.action;
            call = call_;
        }
        if ((action == Action::kCall || action == Action::kCallThenRelay) && call)
            call();
        if (action == Action::kStall) {
            stalling_ = true;
            return true;
        }
        if (action == Action::kCallThenRelay) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                Note(direction, rest, rest_size);
            }
            return rest_size == 0 || WriteAll(to_fd, rest, rest_size);
        }
        return false;
    };

    // A fault at byte 0 fires before any byte moves.
    {
        bool now = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Forward runs only once data has been read, so without this check a fault at 0 would
            // wait for the first chunk.
            now = !fired_ && fault_.action != Action::kNone && fault_.at == 0 && counted_ == 0;
        }
        if (now && !act(Direction::kToClient, nullptr, 0, client)) {
            ::close(server);
            return;
        }
    }

    char buf[64 * 1024];
    bool open = true;
    while (open) {
        pollfd fds[3] = {
            {client, POLLIN, 0}, {server, static_cast<short>(stalling_ ? 0 : POLLIN), 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0)
                break;
            if (stalling_)
                continue; // swallowed: the server never hears it
            size_t passed = 0;
            if (!Forward(Direction::kToServer, buf, static_cast<size_t>(n), server, &passed))
                open = act(Direction::kToServer, buf + passed, static_cast<size_t>(n) - passed, server);
        }
        // stalling_ is tested again because the client's chunk just above may have started the
        // stall after poll() returned.
        if (open && !stalling_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const int delay = delay_ms_;
            // Smaller reads while a delay is set give a pause for every 4 KiB at most: 40 KiB take
            // at least ten pauses.
            ssize_t n = ::read(server, buf, delay > 0 ? 4096 : sizeof buf);
            if (n <= 0)
                break;
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            size_t passed = 0;
            if (!Forward(Direction::kToClient, buf, static_cast<size_t>(n), client, &passed))
                open = act(Direction::kToClient, buf + passed, static_cast<size_t>(n) - passed, client);
        }
    }
    // The next connection must relay normally again; the fault itself stays fired until Arm.
    stalling_ = false;
    ::close(server);
}

// Offsets never decrease along the list, so the last line not past `at` wins. With to_client
// offsets 50 and 80, at = 60 gives the first line and at = 80 the second.
std::string FaultProxy::LineAt(const Transcript& transcript, Direction direction, size_t at)
{
    std::string found;
    for (const ClientLine& line : transcript.lines) {
        size_t offset = direction == Direction::kToClient ? line.to_client_offset : line.to_server_offset;
        if (offset > at)
            break;
        found = line.text;
    }
    return found;
}
