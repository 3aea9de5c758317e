/*
 * Checks that ImapReader cuts a server's byte stream into the right items wherever the stream
 * happens to be split, and that it refuses malformed or oversized input. Story pumps a reader,
 * calling Next until it wants more and then Feed, and flattens the items into one string.
 * CheckCases runs a table of wire bytes and expected strings through Story at several piece sizes.
 * The tables cover well-formed responses, line ends inside literals, violations and limits. Other
 * tests drive a reader by hand, because there the order of calls matters: a token that never ends,
 * a literal limit changed between two responses, and a reset in the middle of one.
 */
#include <mailservice/imap/ImapReader.h>

#include <gtest/gtest.h>

#include <string>

using Kind = ImapReader::Kind;

namespace {

// Feeds `wire` in pieces of `step` bytes and writes down every item, one
// word each: "*" untagged, "T:tag", "+:text", "A:atom", "N:number",
// "Q:quoted", "(" and ")", "C:code", "X:text", "L<size>:<data>" for a
// literal (its pieces merged), "$" for a line end, and "ERR" (then stops).
std::string Story(const std::string& wire, size_t step, ImapReader::Limits limits = {}, size_t capacity = 0)
{
    ImapReader reader(limits, capacity);
    std::string story;
    size_t pos = 0;
    // Puts a space before each word except the first, and copies the text into the story at once,
    // so callers may pass a temporary string.
    auto word = [&](std::string_view prefix, std::string_view text = {}) {
        if (!story.empty())
            story += ' ';
        story += prefix;
        story += text;
    };
    for (;;) {
        ImapReader::Item item = reader.Next();
        switch (item.kind) {
        case Kind::kNeedMore:
            // Running out of wire is a normal finish. A response cut short therefore gives the
            // words so far without "$" or "ERR", and a table entry that expects "ERR" fails if the
            // reader merely keeps waiting.
            if (pos == wire.size())
                return story;
            reader.WriteSpace();
            // Feed may take fewer bytes than it is offered, so pos moves by what it returned, not
            // by step. With a capacity of 1024 and a step of 4096, the bytes not taken are offered
            // again on a later round.
            pos += reader.Feed(std::string_view(wire).substr(pos, step));
            break;
        // A continuation is one item for its whole line, with no kEnd after it. That is why "+
        // cj1meW9k" gives "+:cj1meW9k" with no "$".
        case Kind::kContinue: word("+:", item.text); break;
        case Kind::kUntagged: word("*"); break;
        case Kind::kTagged: word("T:", item.text); break;
        case Kind::kAtom: word("A:", item.text); break;
        case Kind::kNumber: word("N:", std::to_string(item.number)); break;
        case Kind::kQuoted: word("Q:", item.text); break;
        case Kind::kListBegin: word("("); break;
        case Kind::kListEnd: word(")"); break;
        case Kind::kCode: word("C:", item.text); break;
        case Kind::kText: word("X:", item.text); break;
        // The number is the size announced on the wire, not the count of bytes that follow in the
        // story: {10} before "ab\r\ncd\r\nef" gives "L10:" and then only 8 bytes, since each CRLF
        // became LF.
        case Kind::kLiteral: word("L", std::to_string(item.number) + ":"); break;
        case Kind::kLiteralData:
            // An empty piece would vanish from the story unnoticed, so it is checked here. A {0}
            // literal must go straight to its end without any data item, giving "L0:".
            EXPECT_FALSE(item.text.empty());
            // Appended without word() so that no space lands between pieces. How a literal is
            // split into pieces depends on the feeding step, and the story must not.
            story += item.text;
            break;
        case Kind::kLiteralEnd: break;
        case Kind::kEnd: word("$"); break;
        case Kind::kError:
            EXPECT_FALSE(reader.error().empty());
            EXPECT_EQ(reader.Next().kind, Kind::kError) << "an error is sticky";
            word("ERR");
            return story;
        }
    }
}

// Both are std::string, not const char*, so that entries can hold NUL bytes. Those entries pass an
// explicit length, since the plain conversion would stop at the first NUL.
struct Case {
    std::string wire;
    std::string story;
};

// Expects the same story for every way of feeding a case, so a token, a CRLF or a literal header
// split between two Feed calls must read as if it had arrived whole.
void CheckCases(const Case* begin, const Case* end, ImapReader::Limits limits = {})
{
    for (const Case* c = begin; c != end; ++c) {
        // One byte at a time splits at every position; 2 and 7 move the splits relative to the
        // tokens; size + 1 offers the whole wire in one call.
        for (size_t step : {size_t(1), size_t(2), size_t(7), c->wire.size() + 1})
            EXPECT_EQ(Story(c->wire, step, limits), c->story) << c->wire << " fed " << step << " at a time";
    }
}

} // namespace

