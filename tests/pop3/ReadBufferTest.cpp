// ReadBuffer, the read buffer both protocol readers parse from: when it
// moves bytes, what it takes, and the sizes each reader gives it.
#include <mailservice/imap/ImapReader.h>
#include <mailservice/line/ReadBuffer.h>
#include <mailservice/pop3/Pop3Reader.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace {

std::string Buffered(const ReadBuffer& b)
{
    return std::string(b.data() + b.start(), b.buffered());
}

} // namespace

TEST(ReadBuffer, MovesBytesOnlyWhenItMustAndNeverTakesMoreThanFits)
{
    ReadBuffer b(16);
    EXPECT_EQ(b.capacity(), 16u);
    EXPECT_EQ(b.Feed("0123456789"), 10u);
    EXPECT_EQ(b.WriteSpaceSize(), 6u);

    // Less than half consumed and room at the end: nothing moves.
    b.SetStart(4);
    b.WriteSpace();
    EXPECT_EQ(b.start(), 4u);
    EXPECT_EQ(b.Feed("abcdefgh"), 6u) << "only what fits";
    EXPECT_TRUE(b.full());

    // Full: the rest moves to the front.
    b.WriteSpace();
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(Buffered(b), "456789abcdef");
    EXPECT_EQ(b.WriteSpaceSize(), 4u);

    // Half consumed: moves though there is room.
    b.Skip(8);
    b.WriteSpace();
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(Buffered(b), "cdef");

    // A commit past the end is cut at the capacity.
    b.WriteSpace();
    b.Commit(100);
    EXPECT_EQ(b.end(), 16u);

    // All consumed: back to the front, the whole buffer free.
    b.SetStart(b.end());
    b.WriteSpace();
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(b.WriteSpaceSize(), 16u);
    b.Feed("xy");
    b.Clear();
    EXPECT_EQ(b.buffered(), 0u);
    EXPECT_EQ(b.WriteSpaceSize(), 16u);
}

// The room a fresh reader offers is its buffer's size: at least what two
// lines (POP3) or two tokens (IMAP) need, else what was asked for.
TEST(ReadBuffer, EachReaderSizesItsBufferAsItsBoundsNeed)
{
    ImapReader::Limits small;
    small.max_token = 100;
    struct Case {
        const char* name;
        std::function<size_t()> room;
        size_t expected;
    };
    const Case cases[] = {
        {"POP3, asked for nothing",
         [] {
             Pop3Reader r(0);
             r.WriteSpace();
             return r.WriteSpaceSize();
         },
         Pop3Reader::kMaxLine * 2 + 16},
        {"POP3, the default",
         [] {
             Pop3Reader r;
             r.WriteSpace();
             return r.WriteSpaceSize();
         },
         Pop3Reader::kDefaultCapacity},
        {"IMAP, asked for nothing",
         [&] {
             ImapReader r(small, 0);
             r.WriteSpace();
             return r.WriteSpaceSize();
         },
         100 * 2 + 64},
        {"IMAP, the default",
         [] {
             ImapReader r;
             r.WriteSpace();
             return r.WriteSpaceSize();
         },
         ImapReader::kDefaultCapacity},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.room(), c.expected) << c.name;
}
