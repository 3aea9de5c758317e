// The outbox's pieces without a server: address parsing, the envelope
// block, the smtp setting, and the message as it goes on the wire.
#include <AddressList.h>
#include <Envelope.h>
#include <MessageHeaders.h>
#include <Outbox.h>
#include <SmtpUrl.h>
#include <TempDir.h>
#include <WireMessage.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

TEST(AddressList, FindsTheAddrSpecsOfAHeaderValue)
{
    struct Case {
        std::string value;
        Strings expected;
    } cases[] = {
        {"bob@example.org", {"bob@example.org"}},
        {"Bob <bob@example.org>", {"bob@example.org"}},
        {"\"Doe, John\" <john@example.org>, bob@example.org (Bob, the builder)",
         {"john@example.org", "bob@example.org"}},
        {"team: carol@example.org, Dave <dave@example.org>;, erin@example.org",
         {"carol@example.org", "dave@example.org", "erin@example.org"}},
        {"undisclosed-recipients:;", {}},
        {"(comment (nested)) x@example.org", {"x@example.org"}},
        {"<@relay.example:route@example.org>", {"route@example.org"}},
        {"\"odd local\"@example.org", {"\"odd local\"@example.org"}},
        {"Bob <bob@example.org>,   , ,", {"bob@example.org"}},
        {"John Doe john@example.org", {"John Doe john@example.org"}},   // not valid, see below
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddressList::Parse(c.value), c.expected) << c.value;
}

