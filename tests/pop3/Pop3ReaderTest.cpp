/*
 * Drives Pop3Reader without a socket: the tests put wire bytes in with Feed and draw parsed items
 * out with Next until it reports kNeedMore, an end or an error. A new reader expects status lines;
 * after a status the caller names the shape of what follows with Expect, kData for a message body
 * or kLines for a listing, and the reader returns to status lines by itself at the lone dot. Feed
 * may take fewer bytes than offered, so the loops that split their input advance by its return
 * value.
 */
#include <mailservice/pop3/Pop3Reader.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

using Kind = Pop3Reader::Kind;
using Mode = Pop3Reader::Mode;

namespace {

// Feeds `wire` in pieces of `step` bytes and collects a RETR body (reader
// in kData) until its end; returns the text, or "<error>" on kError.
std::string ReadBody(Pop3Reader& reader, const std::string& wire, size_t step, size_t* used)
{
    std::string out;
    size_t pos = 0;
    reader.Expect(Mode::kData);
    for (;;) {
        Pop3Reader::Item item = reader.Next();
        if (item.kind == Kind::kData) {
            out.append(item.text);
            continue;
        }
        if (item.kind == Kind::kEnd)
            break;
        if (item.kind == Kind::kError)
            return "<error>";
        // The reader wants more but the wire is used up, so the closing dot line was never
        // recognised; without this check the loop would not end.
        if (pos >= wire.size())
            return "<incomplete>";
        // substr cuts the last piece at the wire's end. The count can run past the closing dot,
        // because a piece may already hold the start of the next response.
        pos += reader.Feed(std::string_view(wire).substr(pos, step));
    }
    *used = pos;
    return out;
}

} // namespace

TEST(Pop3Reader, StatusLines)
{
    struct Case {
        std::string wire;
        Kind kind;
        std::string text;
    } cases[] = {
        {"+OK Dovecot ready.\r\n", Kind::kOk, "Dovecot ready."},
        {"+OK\r\n", Kind::kOk, ""},
        {"-ERR [AUTH] Authentication failed.\r\n", Kind::kErr, "[AUTH] Authentication failed."},
        {"+OK lf only\n", Kind::kOk, "lf only"},
        {"+OKAY\r\n", Kind::kError, ""},
        {"* OK imap?\r\n", Kind::kError, ""},
        {"+ \r\n", Kind::kContinue, ""}, // a SASL challenge (RFC 5034)
        {"+\r\n", Kind::kContinue, ""},
        {"+ cj1meW9k\r\n", Kind::kContinue, "cj1meW9k"},
        {"+x\r\n", Kind::kError, ""},
        {std::string("+OK a\0b\r\n", 9), Kind::kError, ""},
        {"+OK bare\rcr\r\n", Kind::kError, ""},
        {"+OK " + std::string(Pop3Reader::kMaxLine + 10, 'x') + "\r\n", Kind::kError, ""},
    };
    for (const Case& c : cases) {
        Pop3Reader reader;
        // The whole line has to fit at once, even the overlong one, so that the single Next below
        // judges all of it.
        ASSERT_EQ(reader.Feed(c.wire), c.wire.size());
        Pop3Reader::Item item = reader.Next();
        EXPECT_EQ(item.kind, c.kind) << c.wire.substr(0, 40);
        if (c.kind != Kind::kError)
            EXPECT_EQ(item.text, c.text);
        else
            EXPECT_FALSE(reader.error().empty());
    }
}

// The line has no line end at all, so the reader must refuse it on length alone instead of
// answering kNeedMore for ever.
TEST(Pop3Reader, OverlongLineWithoutEndIsRefusedBeforeTheBufferFills)
{
    Pop3Reader reader(64 * 1024);
    std::string flood(Pop3Reader::kMaxLine + 100, 'A');
    reader.Feed("+OK ");
    reader.Feed(flood);
    EXPECT_EQ(reader.Next().kind, Kind::kError);
    EXPECT_EQ(reader.Next().kind, Kind::kError); // sticky
}

TEST(Pop3Reader, PartialStatusWaitsForTheRest)
{
    Pop3Reader reader;
    reader.Feed("+OK hel");
    EXPECT_EQ(reader.Next().kind, Kind::kNeedMore);
    // A CR alone does not finish the line; the LF comes with the next piece, which also carries a
    // complete second response.
    reader.Feed("lo\r");
    EXPECT_EQ(reader.Next().kind, Kind::kNeedMore);
    reader.Feed("\n-ERR no\r\n");
    Pop3Reader::Item first = reader.Next();
    EXPECT_EQ(first.kind, Kind::kOk);
    EXPECT_EQ(first.text, "hello");
    EXPECT_EQ(reader.Next().kind, Kind::kErr);
}

