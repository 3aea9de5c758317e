// The test Dovecot's IMAP side, read through ImapReader: its greeting and
// capabilities over implicit TLS and over STARTTLS, a login, EXAMINE, and
// UID FETCH of messages whose bodies come out of the reader's literals as
// the stored file with LF line ends. Commands are written by hand here;
// this is the fixture and the reader against a real server.
#include <mailservice/imap/ImapReader.h>
#include <mailservice/tls/TlsStream.h>
#include <tests/support/DovecotServer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Applies to one read or write at a time, so a response that arrives in many pieces may take
// longer altogether.
constexpr int kTimeoutMs = 10000;

// One response as words (see ImapReaderTest): "*", "T:tag", "A:..",
// "N:..", "Q:..", "(", ")", "C:..", "X:..", "L<n>:<data>", "$".
using Response = std::string;

// Turns the reader's items into one string per response, so tests can compare whole responses as
// text. Bytes that arrive beyond the end of a response stay in reader_ for the next call, so a
// stream needs a single Conversation for its whole life. The stream is held by reference and must
// outlive it.
class Conversation {
public:
    explicit Conversation(TlsStream& stream) : stream_(stream) { }

    // The next whole response; "" and a failure when none comes.
    Response Next()
    {
        Response out;
        for (;;) {
            ImapReader::Item item = reader_.Next();
            // Puts a space between words but none in front of the first, giving for example "* N:2
            // A:EXISTS $".
            auto word = [&](std::string_view prefix, std::string_view text = {}) {
                if (!out.empty())
                    out += ' ';
                out += prefix;
                out += text;
            };
            using Kind = ImapReader::Kind;
            switch (item.kind) {
            case Kind::kNeedMore: {
                char* space = reader_.WriteSpace();
                Result<size_t> n = stream_.Read(space, reader_.WriteSpaceSize(), kTimeoutMs);
                // A successful read of 0 bytes means the peer closed the stream. Both cases return
                // "", which Run takes as the signal to stop.
                if (!n.ok() || n.value() == 0) {
                    ADD_FAILURE() << "read: " << (n.ok() ? "end of stream" : n.message()) << " after " << out;
                    return "";
                }
                reader_.Commit(n.value());
                break;
            }
            // A continuation is complete in one item, so it returns at once and has no closing
            // "$".
            case Kind::kContinue: return "+:" + std::string(item.text);
            case Kind::kUntagged: word("*"); break;
            case Kind::kTagged: word("T:", item.text); break;
            case Kind::kAtom: word("A:", item.text); break;
            case Kind::kNumber: word("N:", item.text); break;
            case Kind::kQuoted: word("Q:", item.text); break;
            case Kind::kListBegin: word("("); break;
            case Kind::kListEnd: word(")"); break;
            case Kind::kCode: word("C:", item.text); break;
            case Kind::kText: word("X:", item.text); break;
            // The number is the size the server announced, counted with CRLF line ends, so it can
            // be larger than the count of bytes appended after the colon.
            case Kind::kLiteral: word("L", std::to_string(item.number) + ":"); break;
            // Appended without a separator, because a literal may come in several pieces that have
            // to join up unchanged.
            case Kind::kLiteralData: out += item.text; break;
            case Kind::kLiteralEnd: break;
            case Kind::kEnd: word("$"); return out;
            case Kind::kError: ADD_FAILURE() << "reader: " << reader_.error() << " after " << out; return "";
            }
        }
    }

    // Sends `tag command` and returns every response up to the tagged one.
    std::vector<Response> Run(const std::string& tag, const std::string& command)
    {
        const std::string line = tag + " " + command + "\r\n";
        Result<void> written = stream_.WriteAll(line.data(), line.size(), kTimeoutMs);
        // A non-fatal check, since GoogleTest's ASSERT macros need a function returning void.
        // After a failed write the loop below still runs and reports what the read gives.
        EXPECT_TRUE(written.ok()) << written.message();
        std::vector<Response> responses;
        // The bound stops a server that keeps sending untagged responses from holding the test
        // forever.
        for (int i = 0; i < 1000; ++i) {
            responses.push_back(Next());
            // The response is stored before it is tested, so the result has at least one element
            // and callers may use back(). After a failure that last element is "". The space
            // behind the tag keeps "a1" from matching "a10".
            if (responses.back().empty() || responses.back().rfind("T:" + tag + " ", 0) == 0)
                return responses;
        }
        ADD_FAILURE() << "no tagged answer to " << command;
        return responses;
    }

