// The header digest: the same however the text arrives, and the same from
// a whole message as from its header block alone (what TOP n 0 gives).
#include <mailservice/delivery/HeaderDigest.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Whole(const std::string& text)
{
    HeaderDigest d;
    d.Feed(text.data(), text.size());
    return d.Hex();
}

std::string ByteByByte(const std::string& text)
{
    HeaderDigest d;
    for (char c : text)
        d.Feed(&c, 1);
    return d.Hex();
}

TEST(HeaderDigest, OnlyTheHeaderBlockCounts)
{
    const std::string message = "Subject: a\nFrom: b@vx.test\n\nbody\n\nmore\n";
    const std::string header = "Subject: a\nFrom: b@vx.test\n\n";
    EXPECT_EQ(Whole(header).size(), 64u);
    EXPECT_EQ(Whole(message), Whole(header));
    EXPECT_EQ(ByteByByte(message), Whole(header));
    EXPECT_EQ(Whole(message), Whole(header + "another body\n"));
    // SHA-256 of the header block itself.
    EXPECT_EQ(Whole("\n"), "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b");
    EXPECT_EQ(Whole("\nbody\n"), Whole("\n"));
    EXPECT_NE(Whole(message), Whole("Subject: b\nFrom: b@vx.test\n\nbody\n"));
    // Without an empty line the whole text is the header block.
    EXPECT_NE(Whole("Subject: a\n"), Whole("Subject: a\nX: y\n"));
    EXPECT_NE(Whole(header), Whole("Subject: a\nFrom: b@vx.test\n"));
}

} // namespace
