// OutboxSender against a real SMTP server (aiosmtpd) on 127.0.0.1.
#include <mailservice/outbox/Envelope.h>
#include <mailservice/outbox/Outbox.h>
#include <mailservice/smtp/OutboxSender.h>
#include <mailservice/smtp/SmtpTransfer.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <filesystem>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

constexpr int32_t kLoginRefused = static_cast<int32_t>(0x80008002);
constexpr int32_t kHostNotFound = static_cast<int32_t>(0x80008003);
constexpr int32_t kGeneralError = static_cast<int32_t>(0x80008004);

const std::string kUser = "alice";
const std::string kPassword = "s3cret-pw";

// Alice's account: its password a secret, so each use makes its own.
SmtpAccount Alice()
{
    return {kUser, SecretString(kPassword), ""};
}

// A note from Alice: "Subject: note <n>", the body "line one of <n>".
std::string Message(int n, const std::string& extraHeaders = "")
{
    return "From: Alice <alice@example.org>\nTo: Bob <bob@example.org>\n" + extraHeaders + "Subject: note " +
           std::to_string(n) + "\n\nline one of " + std::to_string(n) + "\n";
}

class OutboxSenderTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        caDir = new TempDir("vx-smtp-ca-");
        ca = new TestCa(caDir->path());
        leaf = new TestCa::Pair(ca->Issue("server", "localhost"));
        untrusted = new TestCa::Pair(ca->SelfSigned("untrusted", "localhost"));
    }
    static void TearDownTestSuite()
    {
        delete untrusted;
        delete leaf;
        delete ca;
        delete caDir;
    }

    SmtpServer::Options Server(const std::string& mode = "starttls") const
    {
        SmtpServer::Options o;
        o.mode = mode;
        o.cert = leaf->cert;
        o.key = leaf->key;
        o.user = kUser;
        o.password = kPassword;
        return o;
    }

    SendOptions Options(const std::string& url) const
    {
        SendOptions o;
        o.outbox = dir.File("outbox");
        o.sent = dir.File("sent");
        o.state_dir = dir.File("state");
        o.smtp = url;
        o.ca_file = ca->ca_file();
        return o;
    }

    // Queues `message` for `recipients`; returns its file name.
    std::string Queue(const Strings& recipients, const std::string& message, const std::string& from = "") const
    {
        Envelope e;
        e.from = from;
        for (const std::string& r : recipients)
            e.AddRecipient(r);
        bool inputError = false;
        Outbox::AddResult r = Outbox(dir.File("outbox")).Add(e.Serialize() + message, -1, inputError);
        EXPECT_EQ(r.error, 0);
        return r.name;
    }

    // Queues Message(1), Message(2), ... each for its one recipient, in
    // this order; returns their file names.
    Strings QueueNotes(const Strings& recipients) const
    {
        Strings names;
        for (const std::string& r : recipients)
            names.push_back(Queue({r}, Message(static_cast<int>(names.size()) + 1)));
        return names;
    }

    // Removes whatever is still queued, so that the next case of a table
    // starts from an empty outbox whatever this one left.
    void EmptyOutbox() const
    {
        for (const std::string& name : Listed("outbox"))
            std::filesystem::remove(dir.File("outbox/new/" + name));
    }

    // One run of the sender over the outbox.
    SendReport Send(SendOptions options, const SmtpAccount& account = Alice()) const
    {
        return OutboxSender(std::move(options)).SendAll(account);
    }
    // The same; *log receives what the sender logged (its standard error).
    SendReport Send(SendOptions options, std::string* log, const SmtpAccount& account = Alice()) const
    {
        testing::internal::CaptureStderr();
        SendReport report = Send(std::move(options), account);
        *log = testing::internal::GetCapturedStderr();
        return report;
    }

    Strings Listed(const std::string& folder) const
    {
        Strings names;
        EXPECT_EQ(Outbox(dir.File(folder)).List(names), 0);
        return names;
    }

    static TempDir* caDir;
    static TestCa* ca;
    static TestCa::Pair* leaf;
    static TestCa::Pair* untrusted;
    TempDir dir {"vx-smtp-"};
};