    // Lets the STARTTLS test reset the reader between the plain and the encrypted part of a
    // connection.
    ImapReader& reader() { return reader_; }

private:
    TlsStream& stream_;
    ImapReader reader_;
};

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// Compares complete responses, closing "$" included; a response that merely starts with the text
// does not count.
bool Has(const std::vector<Response>& responses, const std::string& whole)
{
    for (const Response& r : responses)
        if (r == whole)
            return true;
    return false;
}

} // namespace

TEST(DovecotImap, ImplicitTlsLoginExamineAndFetch)
{
    DovecotServer::Options options;
    options.imap = true;
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    // The two messages cover what line end conversion could damage: a line starting with a dot, a
    // CR without LF, bytes above 0x7f and a blank last line.
    const std::string first = "Subject: one\r\n\r\nline 1\r\n.dot line\r\n";
    const std::string second = "Subject: two\r\n\r\ncaf\xc3\xa9\r\nbare\rcr\r\n\r\n";
    ASSERT_FALSE(dovecot.AddMessage("alice", first).empty());
    ASSERT_FALSE(dovecot.AddMessage("alice", second).empty());

    TlsStream stream;
    Result<void> connected = stream.Connect("127.0.0.1", dovecot.imaps_port(), 10);
    ASSERT_TRUE(connected.ok()) << connected.message();
    // The TLS name is "localhost" although the connection went to 127.0.0.1.
    Result<void> tls = stream.StartTls("localhost", false, dovecot.ca_file(), 10);
    ASSERT_TRUE(tls.ok()) << tls.message();
    Conversation imap(stream);
    const Response greeting = imap.Next();
    EXPECT_TRUE(StartsWith(greeting, "* A:OK C:CAPABILITY IMAP4rev1 ")) << greeting;
    // The session is already encrypted, so STARTTLS must not be offered.
    EXPECT_EQ(greeting.find("STARTTLS"), std::string::npos) << "offered over TLS: " << greeting;

    std::vector<Response> login = imap.Run("a1", "LOGIN alice alice-secret");
    ASSERT_FALSE(login.empty());
    EXPECT_TRUE(StartsWith(login.back(), "T:a1 A:OK C:CAPABILITY IMAP4rev1 ")) << login.back();
    // The spaces make this match a whole word. The last capability in the list is followed by a
    // space too, the one in front of the next word.
    EXPECT_NE(login.back().find(" UIDPLUS "), std::string::npos) << login.back();

    std::vector<Response> examine = imap.Run("a2", "EXAMINE INBOX");
    EXPECT_TRUE(Has(examine, "* N:2 A:EXISTS $")) << ::testing::PrintToString(examine);
    bool validity = false;
    // The value differs from one mailbox to another and the place among the untagged answers is
    // not fixed, so any response with this prefix will do.
    for (const Response& r : examine)
        validity = validity || StartsWith(r, "* A:OK C:UIDVALIDITY ");
    EXPECT_TRUE(validity) << ::testing::PrintToString(examine);
    EXPECT_TRUE(StartsWith(examine.back(), "T:a2 A:OK C:READ-ONLY X:")) << examine.back();

    // Literal bytes are the stored message with CRLF turned into LF; the
    // size is the server's, in CRLF octets.
    std::vector<Response> fetch = imap.Run("a3", "UID FETCH 1:* (RFC822.SIZE BODY.PEEK[])");
    // Two untagged FETCH responses and the tagged one. Fatal, because the lines below index into
    // the vector.
    ASSERT_EQ(fetch.size(), 3u) << ::testing::PrintToString(fetch);
    // The first message has 35 octets with four CRLF pairs, so the response says L35 while 31
    // bytes follow the colon.
    EXPECT_EQ(fetch[0], "* N:1 A:FETCH ( A:UID N:1 A:RFC822.SIZE N:" + std::to_string(first.size()) + " A:BODY[] L" +
                            std::to_string(first.size()) + ":Subject: one\n\nline 1\n.dot line\n ) $");
    // Here 34 octets with five CRLF pairs become 29 bytes. The CR inside "bare\rcr" has no LF
    // behind it and must survive.
    EXPECT_EQ(fetch[1], "* N:2 A:FETCH ( A:UID N:2 A:RFC822.SIZE N:" + std::to_string(second.size()) + " A:BODY[] L" +
                            std::to_string(second.size()) + ":Subject: two\n\ncaf\xc3\xa9\nbare\rcr\n\n ) $");
    EXPECT_TRUE(StartsWith(fetch.back(), "T:a3 A:OK X:")) << fetch.back();

    std::vector<Response> logout = imap.Run("a4", "LOGOUT");
    EXPECT_TRUE(Has(logout, "* A:BYE X:Logging out $")) << ::testing::PrintToString(logout);
    EXPECT_TRUE(StartsWith(logout.back(), "T:a4 A:OK X:")) << logout.back();
    // Fetching and logging out must leave both messages in the mailbox.
    EXPECT_EQ(dovecot.CountMessages("alice"), 2u);
}

