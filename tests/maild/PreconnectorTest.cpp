// The connection made ahead for the next check: made once per server,
// handed over once, only for its own host and port, closed when dropped,
// and a failure passed on as the check's own connect would have given it.
#include <FreePort.h>
#include <LoopbackListener.h>
#include <MailKit.h>
#include <Preconnector.h>
#include <TempDir.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The next connection the listener has, waiting at most ten seconds; -1 if
// none comes.
int AcceptOne(const LoopbackListener& listener)
{
    pollfd ready {listener.Socket(), POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1)
        return -1;
    return accept(listener.Socket(), nullptr, nullptr);
}

// Whether the listener has another connection waiting right now.
bool AnotherWaiting(const LoopbackListener& listener)
{
    pollfd ready {listener.Socket(), POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

// Connections of this network namespace that wait for an answer to their
// SYN (state SYN_SENT in /proc/net/tcp) from 127.0.0.1:`port`.
int ConnectsWaitingOn(uint16_t port)
{
    std::istringstream table(TempDir::Read("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the heading
    int waiting = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
        waiting += remote == wanted && state == "02";
    }
    return waiting;
}

// A listener on 127.0.0.1 that never accepts, with its accept queue full:
// a further connect gets no answer (the kernel drops its SYN) and waits
// until its own timeout.
class FullListener {
public:
    FullListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 0) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 16 && !full_; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p {c, POLLOUT, 0};
            full_ = poll(&p, 1, 300) == 0; // this one is left waiting: the queue is full
            fillers_.push_back(c);
        }
    }
    ~FullListener()
    {
        for (int c : fillers_)
            close(c);
        close(fd_);
    }
    bool full() const { return full_; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

} // namespace

TEST(PreconnectorTest, HandsTheConnectionOverOnceAndOnlyForItsHostAndPort)
{
    LoopbackListener server;
    ASSERT_GE(server.Socket(), 0);
    Preconnector ahead;
    ahead.Start("127.0.0.1", server.Port(), 5);
    ahead.Start("127.0.0.1", server.Port(), 5); // already under way: kept

    EXPECT_FALSE(ahead.Take("localhost", server.Port()).has_value());
    EXPECT_FALSE(ahead.Take("127.0.0.1", static_cast<uint16_t>(server.Port() + 1)).has_value());

    std::optional<Preconnector::Taken> taken = ahead.Take("127.0.0.1", server.Port());
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(taken->status, 0) << taken->error;
    ASSERT_GE(taken->fd, 0);
    EXPECT_FALSE(ahead.Take("127.0.0.1", server.Port()).has_value());

    // The server has exactly that one connection, and it is the one handed over.
    int accepted = AcceptOne(server);
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(AnotherWaiting(server));
    ASSERT_EQ(write(taken->fd, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(accepted, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    close(accepted);
    close(taken->fd);
}

TEST(PreconnectorTest, ConnectionsNotTakenAreClosed)
{
    LoopbackListener first, second;
    ASSERT_GE(first.Socket(), 0);
    ASSERT_GE(second.Socket(), 0);
    Preconnector ahead;

    struct Case {
        const char* how;
        std::function<void()> drop;
    } cases[] = {
        {"Cancel", [&] { ahead.Cancel(); }},
        {"a Start for another server", [&] { ahead.Start("127.0.0.1", second.Port(), 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ahead.Start("127.0.0.1", first.Port(), 5);
        int accepted = AcceptOne(first);
        ASSERT_GE(accepted, 0);
        c.drop();
        // The server sees the connection end.
        pollfd ready {accepted, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1);
        char byte;
        EXPECT_EQ(read(accepted, &byte, 1), 0);
        close(accepted);
        EXPECT_FALSE(ahead.Take("127.0.0.1", first.Port()).has_value());
    }
    // After the second case, the other server's connection is the one held.
    std::optional<Preconnector::Taken> taken = ahead.Take("127.0.0.1", second.Port());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->status, 0) << taken->error;
    close(taken->fd);
}

TEST(PreconnectorTest, AFailedConnectIsTheCheckResult)
{
    const uint16_t closed = FreePort::Get();
    Preconnector ahead;
    ahead.Start("127.0.0.1", closed, 5);
    std::optional<Preconnector::Taken> taken = ahead.Take("127.0.0.1", closed);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->status, B_MAIL_UNKNOWN_HOST);
    EXPECT_EQ(taken->fd, -1);
    EXPECT_NE(taken->error.find("refused"), std::string::npos) << taken->error;
}

// The service is stopping while a connection is under way to a server that
// does not answer: Stop() ends the attempt at once instead of after the
// connect timeout, and nothing is handed over.
TEST(PreconnectorTest, StopEndsAnAttemptUnderWay)
{
    FullListener silent;
    ASSERT_TRUE(silent.full()) << "could not fill the listener's accept queue";
    // The filler the queue had no room for waits too.
    const int others = ConnectsWaitingOn(silent.port());
    enum Outcome { kNeverDialed, kNothingHandedOver, kHandedOver };
    auto ended = std::async(std::launch::async, [&] {
        Preconnector ahead;
        ahead.Start("127.0.0.1", silent.port(), 120);
        // Its SYN is out, unanswered: the attempt is under way.
        if (!WaitUntil([&] { return ConnectsWaitingOn(silent.port()) > others; }))
            return kNeverDialed;
        ahead.Stop();
        // Then the destructor joins the thread.
        return ahead.Take("127.0.0.1", silent.port()).has_value() ? kHandedOver : kNothingHandedOver;
    });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the attempt went on after Stop()";
    EXPECT_EQ(ended.get(), kNothingHandedOver) << "kNeverDialed: no connection attempt was seen under way";
}
