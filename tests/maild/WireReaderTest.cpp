// WireReader: how reading one frame off a socket ends, the same for the
// service (requests) and the five calls (replies). The peer is the other end
// of a socket pair, written before the read starts.
#include <kit/mailwire/MailWire.h>
#include <kit/mailwire/WireReader.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace mailwire;

namespace {

std::vector<uint8_t> CountReply(int32_t count)
{
    Reply r;
    r.op = kCount;
    r.count = count;
    return EncodeReply(r);
}

std::vector<uint8_t> Cut(std::vector<uint8_t> frame, size_t size)
{
    frame.resize(size);
    return frame;
}

struct SocketPair {
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    // What the peer sends, then (with close_after) its end shut for writing.
    void Send(const std::vector<uint8_t>& bytes, bool close_after)
    {
        ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (close_after)
            shutdown(fd[1], SHUT_WR);
    }
    int fd[2] = {-1, -1};
};

struct ReplyCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool close_after;
    int timeout_ms; // the short ones are the cases that must wait it out
    FrameRead::End end;
    WireError error;
    bool began;
};

} // namespace

TEST(WireReader, ReplyEndsAsItsBytesSay)
{
    std::vector<uint8_t> bad_magic = CountReply(1);
    bad_magic[0] = 'X';
    Reply get;
    get.op = kGet;
    get.status = 5;
    const ReplyCase cases[] = {
        {"whole reply", CountReply(7), false, 5000, FrameRead::kFrame, WireError::kNone, true},
        // Refused from its header: with 5 s to wait, a reader that waited
        // for the payload would end kStalled.
        {"reply to another op", Cut(EncodeReply(get), kHeaderSize), false, 5000, FrameRead::kBad, WireError::kOtherOp,
         true},
        {"closed before a byte", {}, true, 5000, FrameRead::kGone, WireError::kNone, false},
        {"closed inside the header", Cut(CountReply(1), 5), true, 5000, FrameRead::kBad, WireError::kShort, true},
        {"closed before the payload", Cut(CountReply(1), kHeaderSize), true, 5000, FrameRead::kBad, WireError::kShort,
         true},
        {"bad magic", bad_magic, false, 5000, FrameRead::kBad, WireError::kBadMagic, true},
        {"nothing in time", {}, false, 50, FrameRead::kIdle, WireError::kNone, false},
        {"payload not in time", Cut(CountReply(1), kHeaderSize), false, 50, FrameRead::kStalled, WireError::kNone,
         true},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.Send(c.bytes, c.close_after));
        Reply reply;
        reply.count = -1;
        const FrameRead read = ReadReply(pair.fd[0], c.timeout_ms, kCount, &reply);
        EXPECT_EQ(read.end, c.end);
        EXPECT_EQ(read.error, c.error) << WireErrorText(read.error);
        EXPECT_EQ(read.began, c.began);
        EXPECT_EQ(reply.count, c.end == FrameRead::kFrame ? 7 : -1); // written only for a whole frame
    }
}

TEST(WireReader, RequestCarriesItsAccountAndRefusesAReply)
{
    Request set;
    set.op = kSet;
    set.index = 2;
    set.save = true;
    std::strcpy(set.account->pop_name, "user");
    std::strcpy(set.account->pop_password, "secret");
    {
        SocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.Send(EncodeRequest(set), false));
        Request got;
        const FrameRead read = ReadRequest(pair.fd[0], 5000, &got);
        ASSERT_EQ(read.end, FrameRead::kFrame) << WireErrorText(read.error);
        EXPECT_EQ(got.op, kSet);
        EXPECT_EQ(got.index, 2);
        EXPECT_TRUE(got.save);
        EXPECT_STREQ(got.account->pop_name, "user");
        EXPECT_STREQ(got.account->pop_password, "secret");
    }
    {
        SocketPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.Send(CountReply(1), false));
        Request got;
        const FrameRead read = ReadRequest(pair.fd[0], 5000, &got);
        EXPECT_EQ(read.end, FrameRead::kBad);
        EXPECT_EQ(read.error, WireError::kUnknownOp) << WireErrorText(read.error);
    }
}