TEST(DovecotImap, StartTlsUpgradesThePlainPort)
{
    DovecotServer::Options options;
    options.imap = true;
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();

    TlsStream stream;
    Result<void> connected = stream.Connect("127.0.0.1", dovecot.imap_port(), 10);
    ASSERT_TRUE(connected.ok()) << connected.message();
    // Made before TLS starts, unlike in the test above, because on this port the greeting comes in
    // the clear.
    Conversation imap(stream);
    const Response greeting = imap.Next();
    EXPECT_NE(greeting.find(" STARTTLS "), std::string::npos) << greeting;

    std::vector<Response> starttls = imap.Run("a1", "STARTTLS");
    ASSERT_FALSE(starttls.empty());
    EXPECT_TRUE(StartsWith(starttls.back(), "T:a1 A:OK X:")) << starttls.back();
    // Belongs between the tagged OK and the handshake: nothing the reader took in unencrypted may
    // count as part of the encrypted conversation.
    imap.reader().Reset();
    Result<void> tls = stream.StartTls("localhost", false, dovecot.ca_file(), 10);
    ASSERT_TRUE(tls.ok()) << tls.message();

    // No second greeting follows STARTTLS, so the next step is a command rather than Next().
    // Capabilities learned in the clear no longer count and are asked for again.
    std::vector<Response> caps = imap.Run("a2", "CAPABILITY");
    ASSERT_EQ(caps.size(), 2u) << ::testing::PrintToString(caps);
    // In an untagged CAPABILITY response each name is an atom of its own, with "A:" in front; in
    // the greeting the whole list is a single "C:" text.
    EXPECT_TRUE(StartsWith(caps[0], "* A:CAPABILITY A:IMAP4rev1 ")) << caps[0];
    EXPECT_NE(caps[0].find(" A:AUTH=PLAIN"), std::string::npos) << caps[0];
    EXPECT_EQ(caps[0].find("STARTTLS"), std::string::npos) << caps[0];

    // The plain listener on the other address offers no TLS at all.
    TlsStream plain;
    Result<void> plain_connected = plain.Connect(DovecotServer::plain_address(), dovecot.imap_plain_port(), 10);
    ASSERT_TRUE(plain_connected.ok()) << plain_connected.message();
    // A new connection needs its own Conversation, as the reader inside the first one holds the
    // state of the other stream.
    Conversation bare(plain);
    const Response hello = bare.Next();
    EXPECT_TRUE(StartsWith(hello, "* A:OK C:CAPABILITY IMAP4rev1 ")) << hello;
    EXPECT_EQ(hello.find("STARTTLS"), std::string::npos) << hello;
}