TEST(Envelope, ValidAddressRefusesWhatCouldChangeAnSmtpCommand)
{
    struct Case {
        std::string address;
        bool valid;
    } cases[] = {
        {"bob@example.org", true},
        {"\"odd local\"@example.org", true},
        {"bob@example.org\r\nRCPT TO:<x@y>", false},
        {"bob@example.org\n", false},
        {"bob@exa\tmple.org", false},
        {std::string("bob@exa\0mple.org", 16), false},
        {"bob@example.org\x7f", false},
        {"bob@example.org> SIZE=1", false},
        {"<bob@example.org>", false},
        {"John Doe john@example.org", false},
        {"bob", false},
        {"@example.org", false},
        {"bob@", false},
        {"", false},
        {std::string(250, 'a') + "@b.cd", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Envelope::ValidAddress(c.address), c.valid) << c.address;
}

TEST(Envelope, BlockReadsBackExactlyAndFindsTheMessage)
{
    Envelope e;
    e.from = "alice@example.org";
    e.AddRecipient("bob@example.org");
    e.AddRecipient("\"odd local\"@example.org");
    e.AddRecipient("bob@example.org");
    std::string message = "X-Vexamund-Envelope: 1\nSubject: looks like ours\n\nbody\n";
    std::string file = e.Serialize() + message;

    Envelope back;
    size_t offset = 0;
    ASSERT_EQ(Envelope::Parse(file, back, offset), 0);
    EXPECT_EQ(back.from, "alice@example.org");
    EXPECT_EQ(back.recipients, (Strings{"bob@example.org", "\"odd local\"@example.org"}));
    EXPECT_EQ(file.substr(offset), message);
}

TEST(Envelope, DamagedBlocksAreRefused)
{
    struct Case {
        std::string data;
        int expected;
    } cases[] = {
        {"Subject: no envelope\n\nbody\n", EBADMSG},
        {"X-Vexamund-Envelope: 1\nX-Vexamund-Envelope: end\nbody", EBADMSG},   // no recipient
        {"X-Vexamund-Envelope: 1\nX-Vexamund-Envelope-To: a@b\rRCPT TO:<c@d>\nX-Vexamund-Envelope: end\n", EBADMSG},
        {"X-Vexamund-Envelope: 1\nX-Other: 1\nX-Vexamund-Envelope: end\n", EBADMSG},
        {"X-Vexamund-Envelope: 1\nX-Vexamund-Envelope-To: a@b\n", ENODATA},   // cut short
    };
    for (const Case& c : cases) {
        Envelope e;
        size_t offset = 0;
        EXPECT_EQ(Envelope::Parse(c.data, e, offset), c.expected) << c.data;
    }
}

TEST(SmtpUrl, AcceptsOnlyAHostAndAPort)
{
    struct Case {
        std::string setting;
        bool ok;
        bool tls;
        std::string host;
        int port;
        bool loopback;
    } cases[] = {
        {"smtps://mail.example.org", true, true, "mail.example.org", 465, false},
        {"smtp://mail.example.org", true, false, "mail.example.org", 587, false},
        {"smtp://127.0.0.1:2525/", true, false, "127.0.0.1", 2525, true},
        {"smtp://127.8.9.10:25", true, false, "127.8.9.10", 25, true},
        {"smtp://localhost:25", true, false, "localhost", 25, true},
        {"smtps://[::1]:4650", true, true, "::1", 4650, true},
        {"smtp://128.0.0.1", true, false, "128.0.0.1", 587, false},
        {"smtp://localhost.example.org", true, false, "localhost.example.org", 587, false},
        {"http://mail.example.org", false, false, "", 0, false},
        {"smtp://user:pw@mail.example.org", false, false, "", 0, false},
        {"smtp://mail.example.org/evil", false, false, "", 0, false},
        {"smtp://mail.example.org:0", false, false, "", 0, false},
        {"smtp://mail.example.org:70000", false, false, "", 0, false},
        {"smtp://mail.example.org:", false, false, "", 0, false},
        {"smtp://", false, false, "", 0, false},
        {"smtps://[::1", false, false, "", 0, false},
        {"mail.example.org", false, false, "", 0, false},
    };
    for (const Case& c : cases) {
        SmtpUrl url;
        ASSERT_EQ(url.Parse(c.setting), c.ok) << c.setting;
        if (!c.ok)
            continue;
        EXPECT_EQ(url.implicit_tls, c.tls) << c.setting;
        EXPECT_EQ(url.host, c.host) << c.setting;
        EXPECT_EQ(url.port, c.port) << c.setting;
        EXPECT_EQ(url.loopback, c.loopback) << c.setting;
    }
    SmtpUrl v6;
    ASSERT_TRUE(v6.Parse("smtps://[::1]:4650"));
    EXPECT_EQ(v6.CurlUrl("me.example"), "smtps://[::1]:4650/me.example");
}

// Everything WireMessage makes of `input`, read through a small buffer so
// every line crosses reads.
std::string OnTheWire(const TempDir& dir, const std::string& input)
{
    std::string path = dir.Write("message", input);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    WireMessage wire(fd);
    std::string out;
    char buffer[7];
    ssize_t n;
    while ((n = wire.Read(buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    close(fd);
    return out;
}

TEST(WireMessage, DropsBccAndSendsCrlf)
{
    std::string longName = "X-" + std::string(100, 'L') + ": kept";
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"To: a@b.c\nBcc: x@y.z\nSubject: s\n\nbody\n", "To: a@b.c\r\nSubject: s\r\n\r\nbody\r\n"},
        {"Bcc: x@y.z,\n  w@y.z,\n\tv@y.z\nSubject: s\n\nb", "Subject: s\r\n\r\nb"},
        {"BCC : x@y.z\nbcc:w@y.z\nTo: a@b.c\n\n", "To: a@b.c\r\n\r\n"},
        {"Subject: s\n\nBcc: stays in the body\n", "Subject: s\r\n\r\nBcc: stays in the body\r\n"},
        {"Bccx: 1\nX-Bcc: 2\n\n", "Bccx: 1\r\nX-Bcc: 2\r\n\r\n"},
        {"A: 1\r\nBcc: x@y.z\r\n \r\n\r\nx\r\n.\r\n", "A: 1\r\n\r\nx\r\n.\r\n"},
        {longName + "\nBcc: " + std::string(200, 'q') + "\n\nz", longName + "\r\n\r\nz"},
        {"To: a@b.c\nBcc: x@y.z", "To: a@b.c\r\n"},
        {"\nBcc: body only\n", "\r\nBcc: body only\r\n"},
    };
    TempDir dir;
    for (const Case& c : cases)
        EXPECT_EQ(OnTheWire(dir, c.input), c.expected) << c.input;
}

TEST(Outbox, AddWritesOneCompleteFileAndMoveKeepsIt)
{
    TempDir dir;
    Outbox outbox(dir.File("a/outbox"));
    Outbox sent(dir.File("a/sent"));
    bool inputError = true;
    Outbox::AddResult r = outbox.Add("content\n", -1, inputError);
    ASSERT_EQ(r.error, 0);
    EXPECT_FALSE(inputError);
    Strings names;
    ASSERT_EQ(outbox.List(names), 0);
    ASSERT_EQ(names, Strings{r.name});
    EXPECT_EQ(TempDir::Read(outbox.PathOf(r.name)), "content\n");

    ASSERT_EQ(sent.Prepare(), 0);
    ASSERT_EQ(outbox.MoveTo(r.name, sent), 0);
    ASSERT_EQ(outbox.List(names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(TempDir::Read(sent.PathOf(r.name)), "content\n");
}

}  // namespace