TEST(Pop3Reader, BodyIsUnstuffedAndLfInEverySplit)
{
    // Covers each body rule: one leading dot is removed ("...two" becomes "..two"), CR LF becomes
    // LF, and a bare CR, a NUL and a line that already ends in LF pass unchanged. The ".." line is
    // text, while the single "." ends the body.
    const std::string wire = std::string("Subject: t\r\n\r\n..dot\r\n...two\r\n..\r\nbare\rcr\r\n") +
                             std::string("nul\0x\r\n", 7) + "lf-only\n\r\nend\r\n.\r\n+OK next\r\n";
    const std::string want =
        std::string("Subject: t\n\n.dot\n..two\n.\nbare\rcr\n") + std::string("nul\0x\n", 6) + "lf-only\n\nend\n";
    // A step of 1 parts every CR from its LF and every leading dot from what follows; the last
    // step offers everything at once.
    for (size_t step : {size_t {1}, size_t {2}, size_t {3}, size_t {7}, size_t {64}, wire.size()}) {
        Pop3Reader reader;
        size_t used = 0;
        EXPECT_EQ(ReadBody(reader, wire, step, &used), want) << "step " << step;
        // The next pipelined response follows in the same buffer.
        size_t pos = used;
        // No Expect is needed here, since the end of the body has put the reader back to status
        // lines. With small steps the response is still unfed, hence the loop.
        Pop3Reader::Item item = reader.Next();
        while (item.kind == Kind::kNeedMore && pos < wire.size()) {
            pos += reader.Feed(std::string_view(wire).substr(pos, step));
            item = reader.Next();
        }
        EXPECT_EQ(item.kind, Kind::kOk) << "step " << step;
        EXPECT_EQ(item.text, "next");
    }
}

TEST(Pop3Reader, LongBodyLinesStreamThroughASmallBuffer)
{
    // A 1 MB line through a reader that holds far less: it must come out in
    // pieces as it arrives, never waiting for the line's end.
    Pop3Reader reader(32 * 1024);
    reader.Expect(Mode::kData);
    std::string line(1 << 20, 'q');
    line[1000] = '\r'; // a bare CR inside stays
    std::string wire = line + "\r\n.\r\n";
    std::string out;
    size_t pos = 0;
    bool ended = false;
    while (!ended) {
        Pop3Reader::Item item = reader.Next();
        if (item.kind == Kind::kData) {
            out.append(item.text);
        } else if (item.kind == Kind::kEnd) {
            ended = true;
        } else {
            ASSERT_EQ(item.kind, Kind::kNeedMore);
            // Once all bytes are in, the reader has to reach kEnd and may not ask for more.
            ASSERT_LT(pos, wire.size());
            size_t n = reader.Feed(std::string_view(wire).substr(pos, 10000));
            ASSERT_GT(n, 0u) << "reader stalled with " << reader.buffered() << " bytes held";
            pos += n;
        }
    }
    EXPECT_EQ(out, line + "\n");
}

TEST(Pop3Reader, LinesModeUnstuffsAndEnds)
{
    Pop3Reader reader;
    reader.Feed("+OK\r\nTOP\r\nSASL PLAIN\r\n..odd\r\n.\r\n+OK after\r\n");
    EXPECT_EQ(reader.Next().kind, Kind::kOk);
    reader.Expect(Mode::kLines);
    std::vector<std::string> lines;
    for (Pop3Reader::Item item = reader.Next(); item.kind == Kind::kLine; item = reader.Next())
        lines.emplace_back(item.text);
    EXPECT_EQ(lines, (std::vector<std::string> {"TOP", "SASL PLAIN", ".odd"}));
    // The loop above stops at any item that is not a line, so this confirms that it was the real
    // end of the listing.
    EXPECT_EQ(reader.mode(), Mode::kStatus);
    EXPECT_EQ(reader.Next().text, "after");
}

// Listings are stricter than bodies: a NUL or a line over kMaxLine passes in kData but is an error
// here.
TEST(Pop3Reader, LinesModeRefusesNulAndOverlongLines)
{
    for (const std::string& bad :
         {std::string("1 ab\0c\r\n", 8), std::string(Pop3Reader::kMaxLine + 5, 'u') + "\r\n"}) {
        Pop3Reader reader;
        reader.Expect(Mode::kLines);
        reader.Feed(bad);
        EXPECT_EQ(reader.Next().kind, Kind::kError);
    }
}

// Bytes that arrived in clear behind the answer to STLS must not be taken for a response received
// under TLS, so Reset has to discard them.
TEST(Pop3Reader, ResetDropsBufferedBytes)
{
    Pop3Reader reader;
    reader.Feed("+OK Begin TLS\r\n+OK injected\r\n");
    EXPECT_EQ(reader.Next().kind, Kind::kOk);
    reader.Reset();
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(reader.Next().kind, Kind::kNeedMore);
}

TEST(Pop3Reader, ArbitraryBytesNeverStallOrOverrun)
{
    // A fixed seed gives the same inputs on each run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    // Weighted towards the bytes that steer the parser. It is a list and not a string literal, so
    // sizeof gives exactly the 12 entries.
    const char alphabet[] = {'.', '\r', '\n', '\0', '+', 'O', 'K', '-', 'E', 'R', ' ', 'x'};
    for (int round = 0; round < 200; ++round) {
        Pop3Reader reader(20000);
        std::string wire(1 + rng() % 50000, 'x');
        for (char& c : wire)
            c = alphabet[rng() % sizeof alphabet];
        size_t pos = 0;
        for (int steps = 0; steps < 1000000; ++steps) {
            Pop3Reader::Item item = reader.Next();
            if (item.kind == Kind::kError)
                break;
            if (item.kind == Kind::kOk || item.kind == Kind::kErr)
                reader.Expect(rng() % 2 ? Mode::kData : Mode::kLines);
            if (item.kind != Kind::kNeedMore)
                continue;
            if (pos >= wire.size())
                break;
            size_t n = reader.Feed(std::string_view(wire).substr(pos, 1 + rng() % 5000));
            // Asking for more while refusing every byte would hang a real connection's read loop.
            ASSERT_GT(n, 0u) << "round " << round << ": no room while the reader wants more";
            pos += n;
        }
    }
}