TEST(ImapReader, Responses)
{
    // A status response has a text item even when the line has no text, hence the bare "X:" for "*
    // OK". Atoms keep the case they were sent in ("A:ok"), and a section such as
    // BODY[HEADER.FIELDS (FROM TO)] stays a single atom in spite of its space and parentheses.
    const Case cases[] = {
        // Greeting, capability, status responses with and without codes.
        {"* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] Dovecot ready.\r\n",
         "* A:OK C:CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN X:Dovecot ready. $"},
        {"* PREAUTH hello\r\n", "* A:PREAUTH X:hello $"},
        {"* BYE Server shutting down\r\n", "* A:BYE X:Server shutting down $"},
        {"* OK\r\n", "* A:OK X: $"},
        {"* ok [ALERT]\r\n", "* A:ok C:ALERT X: $"},
        {"* OK [ALERT]text\r\n", "* A:OK C:ALERT X:text $"},
        {"a1 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n",
         "T:a1 A:OK C:READ-WRITE X:Select completed (0.001 + 0.000 secs). $"},
        {"a2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
         "T:a2 A:NO C:AUTHENTICATIONFAILED X:Authentication failed. $"},
        {"a3 BAD Error in IMAP command\n", "T:a3 A:BAD X:Error in IMAP command $"},
        {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", "* A:OK C:UIDVALIDITY 3857529045 X:UIDs valid $"},
        {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Flags permitted.\r\n",
         "* A:OK C:PERMANENTFLAGS (\\Deleted \\Seen \\*) X:Flags permitted. $"},
        {"* OK text with [brackets] inside\r\n", "* A:OK X:text with [brackets] inside $"},
        {"* OK caf\xc3\xa9\r\n", "* A:OK X:caf\xc3\xa9 $"},
        // Data responses.
        {"* CAPABILITY IMAP4rev1 UIDPLUS AUTH=SCRAM-SHA-256\r\n",
         "* A:CAPABILITY A:IMAP4rev1 A:UIDPLUS A:AUTH=SCRAM-SHA-256 $"},
        {"* 23 EXISTS\r\n* 0 RECENT\r\n", "* N:23 A:EXISTS $ * N:0 A:RECENT $"},
        {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
         "* A:FLAGS ( A:\\Answered A:\\Flagged A:\\Deleted A:\\Seen A:\\Draft ) $"},
        {"* SEARCH 2 84 882\r\n", "* A:SEARCH N:2 N:84 N:882 $"},
        {"* SEARCH\r\n", "* A:SEARCH $"},
        {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "* A:LIST ( A:\\HasNoChildren ) Q:/ A:INBOX $"},
        {"* LIST () \"\\\\\" \"a \\\"b\\\"\"\r\n", "* A:LIST ( ) Q:\\ Q:a \"b\" $"},
        {"* 3 EXPUNGE\r\n", "* N:3 A:EXPUNGE $"},
        {"* 12 FETCH (FLAGS (\\Seen) UID 4827313)\r\n", "* N:12 A:FETCH ( A:FLAGS ( A:\\Seen ) A:UID N:4827313 ) $"},
        {"* 1 FETCH (UID 7 RFC822.SIZE 10 BODY[] {10}\r\nab\r\ncd\r\nef)\r\n",
         "* N:1 A:FETCH ( A:UID N:7 A:RFC822.SIZE N:10 A:BODY[] L10:ab\ncd\nef ) $"},
        {"* 1 FETCH (BODY[HEADER.FIELDS (FROM TO)] {0}\r\n)\r\n",
         "* N:1 A:FETCH ( A:BODY[HEADER.FIELDS (FROM TO)] L0: ) $"},
        {"* 1 FETCH (BODY[]<0> {3}\nabc)\r\n", "* N:1 A:FETCH ( A:BODY[]<0> L3:abc ) $"},
        {"* 1 FETCH (X NIL \"NIL\")\r\n", "* N:1 A:FETCH ( A:X A:NIL Q:NIL ) $"},
        {"* 9223372036854775807 EXISTS\r\n", "* N:9223372036854775807 A:EXISTS $"},
        // Continuations.
        {"+ \r\n", "+:"},
        {"+\r\n", "+:"},
        {"+ cj1meW9k\r\n", "+:cj1meW9k"},
        {"+ Ready for literal data\r\na1 OK done\r\n", "+:Ready for literal data T:a1 A:OK X:done $"},
        // Spaces between tokens are not counted.
        {"* SEARCH  1   2 \r\n", "* A:SEARCH N:1 N:2 $"},
    };
    CheckCases(std::begin(cases), std::end(cases));
}

TEST(ImapReader, LiteralLineEnds)
{
    // In the {3} case the octets are CR CR LF: the first CR is bare and stays, the other two
    // become one LF, so the story holds "\r\n" again. The lengths 30 and 36 count the NUL, which
    // would otherwise end the string.
    const Case cases[] = {
        // CRLF to LF; a bare CR or LF passes untouched; a CR that is the
        // literal's last octet stays, the LF after it is the line's.
        {"* 1 FETCH (BODY[] {8}\r\na\r\nb\rc\nd)\r\n", "* N:1 A:FETCH ( A:BODY[] L8:a\nb\rc\nd ) $"},
        {"* 1 FETCH (BODY[] {2}\r\nx\r)\r\n", "* N:1 A:FETCH ( A:BODY[] L2:x\r ) $"},
        {"* 1 FETCH (BODY[] {4}\r\n\r\n\r\n)\r\n", "* N:1 A:FETCH ( A:BODY[] L4:\n\n ) $"},
        {"* 1 FETCH (BODY[] {3}\r\n\r\r\n)\r\n", "* N:1 A:FETCH ( A:BODY[] L3:\r\n ) $"},
        // NUL and 8-bit octets are message content.
        {std::string("* 1 FETCH (BODY[] {4}\r\n\0\xff.\n)\r\n", 30),
         std::string("* N:1 A:FETCH ( A:BODY[] L4:\0\xff.\n ) $", 36)},
        // A literal's bytes may look like anything.
        {"* 1 FETCH (BODY[] {13}\r\n) \"{9}\r\na1 OK)\r\n", "* N:1 A:FETCH ( A:BODY[] L13:) \"{9}\na1 OK ) $"},
        // Two literals on one line, a literal as a list's last item.
        {"* LIST () {1}\r\n/ {5}\r\nIN\r\nX\r\n", "* A:LIST ( ) L1:/ L5:IN\nX $"},
    };
    CheckCases(std::begin(cases), std::end(cases));
}

TEST(ImapReader, ViolationsAreErrors)
{
    // The words before "ERR" matter as much as the error: they are the items handed out before the
    // fault was met. "1\rx" still yields N:1, because the number had ended, while a NUL right
    // after the 1 spoils the number itself. The size made of 5000 zeros and a 1 is refused
    // although its value is only 1.
    const Case cases[] = {
        {"*OK\r\n", "ERR"},
        {"* \r\n", "* ERR"},
        {"a1\r\n", "ERR"},
        {"a+1 OK x\r\n", "ERR"},
        {"(a OK\r\n", "ERR"},
        {"a1 FETCH (UID 1)\r\n", "T:a1 ERR"}, // tagged: a status only
        {"a1 BYE later\r\n", "T:a1 ERR"},     // BYE is never tagged
        {"* (1)\r\n", "* ERR"},               // the first token is a word or a number
        {"* OK(x)\r\n", "* ERR"},
        {"* OK [ALERT text\r\n", "* A:OK ERR"}, // a code without its ']'
        {"* 1 FETCH (UID 1\r\n", "* N:1 A:FETCH ( A:UID N:1 ERR"},
        {"* 1 FETCH UID 1)\r\n", "* N:1 A:FETCH A:UID N:1 ERR"},
        {"* SEARCH 1\rx\r\n", "* A:SEARCH N:1 ERR"},
        {"* SEARCH 1\r \r\n", "* A:SEARCH N:1 ERR"},
        {std::string("* SEARCH 1\0\r\n", 13), "* A:SEARCH ERR"},
        {std::string("* OK a\0b\r\n", 10), "* A:OK ERR"},
        {"* OK a\rb\r\n", "* A:OK ERR"},
        {std::string("* LIST () \"a\0\" x\r\n", 18), "* A:LIST ( ) ERR"},
        {"* LIST () \"a\r\nb\" x\r\n", "* A:LIST ( ) ERR"},
        {"* LIST () \"a\\b\" x\r\n", "* A:LIST ( ) ERR"}, // only \" and \\ are escapes
        {"* SEARCH caf\xc3\xa9\r\n", "* A:SEARCH ERR"},   // 8-bit only quoted or in a literal
        {"* 1 FETCH (BODY[] ~{3}\r\nabc)\r\n", "* N:1 A:FETCH ( A:BODY[] ERR"},
        {"* 1 FETCH (BODY[] {}\r\n)\r\n", "* N:1 A:FETCH ( A:BODY[] ERR"},
        {"* 1 FETCH (BODY[] {3+}\r\nabc)\r\n", "* N:1 A:FETCH ( A:BODY[] ERR"},
        {"* 1 FETCH (BODY[] {3} \r\nabc)\r\n", "* N:1 A:FETCH ( A:BODY[] ERR"},
        {"* 1 FETCH (BODY[ {3}\r\nabc)\r\n", "* N:1 A:FETCH ( ERR"},
        // Numbers and literal sizes above 2^63-1.
        {"* 9223372036854775808 EXISTS\r\n", "* ERR"},
        {"* 1 FETCH (BODY[] {9223372036854775808}\r\n", "* N:1 A:FETCH ( A:BODY[] ERR"},
        {"* 1 FETCH (BODY[] {99999999999999999999999999}\r\n", "* N:1 A:FETCH ( A:BODY[] ERR"},
        {"* 1 FETCH (BODY[] {" + std::string(5000, '0') + "1}\r\n", "* N:1 A:FETCH ( A:BODY[] ERR"},
    };
    CheckCases(std::begin(cases), std::end(cases));
}

// Each bound, just inside and just past it.
TEST(ImapReader, Bounds)
{
    ImapReader::Limits limits;
    // Counts characters after unescaping, not bytes on the wire: 15 q's and an escaped backslash
    // are 17 bytes but 16 characters, and pass. Atoms, quoted strings, codes, texts and
    // continuations are each tried at 16 and at 17.
    limits.max_token = 16;
    limits.max_depth = 3;
    // The '*' and the line end are not counted: "A" and seven numbers make 8 and pass, and an
    // eighth number is the ninth item and fails.
    limits.max_items = 8;
    // An oversized literal is refused at its announced size: {5} gives "ERR" with no "L5:" before
    // it, so no data is handed out.
    limits.max_literal = 4;
    const std::string w16(16, 'w');
    std::string escaped16, unescaped16; // 16 characters in 32 bytes
    for (int i = 0; i < 8; ++i) {
        // Four wire bytes, an escaped backslash and an escaped quote, stand for two characters.
        // Eight rounds give 32 bytes for 16 characters, exactly at max_token.
        escaped16 += R"(\\\")";
        unescaped16 += R"(\")";
    }
    const Case cases[] = {
        {"* " + w16 + "\r\n", "* A:" + w16 + " $"},
        {"* " + w16 + "w\r\n", "* ERR"},
        {"* A \"" + w16 + "\"\r\n", "* A:A Q:" + w16 + " $"},
        {"* A \"" + w16 + "w\"\r\n", "* A:A ERR"},
        {"* A \"" + std::string(15, 'q') + "\\\\\"\r\n", "* A:A Q:" + std::string(15, 'q') + "\\ $"},
        {"* A \"" + escaped16 + "\"\r\n", "* A:A Q:" + unescaped16 + " $"},
        {"* A \"" + escaped16 + "w\"\r\n", "* A:A ERR"},
        {"* OK " + w16 + "\r\n", "* A:OK X:" + w16 + " $"},
        {"* OK " + w16 + "w\r\n", "* A:OK ERR"},
        {"* OK [" + w16 + "] x\r\n", "* A:OK C:" + w16 + " X:x $"},
        {"* OK [" + w16 + "w] x\r\n", "* A:OK ERR"},
        {"+ " + w16 + "\r\n", "+:" + w16},
        {"+ " + w16 + "w\r\n", "ERR"},
        {"* A (((x)))\r\n", "* A:A ( ( ( A:x ) ) ) $"},
        {"* A ((((x))))\r\n", "* A:A ( ( ( ERR"},
        {"* A 1 2 3 4 5 6 7\r\n", "* A:A N:1 N:2 N:3 N:4 N:5 N:6 N:7 $"},
        {"* A 1 2 3 4 5 6 7 8\r\n", "* A:A N:1 N:2 N:3 N:4 N:5 N:6 N:7 ERR"},
        {"* A {4}\r\nabcd\r\n", "* A:A L4:abcd $"},
        {"* A {5}\r\nabcde\r\n", "* A:A ERR"},
        // The count is per response.
        {"* A 1 2 3 4 5 6 7\r\n* A 1 2 3 4 5 6 7\r\n",
         "* A:A N:1 N:2 N:3 N:4 N:5 N:6 N:7 $ * A:A N:1 N:2 N:3 N:4 N:5 N:6 N:7 $"},
        {"a1 OK " + w16 + "\r\n", "T:a1 A:OK X:" + w16 + " $"},
        {"a" + std::string(ImapReader::kMaxTag, 't') + " OK\r\n", "ERR"},
    };
    CheckCases(std::begin(cases), std::end(cases), limits);
}

// A word, code or text that never ends is refused once it passes its bound,
// not buffered for ever; a literal streams through a buffer far smaller.
TEST(ImapReader, HoldsNoMoreThanItsBuffer)
{
    ImapReader::Limits limits;
    limits.max_token = 100;
    // Each head leaves a different kind of token open: a first word, status text, a code, a quoted
    // string, a continuation and a tag. The x's that follow never close it.
    for (const std::string& head : {std::string("* "), std::string("* OK "), std::string("* OK ["),
                                    std::string("* A \""), std::string("+ "), std::string("tag")}) {
        ImapReader reader(limits, 0);
        const std::string noise(1000, 'x');
        Kind last = Kind::kNeedMore;
        size_t fed = reader.Feed(head);
        // The round limit makes a reader that never refuses fail the test instead of hanging it.
        for (int i = 0; i < 100 && last != Kind::kError; ++i) {
            ImapReader::Item item = reader.Next();
            last = item.kind;
            if (last == Kind::kNeedMore) {
                reader.WriteSpace();
                // A reader that asks for more with no room left could never go on, as Feed would
                // have nowhere to put the bytes.
                ASSERT_GT(reader.WriteSpaceSize(), 0u) << head;
                fed += reader.Feed(noise);
            }
        }
        EXPECT_EQ(last, Kind::kError) << head;
        // Each piece offered is 1000 bytes, so staying within 300 shows that Feed accepts only
        // part of it and that the error comes soon after the bound of 100 is passed.
        EXPECT_LE(fed, 3 * limits.max_token) << head;
    }

    const size_t size = 1 << 20;
    std::string body;
    for (size_t i = 0; body.size() < size; ++i)
        body += "line " + std::to_string(i) + "\r\n";
    // The cut to exactly 1 MiB may fall inside a line, so the expected text below is worked out
    // from the cut body.
    body.resize(size);
    const std::string wire = "* 1 FETCH (BODY[] {" + std::to_string(size) + "}\r\n" + body + ")\r\n";
    std::string expected;
    // Drops a CR only when its LF is also inside the body; a CR that is the last octet stays, as
    // in LiteralLineEnds.
    for (size_t i = 0; i < body.size(); ++i)
        if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n'))
            expected += body[i];
    // Equal to the literal's size, so this literal sits exactly on the limit while being 1024
    // times the buffer's capacity.
    limits.max_literal = size;
    EXPECT_EQ(Story(wire, 4096, limits, 1024),
              "* N:1 A:FETCH ( A:BODY[] L" + std::to_string(size) + ":" + expected + " ) $");
}

TEST(ImapReader, MaxLiteralCanChangeBetweenLiterals)
{
    ImapReader reader;
    reader.SetMaxLiteral(3);
    // Both responses are fed before the limit is raised. The second literal, of 4 bytes, passes
    // only if the limit is applied when its header is read, not when its bytes arrive.
    reader.Feed("* 1 FETCH (BODY[] {3}\r\nabc)\r\n* 2 FETCH (BODY[] {4}\r\nabcd)\r\n");
    Kind kind = Kind::kNeedMore;
    while ((kind = reader.Next().kind) != Kind::kEnd)
        ASSERT_NE(kind, Kind::kError) << reader.error();
    reader.SetMaxLiteral(4);
    while ((kind = reader.Next().kind) != Kind::kEnd)
        ASSERT_NE(kind, Kind::kError) << reader.error();
    // Nothing may be left over after the second line end.
    EXPECT_EQ(reader.Next().kind, Kind::kNeedMore);
}

// After STARTTLS: what was buffered is gone, and a response begins again.
TEST(ImapReader, ResetForgetsBufferedBytes)
{
    ImapReader reader;
    reader.Feed("a1 OK Begin TLS\r\n* OK injected\r\n* 1 FE");
    // Stops right after the second '*', so Reset has to drop both the unread bytes and the state
    // of a response already begun.
    for (Kind k : {Kind::kTagged, Kind::kAtom, Kind::kText, Kind::kEnd, Kind::kUntagged})
        ASSERT_EQ(reader.Next().kind, k);
    // Bytes that came in plaintext behind the tagged OK must not be taken for replies given under
    // TLS.
    reader.Reset();
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(reader.Next().kind, Kind::kNeedMore);
    // Were the old state kept, "a2" would be read as the first word after the '*' and not as a
    // tag.
    reader.Feed("a2 OK x\r\n");
    ImapReader::Item tag = reader.Next();
    EXPECT_EQ(tag.kind, Kind::kTagged);
    EXPECT_EQ(tag.text, "a2");
}

TEST(ImapReader, IsComparesWithoutCase)
{
    // Letter case is ignored but length is not: neither a longer word nor a mere prefix matches.
    // The last pair sets a digit zero against the letter O.
    EXPECT_TRUE(ImapReader::Is("uidValidity", "UIDVALIDITY"));
    EXPECT_TRUE(ImapReader::Is("OK", "OK"));
    EXPECT_FALSE(ImapReader::Is("OKAY", "OK"));
    EXPECT_FALSE(ImapReader::Is("O", "OK"));
    EXPECT_FALSE(ImapReader::Is("N0", "NO"));
}
