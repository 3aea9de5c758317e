// A connection made ahead that no check takes is closed by itself after a
// few seconds, so that an account installed without a check that follows
// leaves nothing open at the server.
#include <LoopbackListener.h>
#include <Preconnector.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(PreconnectorKeep, AConnectionNobodyTakesIsClosedAfterFiveSeconds)
{
    EXPECT_EQ(Preconnector::kKeepSeconds, 5);

    LoopbackListener server;
    ASSERT_GE(server.Socket(), 0);
    Preconnector ahead;
    ahead.Start("127.0.0.1", server.Port(), 5);
    pollfd incoming {server.Socket(), POLLIN, 0};
    ASSERT_EQ(poll(&incoming, 1, 10000), 1);
    int accepted = accept(server.Socket(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    // Nothing is sent on it, and it ends without anyone asking (the bound
    // is a guard against a hang, well past the five seconds).
    pollfd ready {accepted, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the connection was never closed";
    char byte;
    EXPECT_EQ(read(accepted, &byte, 1), 0) << "something was sent on it";
    close(accepted);
    EXPECT_FALSE(ahead.Take("127.0.0.1", server.Port()).has_value());
}

} // namespace