TempDir* OutboxSenderTest::caDir;
TestCa* OutboxSenderTest::ca;
TestCa::Pair* OutboxSenderTest::leaf;
TestCa::Pair* OutboxSenderTest::untrusted;

// What one send gave is SmtpTransfer's own type, not a second Result beside
// the service's Result<T> (Result.h).
template<typename T> constexpr bool kHasNestedResult = requires
{
    typename T::Result;
};
static_assert(!kHasNestedResult<SmtpTransfer>, "SmtpTransfer::Result would shadow ::Result");

// An SmtpAccount is its password's one owner: it cannot be copied, and once
// it goes its password's bytes are gone from where it was (a password short
// enough to sit inside the object). Made in storage of the test's own, which
// outlives it.
TEST(SmtpAccountTest, ThePasswordHasOneOwnerAndIsWipedWhenTheAccountGoes)
{
    static_assert(!std::is_copy_constructible_v<SmtpAccount>);
    static_assert(!std::is_copy_assignable_v<SmtpAccount>);
    const std::string password = "pw-7Kq2";
    alignas(SmtpAccount) unsigned char storage[sizeof(SmtpAccount)];
    SmtpAccount* account = new (storage) SmtpAccount {"alice", SecretString(password), "a@example.org"};
    ASSERT_EQ(account->password.View(), password);
    const std::string_view before(reinterpret_cast<const char*>(storage), sizeof storage);
    ASSERT_NE(before.find(password), std::string_view::npos) << "the password is kept inside the object";
    account->~SmtpAccount();
    const std::string_view after(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(after.find(password), std::string_view::npos) << "the password stayed behind the account";
}

TEST_F(OutboxSenderTest, ThreeMessagesArriveWithTheirEnvelopeWithoutBccAndMoveToSent)
{
    SmtpServer server(dir.path(), Server());
    Strings queued = {
        Queue({"bob@example.org"}, Message(1)),
        Queue({"bob@example.org", "carol@example.org"}, Message(2, "Cc: carol@example.org\n")),
        Queue({"bob@example.org", "eve@example.org", "mallory@example.org"},
              Message(3, "Bcc: eve@example.org,\n  mallory@example.org\n")),
    };

    SendReport report = Send(Options(server.Url()));
    EXPECT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.sent, 3);
    EXPECT_EQ(report.kept, 0);

    std::vector<SmtpServer::Received> got = server.Messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].rcpts, Strings {"bob@example.org"});
    EXPECT_EQ(got[1].rcpts, (Strings {"bob@example.org", "carol@example.org"}));
    EXPECT_EQ(got[2].rcpts, (Strings {"bob@example.org", "eve@example.org", "mallory@example.org"}));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].from, "alice@example.org");
        EXPECT_NE(got[i].data.find("Subject: note " + std::to_string(i + 1) + "\r\n"), std::string::npos);
        EXPECT_NE(got[i].data.find("\r\n\r\nline one of " + std::to_string(i + 1) + "\r\n"), std::string::npos);
    }
    EXPECT_NE(got[1].data.find("Cc: carol@example.org\r\n"), std::string::npos);
    EXPECT_EQ(got[2].data.find("Bcc"), std::string::npos);
    EXPECT_EQ(got[2].data.find("mallory"), std::string::npos);

    EXPECT_TRUE(Listed("outbox").empty());
    EXPECT_EQ(Listed("sent"), queued);
    // The sent copy is the queued file, untouched.
    EXPECT_NE(TempDir::Read(dir.File("sent/new/" + queued[2])).find("Bcc: eve@example.org"), std::string::npos);
}

TEST_F(OutboxSenderTest, EnvelopeSenderIsReplyToThenFromThenDashF)
{
    SmtpServer server(dir.path(), Server());
    struct Case {
        std::string reply_to, headers, dash_f, expected;
    } cases[] = {
        {"Alice Work <alice@work.example>", "From: alice@example.org\n", "f@example.org", "alice@work.example"},
        {"", "From: \"Alice A.\" <alice@example.org> (home)\n", "f@example.org", "alice@example.org"},
        {"", "Subject: no from\n", "f@example.org", "f@example.org"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        Queue({"bob@example.org"}, c.headers + "\nbody\n", c.dash_f);
        SmtpAccount account = Alice();
        account.reply_to = c.reply_to;
        SendReport report = Send(Options(server.Url()), account);
        ASSERT_EQ(report.status, 0) << report.detail;
        std::vector<SmtpServer::Received> got = server.Messages();
        ASSERT_EQ(got.size(), ++n);
        EXPECT_EQ(got.back().from, c.expected) << c.headers;
    }

    // No sender at all: kept, not sent with an empty path.
    std::string name = Queue({"bob@example.org"}, "Subject: nobody\n\nbody\n");
    SendReport report = Send(Options(server.Url()));
    EXPECT_EQ(report.status, kGeneralError);
    EXPECT_EQ(report.kept, 1);
    EXPECT_EQ(server.Messages().size(), n);
    EXPECT_EQ(Listed("outbox"), Strings {name});
}

TEST_F(OutboxSenderTest, ARefusedRecipientMovesThatMessageToFailedAndTheOthersGo)
{
    SmtpServer::Options o = Server();
    o.refuse = {"nobody@example.org"};
    SmtpServer server(dir.path(), o);
    std::string first = Queue({"bob@example.org"}, Message(1));
    std::string refused = Queue({"bob@example.org", "nobody@example.org", "carol@example.org"}, Message(2));
    std::string last = Queue({"carol@example.org"}, Message(3));

    SendReport report = Send(Options(server.Url()));
    EXPECT_EQ(report.status, kGeneralError);
    EXPECT_EQ(report.sent, 2);
    EXPECT_EQ(report.kept, 0);
    EXPECT_EQ(report.failed, 1);
    EXPECT_NE(report.detail.find("550 5.1.1 Recipient refused"), std::string::npos) << report.detail;
    EXPECT_EQ(report.detail.find(kPassword), std::string::npos);

    std::vector<SmtpServer::Received> got = server.Messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].data.find("Subject: note 1"), std::string::npos);
    EXPECT_NE(got[1].data.find("Subject: note 3"), std::string::npos);
    EXPECT_TRUE(Listed("outbox").empty());
    EXPECT_EQ(Listed("sent"), (Strings {first, last}));
    EXPECT_EQ(Listed("failed"), Strings {refused});
}

// Reads failed/new/`name`: its envelope must still parse, and the message
// must start with the server's reply.
void ExpectFailedWithReply(const TempDir& dir, const std::string& name, const std::string& reply)
{
    std::string text = TempDir::Read(dir.File("failed/new/" + name));
    Envelope e;
    size_t offset = 0;
    ASSERT_EQ(Envelope::Parse(text, e, offset), 0) << text.substr(0, 400);
    EXPECT_EQ(text.substr(offset, 20 + reply.size() + 1), "X-Vexamund-Refused: " + reply + "\n") << text.substr(0, 400);
    EXPECT_NE(text.find("Subject: note", offset), std::string::npos);
}

TEST_F(OutboxSenderTest, APermanentRefusalGoesToFailedWithTheReplyAndATemporaryOneStaysQueued)
{
    SmtpServer::Options o = Server();
    o.end_replies = {"1=552", "2=451", "4=550"};
    SmtpServer server(dir.path(), o);
    Strings queued = QueueNotes({"bob@example.org", "bob@example.org", "bob@example.org", "bob@example.org"});

    std::string log;
    SendReport report = Send(Options(server.Url()), &log);
    EXPECT_EQ(report.status, kGeneralError) << report.detail;
    EXPECT_EQ(report.sent, 1);
    EXPECT_EQ(report.kept, 1);
    EXPECT_EQ(report.failed, 2);
    EXPECT_EQ(Listed("outbox"), Strings {queued[1]});
    EXPECT_EQ(Listed("sent"), Strings {queued[2]});
    EXPECT_EQ(Listed("failed"), (Strings {queued[0], queued[3]}));
    ASSERT_NO_FATAL_FAILURE(
        ExpectFailedWithReply(dir, queued[0], "552 5.0.0 refused at the end of the data (scripted)"));
    ASSERT_NO_FATAL_FAILURE(
        ExpectFailedWithReply(dir, queued[3], "550 5.0.0 refused at the end of the data (scripted)"));
    EXPECT_NE(log.find(queued[0] + ": refused for good, moved to " + dir.File("failed") +
                       " (1 recipient): 552 5.0.0 refused at the end of the data (scripted)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(queued[1] + ": kept (1 recipient)"), std::string::npos) << log;
    EXPECT_NE(log.find("451 4.0.0 refused"), std::string::npos) << log;
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_NE(server.Messages()[0].data.find("Subject: note 3"), std::string::npos);

    // The next run tries only the one refused for now.
    SendReport again = Send(Options(server.Url()));
    EXPECT_EQ(again.status, 0) << again.detail;
    EXPECT_EQ(again.sent, 1);
    EXPECT_TRUE(Listed("outbox").empty());
    EXPECT_EQ(Listed("failed").size(), 2u);
    ASSERT_EQ(server.Messages().size(), 2u);
    EXPECT_NE(server.Messages()[1].data.find("Subject: note 2"), std::string::npos);

    // Moved back from failed/ as docs/sending.md says: the service's note on
    // the refusal is not sent; the copy in sent keeps it.
    std::filesystem::rename(dir.File("failed/new/" + queued[0]), dir.File("outbox/new/" + queued[0]));
    SendReport resent = Send(Options(server.Url()));
    EXPECT_EQ(resent.status, 0) << resent.detail;
    EXPECT_EQ(resent.sent, 1);
    ASSERT_EQ(server.Messages().size(), 3u);
    const std::string data = server.Messages()[2].data; // a copy: Messages() returns a new list
    EXPECT_NE(data.find("Subject: note 1"), std::string::npos) << data;
    EXPECT_EQ(data.find("X-Vexamund-Refused"), std::string::npos) << data;
    EXPECT_EQ(data.find("552 5.0.0"), std::string::npos) << data;
    EXPECT_NE(TempDir::Read(dir.File("sent/new/" + queued[0])).find("X-Vexamund-Refused: 552 5.0.0"),
              std::string::npos);
}

// The server accepts message 1 but its 250 comes after the sender gave up
// waiting: that connection must not carry message 2, or its MAIL would
// read the late 250 and every reply after it would be one step behind.
TEST_F(OutboxSenderTest, AReplyThatComesTooLateIsATimeoutAndTheRestGoOnAFreshConnection)
{
    SmtpServer::Options o = Server();
    o.end_replies = {"1=late:3"};
    SmtpServer server(dir.path(), o);
    Strings queued = QueueNotes({"bob@example.org", "carol@example.org", "dave@example.org"});
    SendOptions options = Options(server.Url());
    options.io_timeout_s = 1;

    std::string log;
    SendReport report = Send(std::move(options), &log);
    EXPECT_EQ(report.status, kGeneralError) << report.detail;
    EXPECT_NE(report.detail.find("timed out waiting for the server"), std::string::npos) << report.detail;
    EXPECT_EQ(report.detail.find("cannot reach"), std::string::npos) << report.detail;
    EXPECT_NE(log.find(queued[0] + ": kept (1 recipient): timed out waiting for the server"), std::string::npos) << log;
    EXPECT_NE(log.find("may arrive twice"), std::string::npos) << log;
    EXPECT_EQ(report.sent, 2);
    EXPECT_EQ(report.kept, 1);
    EXPECT_EQ(Listed("outbox"), Strings {queued[0]});
    EXPECT_EQ(Listed("sent"), (Strings {queued[1], queued[2]}));
    std::vector<SmtpServer::Received> got = server.Messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].rcpts, Strings {"carol@example.org"});
    EXPECT_NE(got[1].data.find("Subject: note 2"), std::string::npos);
    EXPECT_EQ(got[2].rcpts, Strings {"dave@example.org"});
    EXPECT_NE(got[2].data.find("Subject: note 3"), std::string::npos);
}

// A server that stops answering on a connection that served a message
// cleanly before: a timeout (not "cannot reach"), and the rest of the queue
// is still tried, on a new connection.
TEST_F(OutboxSenderTest, ATimeoutOnAReusedConnectionIsATimeoutAndTheRestAreTried)
{
    SmtpServer::Options o = Server();
    o.late_mail = {"2=3"};
    SmtpServer server(dir.path(), o);
    Strings queued = QueueNotes({"bob@example.org", "carol@example.org", "dave@example.org"});
    SendOptions options = Options(server.Url());
    options.io_timeout_s = 1;

    SendReport report = Send(std::move(options));
    EXPECT_EQ(report.status, kGeneralError) << report.detail;
    EXPECT_NE(report.detail.find(queued[1] + ": timed out waiting for the server"), std::string::npos) << report.detail;
    EXPECT_EQ(report.sent, 2);
    EXPECT_EQ(report.kept, 1);
    EXPECT_EQ(Listed("outbox"), Strings {queued[1]});
    EXPECT_EQ(Listed("sent"), (Strings {queued[0], queued[2]}));
    std::vector<SmtpServer::Received> got = server.Messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].rcpts, Strings {"dave@example.org"});
    EXPECT_NE(got[1].data.find("Subject: note 3"), std::string::npos);
}

// Two timeouts in a row: the server is taken to be stalled, and the rest
// of the queue waits for the next run instead of a timeout each.
TEST_F(OutboxSenderTest, TwoTimeoutsInARowLeaveTheRestForTheNextRun)
{
    SmtpServer::Options o = Server();
    o.late_mail = {"2=2", "3=2"};
    SmtpServer server(dir.path(), o);
    Strings queued = QueueNotes({"bob@example.org", "bob@example.org", "bob@example.org", "bob@example.org"});
    SendOptions options = Options(server.Url());
    options.io_timeout_s = 1;

    std::string log;
    SendReport report = Send(std::move(options), &log);
    EXPECT_EQ(report.status, kGeneralError) << report.detail;
    EXPECT_EQ(report.sent, 1);
    EXPECT_EQ(report.kept, 3);
    EXPECT_NE(log.find(queued[3] + ": kept (1 recipient): 127.0.0.1 timed out twice in a row"), std::string::npos)
        << log;
    EXPECT_EQ(Listed("outbox"), (Strings {queued[1], queued[2], queued[3]}));
    EXPECT_EQ(server.Messages().size(), 1u);
}

// A 250 to the final "." that libcurl cannot read (a 1 MB line): the server
// has the message, the sender cannot know it. Like a reply lost after the
// whole data, the message stays queued and the log says it may arrive
// twice; the connection is not used again.
TEST_F(OutboxSenderTest, AnUnreadableReplyToTheEndOfTheDataKeepsTheMessageAndDropsTheConnection)
{
    SmtpServer::Options o = Server();
    o.end_replies = {"1=huge"};
    SmtpServer server(dir.path(), o);
    Strings queued = QueueNotes({"bob@example.org", "carol@example.org"});

    std::string log;
    SendReport report = Send(Options(server.Url()), &log);
    EXPECT_EQ(report.status, kGeneralError) << report.detail;
    EXPECT_NE(log.find(queued[0] + ": kept (1 recipient): "), std::string::npos) << log;
    EXPECT_NE(log.find("the whole message had gone out, so the server may have it and it may arrive twice"),
              std::string::npos)
        << log;
    EXPECT_LT(log.size(), 4096u) << "the reply must not reach the log whole";
    EXPECT_EQ(report.sent, 1);
    EXPECT_EQ(Listed("outbox"), Strings {queued[0]});
    EXPECT_EQ(Listed("sent"), Strings {queued[1]});
    std::vector<SmtpServer::Received> got = server.Messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].rcpts, Strings {"carol@example.org"});
}

// 8-bit mail as a mail program queues it: its bytes arrive as they are.
// libcurl writes MAIL itself and cannot add BODY=8BITMIME, so none is
// declared (see SmtpTransfer.h); this pins that, with the text that says so.
TEST_F(OutboxSenderTest, EightBitMailArrivesByteForByteWithoutABodyDeclaration)
{
    SmtpServer server(dir.path(), Server());
    const std::string body = "Caf\xc3\xa9 na\xc3\xafve \xe2\x82\xac 100\n\xff\xfe raw bytes\n";
    Queue({"bob@example.org"}, "From: alice@example.org\nSubject: =?UTF-8?Q?caf=C3=A9?=\n"
                               "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" +
                                   body);
    SendReport report = Send(Options(server.Url()));
    ASSERT_EQ(report.status, 0) << report.detail;
    std::vector<SmtpServer::Received> got = server.Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].data.find("\r\n\r\nCaf\xc3\xa9 na\xc3\xafve \xe2\x82\xac 100\r\n\xff\xfe raw bytes\r\n"),
              std::string::npos);
    for (const std::string& option : got[0].mail_options)
        EXPECT_FALSE(option.starts_with("BODY=")) << option;
}

TEST_F(OutboxSenderTest, EveryWayOfConnectingThatWorks)
{
    struct Case {
        const char* what;
        std::string mode;
        SmtpLogin login;
        bool allow_plaintext;
    } cases[] = {
        {"STARTTLS with the account's login", "starttls", SmtpLogin::kAccount, false},
        {"implicit TLS", "tls", SmtpLogin::kAccount, false},
        {"plain text, allowed, to loopback", "plain", SmtpLogin::kAccount, true},
        {"credentials from the settings", "starttls", SmtpLogin::kSettings, false},
    };
    for (const Case& c : cases) {
        TempDir caseDir("vx-smtp-case-");
        SmtpServer::Options so = Server(c.mode);
        if (c.login == SmtpLogin::kSettings) {
            so.user = "relay-user";
            so.password = "relay-pw";
        }
        SmtpServer server(caseDir.path(), so);
        std::string name = Queue({"bob@example.org"}, Message(1));
        SendOptions options = Options(server.Url());
        options.login = c.login;
        options.smtp_user = "relay-user";
        options.smtp_password.CopyFrom("relay-pw");
        options.allow_plaintext = c.allow_plaintext;
        SendReport report = Send(std::move(options));
        EXPECT_EQ(report.status, 0) << c.what << ": " << report.detail;
        EXPECT_EQ(server.Messages().size(), 1u) << c.what;
        EXPECT_TRUE(Listed("outbox").empty()) << c.what;
        EmptyOutbox();
    }
}

// The account's login mechanism goes to SMTP too: PLAIN by name, and the
// OAuth2 token of an XOAUTH2 or OAUTHBEARER account as a bearer token. The
// server records which mechanism each login used.
TEST_F(OutboxSenderTest, TheAccountsMechanismIsUsedForTheSmtpLogin)
{
    const std::string token = "ya29." + std::string(1100, 't');
    struct Case {
        const char* what;
        std::string auth;
        std::string secret;
        int32_t status;
        std::string login; // what the server saw
    } cases[] = {
        {"XOAUTH2 with the token", "xoauth2", token, 0, "XOAUTH2 ok"},
        {"OAUTHBEARER with the token", "oauthbearer", token, 0, "OAUTHBEARER ok"},
        {"XOAUTH2 with a stale token", "xoauth2", token + "-old", kLoginRefused, "XOAUTH2 refused"},
        {"PLAIN named", "plain", kPassword, 0, "PLAIN ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir caseDir("vx-smtp-mech-");
        SmtpServer::Options so = Server();
        so.token = token;
        SmtpServer server(caseDir.path(), so);
        Queue({"bob@example.org"}, Message(1));
        SendOptions options = Options(server.Url());
        options.auth = c.auth;
        SendReport report = Send(std::move(options), {kUser, SecretString(c.secret), ""});
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_EQ(server.Logins(), Strings {c.login});
        EXPECT_EQ(report.detail.find(token), std::string::npos);
        EXPECT_EQ(server.Messages().size(), c.status == 0 ? 1u : 0u);
        EmptyOutbox();
    }
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(OutboxSenderTest, FailuresKeepEveryMessageAndSayWhy)
{
    RefusingPort down;
    struct Case {
        const char* what;
        std::string mode; // "" = no server
        std::string smtp; // "" = the server's URL
        std::string password = kPassword;
        SmtpLogin login = SmtpLogin::kAccount;
        bool allow_plaintext = false;
        bool untrusted_cert = false;
        int32_t expected;
    } cases[] = {
        {"wrong password", "starttls", "", "wrong", SmtpLogin::kAccount, false, false, kLoginRefused},
        {"server down", "", "smtp://127.0.0.1:" + std::to_string(down.port()), kPassword, SmtpLogin::kAccount, false,
         false, kHostNotFound},
        // A missing setting is not a host that was not found.
        {"no smtp setting", "", "none", kPassword, SmtpLogin::kAccount, false, false, kGeneralError},
        {"smtp setting not a server", "", "http://127.0.0.1:1/", kPassword, SmtpLogin::kAccount, false, false,
         kGeneralError},
        {"STARTTLS not offered", "plain", "", kPassword, SmtpLogin::kAccount, false, false, kGeneralError},
        {"certificate from nobody we trust", "tls", "", kPassword, SmtpLogin::kAccount, false, true, kGeneralError},
        {"no login but the server wants one", "starttls", "", kPassword, SmtpLogin::kNone, false, false, kGeneralError},
    };
    for (const Case& c : cases) {
        TempDir caseDir("vx-smtp-case-");
        std::unique_ptr<SmtpServer> server;
        if (!c.mode.empty()) {
            SmtpServer::Options so = Server(c.mode);
            if (c.untrusted_cert) {
                so.cert = untrusted->cert;
                so.key = untrusted->key;
            }
            server = std::make_unique<SmtpServer>(caseDir.path(), so);
        }
        Strings queued = QueueNotes({"bob@example.org", "carol@example.org"});
        SendOptions options = Options(c.smtp == "none" ? "" : c.smtp.empty() ? server->Url() : c.smtp);
        options.login = c.login;
        options.allow_plaintext = c.allow_plaintext;
        SmtpAccount account = Alice();
        account.password.CopyFrom(c.password);

        std::string log;
        SendReport report = Send(std::move(options), &log, account);
        EXPECT_EQ(report.status, c.expected) << c.what << ": " << report.detail;
        if (c.untrusted_cert) {
            EXPECT_NE(report.detail.find(": add its CA with ca_file, or set smtp to the name its certificate holds"),
                      std::string::npos)
                << report.detail;
        }
        if (c.mode == "plain") {
            // The server is on this machine: allow_plaintext is what fits.
            EXPECT_NE(report.detail.find(": the server offers no STARTTLS; for a server on this machine without TLS "
                                         "set allow_plaintext = true (or use its TLS port with smtps://host)"),
                      std::string::npos)
                << report.detail;
        }
        if (c.smtp == "none") {
            EXPECT_EQ(report.detail, "no smtp server set: the mail stays in the outbox; "
                                     "set smtp = \"smtps://host\" in the settings file");
        }
        // One line per message kept, naming it; never the password.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
        for (const std::string& name : queued)
            EXPECT_NE(log.find(name + ": kept (1 recipient)"), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(log.find(c.password), std::string::npos) << c.what;
        EXPECT_EQ(report.sent, 0) << c.what;
        EXPECT_EQ(report.kept, 2) << c.what;
        EXPECT_FALSE(report.detail.empty()) << c.what;
        EXPECT_EQ(report.detail.find(kPassword), std::string::npos) << c.what;
        if (server) {
            EXPECT_TRUE(server->Messages().empty()) << c.what;
        }
        EXPECT_EQ(Listed("outbox"), queued) << c.what;
        EXPECT_TRUE(Listed("sent").empty()) << c.what;
        EmptyOutbox();
    }
}

TEST_F(OutboxSenderTest, AnEmptyQueueIsSuccessWhateverTheSettings)
{
    for (std::string smtp : {"", "smtp://127.0.0.1:1", "nonsense"}) {
        SendOptions options = Options(smtp);
        options.login = SmtpLogin::kSettings;
        SendReport report = Send(std::move(options), SmtpAccount {});
        EXPECT_EQ(report.status, 0) << smtp;
        EXPECT_EQ(report.sent + report.kept, 0) << smtp;
    }
}

TEST_F(OutboxSenderTest, ASentMessageThatCannotReachSentIsNeverSentAgain)
{
    SmtpServer server(dir.path(), Server());
    std::string name = Queue({"bob@example.org"}, Message(1));
    // A directory in the way of the move into sent/new.
    std::filesystem::create_directories(dir.File("sent/new/" + name + "/blocker"));

    SendReport first = Send(Options(server.Url()));
    EXPECT_EQ(first.status, EISDIR) << first.detail;
    EXPECT_EQ(first.sent, 1);
    EXPECT_TRUE(Listed("outbox").empty());
    EXPECT_EQ(server.Messages().size(), 1u);

    std::filesystem::remove_all(dir.File("sent/new/" + name));
    SendReport second = Send(Options(server.Url()));
    EXPECT_EQ(second.status, 0) << second.detail;
    EXPECT_EQ(second.sent, 0);
    EXPECT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(Listed("sent"), Strings {name});
}

TEST_F(OutboxSenderTest, ASentMessageThatCanLeaveNewByNoRoadStopsTheQueueAndIsNeverSentAgain)
{
    SmtpServer server(dir.path(), Server());
    std::string stuck = Queue({"bob@example.org"}, Message(1));
    std::string next = Queue({"carol@example.org"}, Message(2));
    // Directories in the way of both roads out of new/: to sent/ and to cur/.
    std::filesystem::create_directories(dir.File("sent/new/" + stuck + "/blocker"));
    std::filesystem::create_directories(dir.File("outbox/cur/" + stuck + "/blocker"));

    std::string log;
    SendReport first = Send(Options(server.Url()), &log);
    EXPECT_EQ(first.status, EISDIR) << first.detail;
    EXPECT_EQ(first.sent, 1);
    EXPECT_EQ(first.kept, 1);
    EXPECT_EQ(server.Messages().size(), 1u) << "the queue goes on after a message that is stuck in new/";
    EXPECT_NE(log.find(stuck + ": sent, but could not leave the outbox; recorded as sent"), std::string::npos) << log;
    EXPECT_EQ(TempDir::Read(dir.File("state/outbox-sent")), stuck + "\n");

    // Still in the way: the stuck one is not sent again, the other goes.
    SendReport second = Send(Options(server.Url()), &log);
    EXPECT_EQ(second.status, EISDIR) << second.detail;
    EXPECT_EQ(second.sent, 1);
    ASSERT_EQ(server.Messages().size(), 2u);
    EXPECT_NE(server.Messages()[1].data.find("Subject: note 2"), std::string::npos);
    EXPECT_NE(log.find(stuck + ": sent earlier and still in the outbox; not sent again until it is moved out of "),
              std::string::npos)
        << log;

    // Out of the way: moved on without a resend, and forgotten.
    std::filesystem::remove_all(dir.File("sent/new/" + stuck));
    SendReport third = Send(Options(server.Url()));
    EXPECT_EQ(third.status, 0) << third.detail;
    EXPECT_EQ(server.Messages().size(), 2u);
    EXPECT_TRUE(Listed("outbox").empty());
    EXPECT_EQ(Listed("sent"), (Strings {stuck, next}));
    EXPECT_EQ(TempDir::Read(dir.File("state/outbox-sent")), "");
}

TEST_F(OutboxSenderTest, ASentFolderThatCannotBeMadeStopsBeforeSending)
{
    SmtpServer server(dir.path(), Server());
    std::string name = Queue({"bob@example.org"}, Message(1));
    dir.Write("sent", "a file where the folder should be");

    SendReport report = Send(Options(server.Url()));
    EXPECT_EQ(report.status, ENOTDIR) << report.detail;
    EXPECT_EQ(report.kept, 1);
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_EQ(Listed("outbox"), Strings {name});
}

// The log is the service's own: a queue file's name is shown printable, so
// a name with a terminal escape cannot repaint the terminal or the journal.
TEST_F(OutboxSenderTest, TheLogShowsAQueueFileNamePrintable)
{
    SmtpServer server(dir.path(), Server());
    std::string good = Queue({"bob@example.org"}, Message(1));
    const std::string evil = "0.evil\x1b[2J\nname";
    dir.Write("outbox/new/" + evil, "not an envelope\n");

    std::string log;
    SendReport report = Send(Options(server.Url()), &log);
    EXPECT_EQ(report.status, kGeneralError) << report.detail;
    EXPECT_NE(log.find("vexamund-maild: outbox: 0.evil\\x1b[2J\\x0aname: kept"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_NE(log.find("vexamund-maild: outbox: " + good + ": sent (1 recipient)\n"), std::string::npos) << log;
}

} // namespace
