// Whole POP3 sessions of MailFetcher against a private Dovecot on
// 127.0.0.x, plus a scripted peer for misbehaviour Dovecot never shows.
#include <tests/pop3/ScriptedPop3Server.h>

#include <kit/mailwire/MailDefs.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/delivery/MaildirWriter.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/pop3/Pop3Session.h>
#include <tests/support/Crlf.h>
#include <tests/support/DovecotFetchOptions.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/FaultProxy.h>
#include <tests/support/FreePort.h>
#include <tests/support/SanitizerBuild.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <chrono>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kUser[] = "alice";
const char kPassword[] = "alice-secret";

// A message in LF form with an id and lines that test dot and CRLF rules.
std::string MakeMessage(int i, size_t body_lines = 20)
{
    std::string m = "From: sender@vx.test\nTo: alice@vx.test\nMessage-Id: <" + std::to_string(i) +
                    "@vx.test>\nSubject: message " + std::to_string(i) + "\n\n";
    for (size_t l = 0; l < body_lines; ++l) {
        switch ((l + static_cast<size_t>(i)) % 6) {
        case 0: m += ".\n"; break; // a lone dot inside the body
        case 1: m += ".starts with a dot\n"; break;
        case 2: m += "..two dots\n"; break;
        case 3: m += "\n"; break;
        case 4: m += "plain line " + std::to_string(l) + " of " + std::to_string(i) + "\n"; break;
        default: m += std::string(100 + static_cast<size_t>(i) % 900, 'w') + " .\n"; break;
        }
    }
    return m;
}

std::vector<std::string> Files(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                out.push_back(dir + "/" + e->d_name);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Compares delivered texts with the originals without printing megabytes.
::testing::AssertionResult SameMessages(std::vector<std::string> got, std::vector<std::string> want)
{
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got == want)
        return ::testing::AssertionSuccess();
    auto id = [](const std::string& m) {
        size_t at = m.find("Message-Id: ");
        return at == std::string::npos ? std::string("?") : m.substr(at + 12, m.find('\n', at) - at - 12);
    };
    std::string why = std::to_string(got.size()) + " delivered, " + std::to_string(want.size()) + " expected;";
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i]) {
            why += " first difference: " + id(got[i]) + " vs " + id(want[i]);
            break;
        }
    }
    return ::testing::AssertionFailure() << why;
}

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling thread's
// effective set (threads it starts inherit that), so that a check run as
// root meets the Maildir's modes as its owner does. False when it failed.
bool DropFileModeOverride()
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0}; // pid 0: this thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A check on a thread of its own that file modes bind, root or not.
FetchReport FetchAsFileOwner(const FetchOptions& options, const PopLogin& login)
{
    FetchReport report;
    int failed = 0; // errno of capget or capset
    std::thread check([&] {
        if (!DropFileModeOverride())
            failed = errno;
        else
            report = MailFetcher(options).Fetch(login);
    });
    check.join();
    EXPECT_EQ(failed, 0) << "capset: " << std::strerror(failed);
    return report;
}

class FetchTest : public ::testing::Test {
protected:
    FetchOptions Options(const DovecotServer& server) const { return DovecotFetchOptions(server, local_); }
    // For a scripted peer: plaintext on loopback.
    FetchOptions ScriptedOptions(int io_timeout_s) const
    {
        FetchOptions o;
        o.maildir = local_.File("Maildir");
        o.state_dir = local_.File("state");
        o.allow_plaintext = true;
        o.io_timeout_s = io_timeout_s;
        return o;
    }
    static PopLogin Login(const std::string& host, const std::string& password = kPassword)
    {
        return {kUser, SecretString(password), host};
    }
    static std::string At(const char* form, uint16_t port)
    {
        char buf[128];
        std::snprintf(buf, sizeof buf, form, port);
        return buf;
    }
    // Every delivered message's text, sorted.
    std::vector<std::string> Delivered() const
    {
        std::vector<std::string> out;
        for (const std::string& f : Files(local_.File("Maildir/new")))
            out.push_back(TempDir::Read(f));
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir local_ {"vx-pop3-"};
};

#define ASSERT_SERVER(server) ASSERT_TRUE((server).ok()) << (server).error()

TEST_F(FetchTest, ManyMessagesArriveExactlyOnceAndLeaveTheServer)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    std::vector<std::string> originals;
    uint64_t total = 0;
    for (int i = 0; i < 300; ++i) {
        originals.push_back(MakeMessage(i));
        total += originals.back().size();
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(originals.back())).empty());
    }
    std::sort(originals.begin(), originals.end());

    MailFetcher fetcher(Options(server));
    FetchReport report = fetcher.Fetch(Login(At("localhost:%u", server.pop3s_port())));
    ASSERT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.delivered, 300);
    EXPECT_EQ(report.bytes, total);
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    EXPECT_TRUE(SameMessages(Delivered(), originals));
    EXPECT_TRUE(Files(local_.File("Maildir/tmp")).empty());

    FetchReport again = fetcher.Fetch(Login(At("localhost:%u", server.pop3s_port())));
    EXPECT_EQ(again.status, 0) << again.detail;
    EXPECT_EQ(again.delivered, 0);
}

// The Maildir is looked for on every check: its new/ or the whole Maildir
// removed between two checks is made again and the next message arrives.
TEST_F(FetchTest, RemovedMaildirIsMadeAgainOnTheNextCheck)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    MailFetcher fetcher(Options(server));
    const std::string host = At("localhost:%u", server.pop3s_port());
    FetchReport first = fetcher.Fetch(Login(host));
    ASSERT_EQ(first.status, 0) << first.detail;
    ASSERT_TRUE(std::filesystem::is_directory(local_.File("Maildir/new")));
    int n = 0;
    for (const char* removed : {"Maildir/new", "Maildir"}) {
        SCOPED_TRACE(removed);
        const std::string message = MakeMessage(++n);
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(message)).empty());
        ASSERT_GT(std::filesystem::remove_all(local_.File(removed)), 0u);
        FetchReport report = fetcher.Fetch(Login(host));
        ASSERT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(report.delivered, 1);
        EXPECT_EQ(Delivered(), std::vector<std::string> {message});
    }
}

// More commands than one window holds: the window refills many times, no
// write of commands is larger than the window (so it never waits for the
// server to read), no DELE goes out before its message was fetched, and
// every message arrives once.
TEST_F(FetchTest, MailboxLargerThanThePipeliningWindowArrivesExactlyOnce)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    constexpr int kCount = 2000; // RETR + DELE lines: about 44 KB of commands
    std::vector<std::string> originals;
    for (int i = 0; i < kCount; ++i) {
        originals.push_back(MakeMessage(i, 2));
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(originals.back())).empty());
    }
    FaultProxy relay(DovecotServer::plain_address(), server.plain_port());
    FetchOptions options = Options(server);
    options.allow_plaintext = true;
    FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", relay.port())));
    ASSERT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.delivered, kCount);
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    EXPECT_TRUE(SameMessages(Delivered(), originals));

    std::string sent;
    size_t writes = 0; // reads of the relay that carried RETR or DELE lines
    for (const std::string& chunk : relay.transcript().client_reads) {
        EXPECT_LE(chunk.size(), Pop3Session::kWindowBytes);
        sent += chunk;
        if (chunk.find("RETR ") != std::string::npos || chunk.find("DELE ") != std::string::npos)
            ++writes;
    }
    // The window is given back as the answers come: the 4,000 commands
    // travel in a few large writes to the end, never one by one.
    std::cout << "RETR and DELE lines of " << kCount << " messages came in " << writes << " reads\n";
    EXPECT_LT(writes, static_cast<size_t>(kCount / 10));
    for (int n = 1; n <= kCount; ++n) {
        const std::string id = std::to_string(n) + "\r\n";
        size_t retr = sent.find("\nRETR " + id), dele = sent.find("\nDELE " + id);
        ASSERT_NE(retr, std::string::npos) << n;
        ASSERT_NE(dele, std::string::npos) << n;
        EXPECT_LT(retr, dele) << n;
    }
}

TEST_F(FetchTest, TransportSecurityModes)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    struct Case {
        std::string host;
        bool allow_plaintext;
        int32_t status;
    } cases[] = {
        {At("localhost:%u", server.pop3s_port()), false, 0},
        {At("pop3s://localhost:%u", server.pop3s_port()), false, 0},
        {At("pop3s://127.0.0.1:%u", server.pop3s_port()), false, 0},                  // certificate checked by IP
        {At("pop3://localhost:%u", server.pop3_port()), false, 0},                    // STLS
        {At("pop3://localhost:%u", server.pop3_port()), true, 0},                     // STLS is used when offered
        {At("pop3://127.0.0.2:%u", server.plain_port()), true, 0},                    // no STLS, loopback, allowed
        {At("pop3://127.0.0.2:%u", server.plain_port()), false, B_MAIL_ACCESS_ERROR}, // STLS missing
        {At("127.0.0.2:%u", server.plain_port()), true, B_MAIL_ACCESS_ERROR},         // TLS to a plain port
        {At("localhost:%u", server.pop3_port()), false, B_MAIL_ACCESS_ERROR},         // TLS to a plain port
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + (c.allow_plaintext ? " allow_plaintext" : ""));
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(n++))).empty());
        FetchOptions options = Options(server);
        options.allow_plaintext = c.allow_plaintext;
        FetchReport report = MailFetcher(options).Fetch(Login(c.host));
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_EQ(report.delivered, c.status == 0 ? 1 : 0);
        EXPECT_EQ(server.CountMessages(kUser), c.status == 0 ? 0u : 1u);
        if (c.status != 0) {
            EXPECT_FALSE(report.detail.empty());
            FetchReport clean = MailFetcher(Options(server)).Fetch(Login(At("localhost:%u", server.pop3s_port())));
            ASSERT_EQ(clean.status, 0) << clean.detail;
        }
    }
}

TEST_F(FetchTest, PasswordNeverTravelsInTheClearAndCommandsArePipelined)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    for (int i = 0; i < 40; ++i)
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(i))).empty());

    { // STLS: the relay sees the plaintext part of the session only.
        FaultProxy relay("127.0.0.1", server.pop3_port());
        FetchOptions options = Options(server);
        options.keep_on_server = true;
        FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://localhost:%u", relay.port())));
        ASSERT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(report.delivered, 40);
        std::string seen;
        for (const std::string& chunk : relay.transcript().client_reads)
            seen += chunk;
        EXPECT_EQ(seen.find(kPassword), std::string::npos);
        EXPECT_EQ(seen.find("AUTH"), std::string::npos);
        EXPECT_EQ(seen.find("PASS"), std::string::npos);
        EXPECT_NE(seen.find("STLS\r\n"), std::string::npos);
    }
    { // Plaintext on loopback: every command is visible; several share a write.
        FaultProxy relay(DovecotServer::plain_address(), server.plain_port());
        FetchOptions options = Options(server);
        options.allow_plaintext = true;
        options.state_dir = local_.File("state2");
        options.maildir = local_.File("Maildir2");
        FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", relay.port())));
        ASSERT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(report.delivered, 40);
        size_t most_retr = 0, most_dele = 0;
        for (const std::string& chunk : relay.transcript().client_reads) {
            size_t retr = 0, dele = 0;
            for (size_t at = chunk.find("RETR "); at != std::string::npos; at = chunk.find("RETR ", at + 1))
                ++retr;
            for (size_t at = chunk.find("DELE "); at != std::string::npos; at = chunk.find("DELE ", at + 1))
                ++dele;
            most_retr = std::max(most_retr, retr);
            most_dele = std::max(most_dele, dele);
        }
        std::cout << "most RETR in one write: " << most_retr << ", most DELE: " << most_dele << "\n";
        EXPECT_GE(most_retr, 2u);
        EXPECT_GE(most_dele, 2u);
        EXPECT_EQ(server.CountMessages(kUser), 0u);
    }
}

TEST_F(FetchTest, LoginRefusals)
{
    DovecotServer server({{{kUser, kPassword}}, false, "localhost", true, false, "plain", ""});
    ASSERT_SERVER(server);
    ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(1))).empty());
    const std::string host = At("localhost:%u", server.pop3s_port());
    // Dovecot answers +OK to any USER and refuses at AUTH/PASS, so an unknown
    // user reads as a refused password there (USER refusal: see below).
    struct Case {
        PopLogin login;
        int32_t status;
    } cases[] = {
        {{kUser, SecretString("wrong-password-123"), host}, B_MAIL_WRONG_PASSWORD},
        {{"nobody-here", SecretString("wrong-password-123"), host}, B_MAIL_WRONG_PASSWORD},
        {{kUser, SecretString("pass\r\nDELE 1"), host}, B_MAIL_WRONG_PASSWORD},
        {{"alice\r\nDELE 1", SecretString(kPassword), host}, B_MAIL_UNKNOWN_USER},
    };
    for (const Case& c : cases) {
        FetchReport report = MailFetcher(Options(server)).Fetch(c.login);
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_EQ(report.detail.find(c.login.password.View()), std::string::npos) << report.detail;
        EXPECT_EQ(server.CountMessages(kUser), 1u);
    }
    FetchReport refused = MailFetcher(Options(server)).Fetch(cases[0].login);
    EXPECT_NE(refused.detail.find("server said: -ERR"), std::string::npos) << refused.detail;
}

// A server offering RESP-CODES tells a refused secret from a login that
// fails for a reason of its own: a mailbox another session holds, a
// temporary failure of its password store. Those are not "Wrong password".
TEST_F(FetchTest, LoginRefusedForTheServersOwnReasonIsNotAWrongPassword)
{
    DovecotServer::Options options;
    options.extra_config = "mail_max_lock_timeout = 1s\nprotocol pop3 {\n  pop3_lock_session = yes\n}\n";
    DovecotServer server(options);
    ASSERT_SERVER(server);
    ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(1))).empty());
    const std::string host = At("localhost:%u", server.pop3s_port());

    // Another session holds the mailbox: Dovecot answers -ERR [IN-USE].
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.plain_port());
    ::inet_pton(AF_INET, DovecotServer::plain_address(), &address.sin_addr);
    ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto exchange = [&](const std::string& command) {
        if (!command.empty()) {
            EXPECT_EQ(::send(holder, command.data(), command.size(), MSG_NOSIGNAL), ssize_t(command.size()));
        }
        std::string line;
        char c;
        while (line.find("\r\n") == std::string::npos && ::recv(holder, &c, 1, 0) == 1)
            line += c;
        return line;
    };
    ASSERT_EQ(exchange("").rfind("+OK", 0), 0u);
    ASSERT_EQ(exchange(std::string("USER ") + kUser + "\r\n").rfind("+OK", 0), 0u);
    ASSERT_EQ(exchange(std::string("PASS ") + kPassword + "\r\n").rfind("+OK", 0), 0u);

    FetchReport in_use = MailFetcher(Options(server)).Fetch(Login(host));
    EXPECT_EQ(in_use.status, B_MAIL_ACCESS_ERROR) << in_use.detail;
    EXPECT_NE(in_use.detail.find("login not possible now: server said: -ERR [IN-USE] "), std::string::npos)
        << in_use.detail;
    ::close(holder);

    // The password store cannot be read: -ERR [SYS/TEMP].
    ASSERT_EQ(::rename((server.dir() + "/passwd").c_str(), (server.dir() + "/passwd.away").c_str()), 0);
    ASSERT_EQ(::mkdir((server.dir() + "/passwd").c_str(), 0700), 0);
    FetchReport temporary = MailFetcher(Options(server)).Fetch(Login(host));
    EXPECT_EQ(temporary.status, B_MAIL_ACCESS_ERROR) << temporary.detail;
    EXPECT_NE(temporary.detail.find("login not possible now: server said: -ERR [SYS/TEMP] "), std::string::npos)
        << temporary.detail << server.Log();
    ASSERT_EQ(::rmdir((server.dir() + "/passwd").c_str()), 0);
    ASSERT_EQ(::rename((server.dir() + "/passwd.away").c_str(), (server.dir() + "/passwd").c_str()), 0);

    // A wrong password still reads as one ([AUTH] from Dovecot).
    FetchReport wrong = MailFetcher(Options(server)).Fetch(Login(host, "not-the-password"));
    EXPECT_EQ(wrong.status, B_MAIL_WRONG_PASSWORD) << wrong.detail;
    EXPECT_NE(wrong.detail.find("login refused: server said: -ERR [AUTH] "), std::string::npos) << wrong.detail;
    EXPECT_EQ(server.CountMessages(kUser), 1u);
}

// The codes count only where the server says it uses them; each code by its
// own rules (RFC 2449, 3206), on PASS and on AUTH alike.
TEST_F(FetchTest, LoginResponseCodesTable)
{
    const std::string with_codes = "+OK\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\nSASL PLAIN\r\n.\r\n";
    const std::string auth_code_only = "+OK\r\nUSER\r\nAUTH-RESP-CODE\r\n.\r\n";
    const std::string without = "+OK\r\nUSER\r\nUIDL\r\n.\r\n";
    struct Case {
        const char* what;
        std::string capa;
        std::string refusal;
        int32_t status;
    } cases[] = {
        {"SYS/TEMP", with_codes, "-ERR [SYS/TEMP] try later", B_MAIL_ACCESS_ERROR},
        {"SYS/PERM", with_codes, "-ERR [SYS/PERM] broken", B_MAIL_ACCESS_ERROR},
        {"IN-USE", with_codes, "-ERR [IN-USE] locked", B_MAIL_ACCESS_ERROR},
        {"LOGIN-DELAY", with_codes, "-ERR [LOGIN-DELAY] too soon", B_MAIL_ACCESS_ERROR},
        {"lower case", with_codes, "-ERR [in-use] locked", B_MAIL_ACCESS_ERROR},
        {"AUTH", with_codes, "-ERR [AUTH] bad password", B_MAIL_WRONG_PASSWORD},
        {"no code", with_codes, "-ERR bad password", B_MAIL_WRONG_PASSWORD},
        {"unknown code", with_codes, "-ERR [SOMETHING] bad", B_MAIL_WRONG_PASSWORD},
        {"unclosed", with_codes, "-ERR [SYS/TEMP", B_MAIL_WRONG_PASSWORD},
        {"AUTH-RESP-CODE alone", auth_code_only, "-ERR [SYS/TEMP] try later", B_MAIL_ACCESS_ERROR},
        {"no codes offered", without, "-ERR [SYS/TEMP] try later", B_MAIL_WRONG_PASSWORD},
        {"no CAPA", "-ERR what?\r\n", "-ERR [IN-USE] locked", B_MAIL_WRONG_PASSWORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool sasl = c.capa.find("SASL PLAIN") != std::string::npos;
        std::map<std::string, std::string> answers = {{"CAPA", c.capa}, {"USER", "+OK\r\n"}};
        answers[sasl ? "AUTH" : "PASS"] = c.refusal + "\r\n";
        ScriptedPop3Server peer("+OK hi\r\n", answers);
        ASSERT_NE(peer.port(), 0);
        FetchReport report = MailFetcher(ScriptedOptions(5)).Fetch(Login(At("pop3://127.0.0.1:%u", peer.port())));
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_NE(report.detail.find("server said: " + c.refusal), std::string::npos) << report.detail;
    }
}

TEST_F(FetchTest, UnreachableServers)
{
    FetchOptions options;
    options.maildir = local_.File("Maildir");
    options.state_dir = local_.File("state");
    options.connect_timeout_s = 5;
    const uint16_t closed = FreePort::Get(); // nobody listens there
    for (const std::string& host : {At("localhost:%u", closed), At("pop3://127.0.0.1:%u", closed),
                                    At("[::1]:%u", closed), std::string("bad host name:1"), std::string("")}) {
        FetchReport report = MailFetcher(options).Fetch(Login(host));
        EXPECT_EQ(report.status, B_MAIL_UNKNOWN_HOST) << host << ": " << report.detail;
    }
}

TEST_F(FetchTest, UntrustedCertificatesAreRefused)
{
    DovecotServer self_signed({{{kUser, kPassword}}, true, "localhost", true, false, "plain", ""});
    DovecotServer wrong_name({{{kUser, kPassword}}, false, "mail.other.test", true, false, "plain", ""});
    DovecotServer good;
    ASSERT_SERVER(self_signed);
    ASSERT_SERVER(wrong_name);
    ASSERT_SERVER(good);
    // Every session starts from the one client context kept per CA file: a
    // trusted session just before each refusal must not make the next one
    // pass (trust and host checks belong to each connection).
    // The detail (what the service logs) names the cause and what to set.
    const std::string self = "certificate for localhost not trusted (self-signed): add its CA with ca_file";
    const std::string other_name = " not trusted (it is for DNS:mail.other.test): set the account's host to a "
                                   "name the certificate holds";
    struct Case {
        DovecotServer* server;
        std::string host;
        std::string ca_file;
        std::string detail;
    } cases[] = {
        {&self_signed, At("localhost:%u", self_signed.pop3s_port()), good.ca_file(), self},
        {&self_signed, At("localhost:%u", self_signed.pop3s_port()), self_signed.ca_file(), self},
        {&self_signed, At("pop3://localhost:%u", self_signed.pop3_port()), self_signed.ca_file(), self},
        {&wrong_name, At("localhost:%u", wrong_name.pop3s_port()), wrong_name.ca_file(),
         "certificate for localhost" + other_name},
        {&wrong_name, At("127.0.0.1:%u", wrong_name.pop3s_port()), wrong_name.ca_file(),
         "certificate for 127.0.0.1" + other_name},
        {&good, At("localhost:%u", good.pop3s_port()), "", // system store only
         "certificate for localhost not trusted (issued by CN = Vexamund Test CA, a CA this machine does not "
         "trust): add that CA with ca_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " trusting " + (c.ca_file.empty() ? "the system store" : c.ca_file));
        ASSERT_FALSE(good.AddMessage(kUser, ToCrlf(MakeMessage(8))).empty());
        FetchReport trusted = MailFetcher(Options(good)).Fetch(Login(At("localhost:%u", good.pop3s_port())));
        ASSERT_EQ(trusted.status, 0) << trusted.detail;
        ASSERT_EQ(trusted.delivered, 1);

        ASSERT_FALSE(c.server->AddMessage(kUser, ToCrlf(MakeMessage(7))).empty());
        FetchOptions options = Options(*c.server);
        options.ca_file = c.ca_file;
        FetchReport report = MailFetcher(options).Fetch(Login(c.host));
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << c.host << ": " << report.detail;
        EXPECT_EQ(report.detail, c.detail);
        EXPECT_EQ(report.delivered, 0);
    }
    EXPECT_EQ(self_signed.Log().find("Login: user=<alice>"), std::string::npos);
    EXPECT_EQ(wrong_name.Log().find("Login: user=<alice>"), std::string::npos);
}

// The relay cuts the connection a given share into the transfer; a second
// check must bring the rest, so that every message is there exactly once.
TEST_F(FetchTest, BrokenConnectionLosesNothingAndDuplicatesNothing)
{
    for (int percent : {20, 50, 85}) {
        SCOPED_TRACE("cut at " + std::to_string(percent) + "%");
        TempDir local("vx-pop3-cut-");
        DovecotServer server;
        ASSERT_SERVER(server);
        std::vector<std::string> originals;
        size_t wire = 0;
        for (int i = 0; i < 80; ++i) {
            originals.push_back(MakeMessage(i, 60));
            wire += ToCrlf(originals.back()).size();
            ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(originals.back())).empty());
        }
        std::sort(originals.begin(), originals.end());
        FetchOptions options = DovecotFetchOptions(server, local);

        FaultProxy relay("127.0.0.1", server.pop3s_port());
        relay.Arm(
            {FaultProxy::Action::kClose, FaultProxy::Direction::kToClient, wire * static_cast<size_t>(percent) / 100});
        FetchReport broken = MailFetcher(options).Fetch(Login(At("localhost:%u", relay.port())));
        EXPECT_TRUE(relay.fired());
        EXPECT_EQ(broken.status, B_MAIL_ACCESS_ERROR) << broken.detail;
        EXPECT_GT(broken.delivered, 0);
        EXPECT_LT(broken.delivered, 80);
        EXPECT_EQ(server.CountMessages(kUser), 80u); // no QUIT, nothing deleted

        // Through the same relay (it cuts only once): the record is per
        // user@host:port, and this is the same account.
        FetchReport rest = MailFetcher(options).Fetch(Login(At("localhost:%u", relay.port())));
        ASSERT_EQ(rest.status, 0) << rest.detail;
        EXPECT_EQ(broken.delivered + rest.delivered, 80);
        EXPECT_EQ(server.CountMessages(kUser), 0u);
        std::vector<std::string> got;
        for (const std::string& f : Files(local.File("Maildir/new")))
            got.push_back(TempDir::Read(f));
        EXPECT_TRUE(SameMessages(got, originals));
    }
}

// The service killed in the middle of a check (SIGKILL, no chance to tidy
// up): the next check delivers the rest, and nothing twice.
TEST_F(FetchTest, KilledServiceLosesNothingAndDuplicatesNothing)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    std::vector<std::string> originals;
    for (int i = 0; i < 80; ++i) {
        originals.push_back(MakeMessage(i, 60));
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(originals.back())).empty());
    }
    const FetchOptions options = Options(server);
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Forked before any thread was started; only the fetch runs here.
        uint16_t port = 0;
        if (::read(port_pipe[0], &port, sizeof port) != sizeof port)
            ::_exit(2);
        FetchReport report = MailFetcher(options).Fetch(Login(At("localhost:%u", port)));
        ::_exit(report.status == 0 ? 0 : 1);
    }
    struct Reaper { // no child left behind, whatever fails below
        pid_t pid;
        ~Reaper()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper {child};
    // A slow relay, so the kill lands in the middle of the transfer.
    FaultProxy relay("127.0.0.1", server.pop3s_port());
    relay.SetDelay(3);
    uint16_t port = relay.port();
    ASSERT_EQ(::write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(port_pipe[0]);
    ::close(port_pipe[1]);
    size_t at_kill = 0;
    WaitUntil([&] { return (at_kill = Files(local_.File("Maildir/new")).size()) >= 20; });
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the fetch ended before it could be killed";
    EXPECT_GE(at_kill, 20u);
    EXPECT_EQ(server.CountMessages(kUser), 80u);

    FetchReport rest = MailFetcher(options).Fetch(Login(At("localhost:%u", relay.port())));
    ASSERT_EQ(rest.status, 0) << rest.detail;
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    EXPECT_TRUE(SameMessages(Delivered(), originals));
}

TEST_F(FetchTest, KeepOnServerDeliversEachMessageOnce)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(i))).empty());
    FetchOptions keep = Options(server);
    keep.keep_on_server = true;
    const PopLogin login = Login(At("localhost:%u", server.pop3s_port()));

    FetchReport first = MailFetcher(keep).Fetch(login);
    ASSERT_EQ(first.status, 0) << first.detail;
    EXPECT_EQ(first.delivered, 5);
    FetchReport second = MailFetcher(keep).Fetch(login);
    ASSERT_EQ(second.status, 0) << second.detail;
    EXPECT_EQ(second.delivered, 0);
    EXPECT_EQ(server.CountMessages(kUser), 5u);

    ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(5))).empty());
    FetchReport third = MailFetcher(keep).Fetch(login);
    EXPECT_EQ(third.delivered, 1);
    EXPECT_EQ(Delivered().size(), 6u);

    // Switching to delete mode removes what was delivered, fetching nothing.
    FetchReport cleanup = MailFetcher(Options(server)).Fetch(login);
    ASSERT_EQ(cleanup.status, 0) << cleanup.detail;
    EXPECT_EQ(cleanup.delivered, 0);
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    EXPECT_EQ(Delivered().size(), 6u);
}

long PeakRssKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

std::string BigLine(size_t i)
{
    std::string line = (i % 50 == 0 ? ".dot " : "") + std::to_string(i) + " ";
    line.append(110 + i % 37, static_cast<char>('a' + i % 26));
    return line;
}

TEST_F(FetchTest, TwentyMegabyteMessageStreamsInSmallMemory)
{
    // The whole test is about the process's peak resident size.
    VX_SKIP_IN_SANITIZER_BUILD("peak RSS counts shadow memory and the freed-memory quarantine");
    DovecotServer server;
    ASSERT_SERVER(server);
    const size_t kLines = 160000; // a little over 20 MB
    std::string source = local_.File("big.eml");
    size_t lf_size = 0;
    {
        std::ofstream out(source, std::ios::binary);
        out << "Subject: big\r\n\r\n";
        lf_size += 14;
        for (size_t i = 0; i < kLines; ++i) {
            std::string line = BigLine(i);
            out << line << "\r\n";
            lf_size += line.size() + 1;
        }
    }
    ASSERT_GT(lf_size, 20u * 1000 * 1000);
    ASSERT_FALSE(server.AddMessageFile(kUser, source).empty());

    {
        std::ofstream("/proc/self/clear_refs") << "5";
    } // restart the peak count
    long before = PeakRssKb();
    FetchReport report = MailFetcher(Options(server)).Fetch(Login(At("localhost:%u", server.pop3s_port())));
    long after = PeakRssKb();
    ASSERT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.bytes, lf_size);
    long growth = after - before;
    std::cout << "peak RSS while fetching " << lf_size << " bytes: " << before << " KiB before, " << after
              << " KiB after, growth " << growth << " KiB\n";
    RecordProperty("peak_rss_growth_kib", std::to_string(growth));
    EXPECT_LT(growth, 16 * 1024);

    auto files = Files(local_.File("Maildir/new"));
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "Subject: big");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "");
    size_t i = 0;
    for (; std::getline(in, line); ++i) {
        if (line != BigLine(i)) {
            ADD_FAILURE() << "line " << i << " differs";
            break;
        }
    }
    EXPECT_EQ(i, kLines);
}

// A failing Maildir stops delivery with the errno; the message that was not
// delivered stays on the server, and a later check delivers it once. A new/
// that takes the messages but cannot be opened to be fsynced (write and
// search only) lets none of them be deleted: their entries are not durable.
// The checks run with file modes binding, as root too.
TEST_F(FetchTest, LocalFailuresKeepUndeliveredMail)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    const PopLogin login = Login(At("localhost:%u", server.pop3s_port()));
    enum class Breakage { kTmpIsAFile, kFileTooLarge, kNewNotWritable, kNewNotReadable };
    const struct {
        Breakage breakage;
        int expected;
        bool all_linked; // every message reached new/, and no DELE went out
    } cases[] = {
        {Breakage::kTmpIsAFile, ENOTDIR, false},
        {Breakage::kFileTooLarge, EFBIG, false},
        {Breakage::kNewNotWritable, EACCES, false},
        {Breakage::kNewNotReadable, EACCES, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.breakage));
        TempDir local("vx-pop3-fail-");
        FetchOptions options = DovecotFetchOptions(server, local);
        for (int i = 0; i < 4; ++i)
            ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(100 + i))).empty());
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(200, 4000))).empty()); // about 250 KB

        FetchReport report;
        if (c.breakage == Breakage::kTmpIsAFile) {
            local.Write("Maildir/tmp", "in the way");
            report = FetchAsFileOwner(options, login);
            ::unlink(local.File("Maildir/tmp").c_str());
        } else if (c.breakage == Breakage::kFileTooLarge) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit old {};
            ::getrlimit(RLIMIT_FSIZE, &old);
            rlimit small = old;
            small.rlim_cur = 128 * 1024;
            ::setrlimit(RLIMIT_FSIZE, &small);
            report = FetchAsFileOwner(options, login);
            ::setrlimit(RLIMIT_FSIZE, &old);
        } else {
            ASSERT_EQ(MaildirWriter(options.maildir).Prepare(), 0);
            const mode_t mode = c.breakage == Breakage::kNewNotWritable ? 0500 : 0300;
            ASSERT_EQ(::chmod(local.File("Maildir/new").c_str(), mode), 0);
            report = FetchAsFileOwner(options, login);
            ::chmod(local.File("Maildir/new").c_str(), 0700);
        }
        EXPECT_EQ(report.status, c.expected) << report.detail;
        if (c.all_linked) {
            EXPECT_EQ(report.delivered, 5);
        } else {
            EXPECT_LT(report.delivered, 5);
        }
        EXPECT_EQ(server.CountMessages(kUser), 5u);

        FetchReport rest = FetchAsFileOwner(options, login);
        ASSERT_EQ(rest.status, 0) << rest.detail;
        EXPECT_EQ(report.delivered + rest.delivered, 5);
        EXPECT_EQ(Files(local.File("Maildir/new")).size(), 5u);
        EXPECT_EQ(server.CountMessages(kUser), 0u);
    }
}

// What Dovecot never does: refuse USER, stall, flood, lie, echo secrets.
TEST_F(FetchTest, MisbehavingServersEndWithACode)
{
    const std::string capa = "+OK\r\nUSER\r\nUIDL\r\n.\r\n";
    std::string big_body = "+OK\r\n";
    for (int i = 0; i < 20000; ++i)
        big_body += "padding line " + std::to_string(i) + "\r\n";
    big_body += ".\r\n";
    const std::string plain_response = "AGFsaWNlAGFsaWNlLXNlY3JldA=="; // base64 of "\0alice\0alice-secret"
    struct Case {
        const char* what;
        std::string greeting;
        std::map<std::string, std::string> answers;
        int32_t status;
    } cases[] = {
        {"USER refused", "+OK hi\r\n", {{"CAPA", capa}, {"USER", "-ERR no such user\r\n"}}, B_MAIL_UNKNOWN_USER},
        {"password echoed",
         "+OK hi\r\n",
         {{"CAPA", capa}, {"USER", "+OK\r\n"}, {"PASS", std::string("-ERR bad password ") + kPassword + "\r\n"}},
         B_MAIL_WRONG_PASSWORD},
        {"AUTH PLAIN response echoed",
         "+OK hi\r\n",
         {{"CAPA", "+OK\r\nSASL PLAIN\r\nUSER\r\n.\r\n"}, {"AUTH", "-ERR bad " + plain_response + "\r\n"}},
         B_MAIL_WRONG_PASSWORD},
        {"stalls", "", {}, B_MAIL_ACCESS_ERROR},
        {"floods", std::string(200000, 'A'), {}, B_MAIL_ACCESS_ERROR},
        {"not POP3", "HTTP/1.1 400 Bad Request\r\n", {}, B_MAIL_ACCESS_ERROR},
        {"greeting -ERR", "-ERR go away\r\n", {}, B_MAIL_ACCESS_ERROR},
        {"message larger than listed",
         "+OK hi\r\n",
         {{"CAPA", capa},
          {"USER", "+OK\r\n"},
          {"PASS", "+OK\r\n"},
          {"LIST", "+OK\r\n1 100\r\n.\r\n"},
          {"UIDL", "+OK\r\n1 uid-1\r\n.\r\n"},
          {"RETR", big_body}},
         B_MAIL_ACCESS_ERROR},
        {"UIDL for an unlisted message",
         "+OK hi\r\n",
         {{"CAPA", capa},
          {"USER", "+OK\r\n"},
          {"PASS", "+OK\r\n"},
          {"LIST", "+OK\r\n1 100\r\n.\r\n"},
          {"UIDL", "+OK\r\n2 uid-2\r\n.\r\n"}},
         B_MAIL_ACCESS_ERROR},
        {"RETR refused",
         "+OK hi\r\n",
         {{"CAPA", capa},
          {"USER", "+OK\r\n"},
          {"PASS", "+OK\r\n"},
          {"LIST", "+OK\r\n1 100\r\n.\r\n"},
          {"UIDL", "+OK\r\n1 uid-1\r\n.\r\n"},
          {"RETR", "-ERR gone\r\n"}},
         B_MAIL_ACCESS_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPop3Server peer(c.greeting, c.answers);
        ASSERT_NE(peer.port(), 0);
        FetchOptions options = ScriptedOptions(1);
        FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", peer.port())));
        EXPECT_EQ(report.status, c.status) << report.detail;
        EXPECT_EQ(report.delivered, 0);
        EXPECT_FALSE(report.detail.empty());
        EXPECT_EQ(report.detail.find(kPassword), std::string::npos) << report.detail;
        EXPECT_EQ(report.detail.find(plain_response), std::string::npos) << report.detail;
        EXPECT_TRUE(Files(local_.File("Maildir/new")).empty());
        EXPECT_TRUE(Files(local_.File("Maildir/tmp")).empty());
    }
}

// Dovecot always offers UIDL and PIPELINING; an old server may offer
// neither. Then each message is fetched and deleted in turn, one command at
// a time, and keeping mail on the server is refused (it would come again).
TEST_F(FetchTest, ServerWithoutUidlOrPipelining)
{
    const std::map<std::string, std::string> answers = {
        {"CAPA", "-ERR what?\r\n"},
        {"USER", "+OK\r\n"},
        {"PASS", "+OK\r\n"},
        {"LIST", "+OK\r\n1 40\r\n2 40\r\n.\r\n"},
        {"UIDL", "-ERR no UIDL here\r\n"},
        {"RETR", "+OK\r\nSubject: old\r\n\r\n..body\r\n.\r\n"},
        {"DELE", "+OK\r\n"},
        {"QUIT", "+OK bye\r\n"},
    };
    FetchOptions options = ScriptedOptions(5);
    {
        ScriptedPop3Server peer("+OK old server\r\n", answers);
        FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", peer.port())));
        ASSERT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(report.delivered, 2);
        EXPECT_EQ(Delivered(), (std::vector<std::string> {"Subject: old\n\n.body\n", "Subject: old\n\n.body\n"}));
    }
    {
        ScriptedPop3Server peer("+OK old server\r\n", answers);
        options.keep_on_server = true;
        FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", peer.port())));
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
        EXPECT_EQ(report.delivered, 0);
    }
}

// STLS (pop3://) asked of Dovecot's implicit-TLS port: the server waits for
// a TLS hello and never greets. A probe finds the TLS there and says what
// to write, long before io_timeout; a server that is only slow to greet
// (the relay holds its greeting back) is still fetched from, on a new
// connection.
TEST_F(FetchTest, StlsOnAnImplicitTlsPortIsToldToUsePop3s)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted certificate" : "untrusted certificate");
        FetchOptions options = Options(server);
        options.io_timeout_s = 60; // the whole wait is a minute; the probe ends the check first
        if (!trusted)
            options.ca_file.clear();
        FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://localhost:%u", server.pop3s_port())));
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR);
        EXPECT_EQ(report.detail, At("greeting: none in 3 s, and the server answered a TLS hello: this port speaks "
                                    "TLS: use pop3s://localhost:%u",
                                    server.pop3s_port()));
    }
    EXPECT_EQ(server.Log().find("Login: user=<alice>"), std::string::npos);

    ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(1))).empty());
    FaultProxy slow("127.0.0.1", server.pop3_port());
    // The first connection's greeting comes a second after the probe.
    slow.Arm({FaultProxy::Action::kCallThenRelay, FaultProxy::Direction::kToClient, 0},
             [] { std::this_thread::sleep_for(std::chrono::milliseconds(Pop3Session::kGreetingProbeMs + 1000)); });
    FetchOptions options = Options(server);
    options.io_timeout_s = 60;
    FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://localhost:%u", slow.port())));
    EXPECT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.delivered, 1);
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    EXPECT_EQ(slow.transcript().connections, 2u);
}

// A small mailbox for a scripted server: three messages, with PIPELINING so
// that an answer dropped or misread would put every later one out of step.
std::map<std::string, std::string> ThreeMessages()
{
    return {
        {"CAPA", "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n"},
        {"USER", "+OK\r\n"},
        {"PASS", "+OK\r\n"},
        {"LIST", "+OK\r\n1 40\r\n2 40\r\n3 40\r\n.\r\n"},
        {"UIDL", "+OK\r\n1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n.\r\n"},
        {"RETR 1", "+OK\r\nSubject: one\r\n\r\nfirst\r\n.\r\n"},
        {"RETR 2", "+OK\r\nSubject: two\r\n\r\nsecond\r\n.\r\n"},
        {"RETR 3", "+OK\r\nSubject: three\r\n\r\nthird\r\n.\r\n"},
        {"DELE", "+OK\r\n"},
        {"QUIT", "+OK bye\r\n"},
    };
}

// Every line the client sent through `relay`.
std::string Sent(const FaultProxy& relay)
{
    std::string sent;
    for (const std::string& chunk : relay.transcript().client_reads)
        sent += chunk;
    return sent;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// Message 2 is bad in one way; 1 and 3 still arrive and leave the server,
// 2 stays there (no DELE) with a note, and the check says General Error.
TEST_F(FetchTest, OneBadMessageNeverHoldsTheOthers)
{
    std::string huge = "+OK\r\nSubject: two\r\n\r\n";
    for (int i = 0; i < 20000; ++i)
        huge += "padding line " + std::to_string(i) + "\r\n";
    huge += ".\r\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> changes;
        uint64_t max_message_size;
        const char* note;
        bool retr_sent;
    } cases[] = {
        {"RETR refused",
         {{"RETR 2", "-ERR [SYS/TEMP] cannot open it\r\n"}},
         1000,
         "message 2 (UIDL uid-2, 40 bytes) left on the server: the server refused RETR: -ERR [SYS/TEMP] cannot open it",
         true},
        {"larger than listed",
         {{"RETR 2", huge}},
         1u << 30,
         "message 2 (UIDL uid-2, 40 bytes) left on the server: larger than the server said (over 65581 bytes)",
         true},
        {"larger than max_message_size",
         {{"LIST", "+OK\r\n1 40\r\n2 5000\r\n3 40\r\n.\r\n"}},
         1000,
         "message 2 (UIDL uid-2, 5000 bytes) left on the server: larger than max_message_size (1000 bytes)",
         false},
        {"size near 2^64",
         {{"LIST", "+OK\r\n1 40\r\n2 18446744073709551615\r\n3 40\r\n.\r\n"}},
         256u << 20,
         "message 2 (UIDL uid-2, 18446744073709551615 bytes) left on the server: larger than max_message_size "
         "(268435456 bytes)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir local("vx-pop3-bad-");
        std::map<std::string, std::string> answers = ThreeMessages();
        for (const auto& [command, answer] : c.changes)
            answers[command] = answer;
        ScriptedPop3Server peer("+OK hi\r\n", answers);
        FaultProxy relay("127.0.0.1", peer.port());
        FetchOptions options = ScriptedOptions(5);
        options.maildir = local.File("Maildir");
        options.state_dir = local.File("state");
        options.max_message_size = c.max_message_size;
        FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", relay.port())));
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
        EXPECT_EQ(report.detail, "1 message left on the server (see the lines above)");
        EXPECT_EQ(report.delivered, 2);
        std::vector<std::string> got;
        for (const std::string& f : Files(local.File("Maildir/new")))
            got.push_back(TempDir::Read(f));
        EXPECT_TRUE(SameMessages(got, {"Subject: one\n\nfirst\n", "Subject: three\n\nthird\n"}));
        EXPECT_TRUE(Files(local.File("Maildir/tmp")).empty());
        EXPECT_EQ(report.notes, std::vector<std::string> {c.note});
        const std::string sent = Sent(relay);
        EXPECT_NE(sent.find("DELE 1\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("DELE 3\r\n"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("DELE 2\r\n"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("RETR 2\r\n") != std::string::npos, c.retr_sent) << sent;
    }
}

// UIDLs that cannot tell a message apart. Deleting mail, every message is
// fetched (the bad ones as on a server without UIDL, with a note) and the
// check succeeds; keeping mail, the bad ones are left with a note and the
// good ones still arrive once.
TEST_F(FetchTest, UnusableUidlsNeverHoldTheOtherMessages)
{
    const std::string long_uidl(71, 'u');
    struct Case {
        const char* what;
        std::string uidl;
        std::vector<uint32_t> bad;
    } cases[] = {
        {"over 70 characters", "+OK\r\n1 uid-1\r\n2 " + long_uidl + "\r\n3 uid-3\r\n.\r\n", {2}},
        {"shared by two messages", "+OK\r\n1 uid-1\r\n2 same\r\n3 same\r\n.\r\n", {2, 3}},
        {"given twice for one message", "+OK\r\n1 uid-1\r\n2 uid-2\r\n2 uid-2b\r\n3 uid-3\r\n.\r\n", {2}},
        {"missing, and one for a message LIST did not give", "+OK\r\n1 uid-1\r\n3 uid-3\r\n4 uid-4\r\n.\r\n", {2}},
    };
    for (const Case& c : cases) {
        for (bool keep : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (keep ? ", keep_on_server" : ""));
            TempDir local("vx-pop3-uidl-");
            std::map<std::string, std::string> answers = ThreeMessages();
            answers["UIDL"] = c.uidl;
            ScriptedPop3Server peer("+OK hi\r\n", answers);
            FaultProxy relay("127.0.0.1", peer.port());
            FetchOptions options = ScriptedOptions(5);
            options.maildir = local.File("Maildir");
            options.state_dir = local.File("state");
            options.keep_on_server = keep;
            FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", relay.port())));
            const std::string sent = Sent(relay);
            const std::string notes = Joined(report.notes);
            EXPECT_EQ(report.delivered, keep ? 3 - static_cast<int>(c.bad.size()) : 3) << notes;
            EXPECT_EQ(report.status, keep ? B_MAIL_ACCESS_ERROR : 0) << report.detail;
            for (uint32_t n = 1; n <= 3; ++n) {
                const bool bad = std::find(c.bad.begin(), c.bad.end(), n) != c.bad.end();
                const std::string number = std::to_string(n);
                EXPECT_EQ(sent.find("RETR " + number + "\r\n") != std::string::npos, !(keep && bad)) << n;
                EXPECT_EQ(sent.find("DELE " + number + "\r\n") != std::string::npos, !keep) << n;
                EXPECT_EQ(notes.find("message " + number + " (UIDL") != std::string::npos, bad) << notes;
                if (bad) {
                    EXPECT_NE(notes.find(keep ? "left on the server" : "fetched and deleted without a record"),
                              std::string::npos)
                        << notes;
                }
            }
            if (keep) {
                // The good ones were recorded: the next check fetches nothing
                // again but still leaves the bad ones, and says so.
                FetchReport second = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", relay.port())));
                EXPECT_EQ(second.delivered, 0);
                EXPECT_EQ(second.status, B_MAIL_ACCESS_ERROR) << second.detail;
            }
        }
    }
}

// A server whose UIDL comes from a header (here X-UIDL, made from the
// Message-ID) gives a direct copy and a mailing-list copy of one mail the
// same UIDL. Everything is fetched, both copies included, and the mailbox
// ends empty; a later check goes on fetching new mail.
TEST_F(FetchTest, TwoCopiesOfOneMailWithTheSameUidlHoldNothingBack)
{
    DovecotServer::Options dovecot;
    dovecot.uidl_from_header = true;
    DovecotServer server(dovecot);
    ASSERT_SERVER(server);
    const std::string direct = "X-UIDL: 1a2b3c4d@lists.vx.test\nMessage-Id: <1a2b3c4d@lists.vx.test>\n"
                               "From: bob@vx.test\nSubject: the plan\n\nSee you at noon.\n";
    const std::string list_copy = "X-UIDL: 1a2b3c4d@lists.vx.test\nMessage-Id: <1a2b3c4d@lists.vx.test>\n"
                                  "From: bob@vx.test\nList-Id: <team.vx.test>\nSubject: [team] the plan\n\n"
                                  "See you at noon.\n";
    std::vector<std::string> originals = {MakeMessage(1), direct, MakeMessage(2), list_copy, MakeMessage(3)};
    for (const std::string& m : originals)
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(m)).empty());
    const PopLogin login = Login(At("localhost:%u", server.pop3s_port()));

    FetchReport report = MailFetcher(Options(server)).Fetch(login);
    ASSERT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.delivered, 5);
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    EXPECT_TRUE(SameMessages(Delivered(), originals));
    EXPECT_EQ(report.notes.size(), 2u) << Joined(report.notes);
    for (const std::string& note : report.notes)
        EXPECT_NE(note.find("its UIDL is shared with another message"), std::string::npos) << note;

    ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(MakeMessage(4))).empty());
    FetchReport later = MailFetcher(Options(server)).Fetch(login);
    ASSERT_EQ(later.status, 0) << later.detail;
    EXPECT_EQ(later.delivered, 1);
    EXPECT_EQ(Delivered().size(), 6u);
}

// The same mailbox kept on the server: copies that share a UIDL are told
// apart by their header blocks, and identical copies (as on a server whose
// UIDL is a hash of the content) by their place among them. Each arrives
// once, nothing is left with an error, and a copy that comes later arrives
// too.
TEST_F(FetchTest, CopiesWithTheSameUidlArriveOnceWhenMailIsKept)
{
    DovecotServer::Options dovecot;
    dovecot.uidl_from_header = true;
    DovecotServer server(dovecot);
    ASSERT_SERVER(server);
    const std::string copy =
        "X-UIDL: 1a2b3c4d@lists.vx.test\nMessage-Id: <1a2b3c4d@lists.vx.test>\nSubject: x\n\nbody\n";
    const std::vector<std::string> originals = {copy, MakeMessage(1), "List-Id: team\n" + copy, copy};
    for (const std::string& m : originals)
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(m)).empty());
    FetchOptions keep = Options(server);
    keep.keep_on_server = true;
    const PopLogin login = Login(At("localhost:%u", server.pop3s_port()));
    for (int check = 0; check < 2; ++check) {
        SCOPED_TRACE(check);
        FetchReport report = MailFetcher(keep).Fetch(login);
        EXPECT_EQ(report.status, 0) << report.detail << Joined(report.notes);
        EXPECT_EQ(report.delivered, check == 0 ? 4 : 0);
        EXPECT_EQ(server.CountMessages(kUser), 4u);
    }
    EXPECT_TRUE(SameMessages(Delivered(), originals));

    ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(copy)).empty());
    FetchReport later = MailFetcher(keep).Fetch(login);
    EXPECT_EQ(later.status, 0) << later.detail;
    EXPECT_EQ(later.delivered, 1);
    EXPECT_EQ(Delivered().size(), 5u);
    FetchReport again = MailFetcher(keep).Fetch(login);
    EXPECT_EQ(again.status, 0) << again.detail;
    EXPECT_EQ(again.delivered, 0);
}

// UIDLs are case-sensitive: "abc" and "ABC" name two messages. Kept on the
// server, the second arrives once when it comes, and the first is never
// fetched again.
TEST_F(FetchTest, UidlsThatDifferOnlyInCaseAreTwoMessages)
{
    DovecotServer::Options dovecot;
    dovecot.uidl_from_header = true;
    DovecotServer server(dovecot);
    ASSERT_SERVER(server);
    const std::string lower = "X-UIDL: abc\nMessage-Id: <abc@vx.test>\nSubject: lower\n\nfirst\n";
    const std::string upper = "X-UIDL: ABC\nMessage-Id: <ABC@vx.test>\nSubject: upper\n\nsecond\n";
    FetchOptions keep = Options(server);
    keep.keep_on_server = true;
    const PopLogin login = Login(At("localhost:%u", server.pop3s_port()));
    ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(lower)).empty());
    FetchReport first = MailFetcher(keep).Fetch(login);
    ASSERT_EQ(first.status, 0) << first.detail;
    EXPECT_EQ(first.delivered, 1);

    ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(upper)).empty());
    for (int check = 0; check < 2; ++check) {
        SCOPED_TRACE(check);
        FetchReport report = MailFetcher(keep).Fetch(login);
        EXPECT_EQ(report.status, 0) << report.detail;
        EXPECT_EQ(report.delivered, check == 0 ? 1 : 0);
        EXPECT_TRUE(report.notes.empty()) << Joined(report.notes);
    }
    EXPECT_TRUE(SameMessages(Delivered(), {lower, upper}));
    EXPECT_EQ(server.CountMessages(kUser), 2u);
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A server that trickles (50 bytes a second, in its greeting or inside a
// message) no longer keeps a check alive: it ends once io_timeout seconds
// of waiting brought fewer than min_rate bytes a second. A server at some
// 600 bytes a second brings more than min_rate bytes in io_timeout, and is
// still too slow: without the rate the check would run to check_timeout.
TEST_F(FetchTest, TricklingServerEndsTheCheck)
{
    std::string long_body = "+OK\r\nSubject: slow\r\n\r\n";
    for (int i = 0; i < 2000; ++i)
        long_body += "line " + std::to_string(i) + "\r\n";
    long_body += ".\r\n";
    struct Case {
        const char* what;
        std::string greeting;
        ScriptedPop3Server::Pace pace;
        int io_timeout_s;
        int bytes_per_s; // nominal, as the pace gives
    } cases[] = {
        {"in the greeting", "+OK " + std::string(8000, 'x') + "\r\n", {1, 20}, 2, 50},
        {"inside a message", "+OK hi\r\n", {1, 20}, 2, 50},
        {"inside a message, above min_rate bytes per io_timeout", "+OK hi\r\n", {12, 20}, 4, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> answers = ThreeMessages();
        answers["LIST"] = "+OK\r\n1 20000\r\n.\r\n";
        answers["UIDL"] = "+OK\r\n1 uid-1\r\n.\r\n";
        answers["RETR 1"] = long_body;
        ScriptedPop3Server peer(c.greeting, answers, 0, c.pace);
        FetchOptions options = ScriptedOptions(c.io_timeout_s);
        options.check_timeout_s = 15;
        ASSERT_EQ(options.min_rate, 1024);
        const auto start = std::chrono::steady_clock::now();
        FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", peer.port())));
        const std::string io = std::to_string(c.io_timeout_s);
        std::cout << "a server trickling " << c.bytes_per_s << " bytes/s " << c.what << " held the check for "
                  << SecondsSince(start) << " s (io_timeout " << io << " s, min_rate 1024)\n";
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR);
        EXPECT_NE(report.detail.find("timed out: fewer than 1024 bytes/s (min_rate) for " + io + " s (io_timeout): "),
                  std::string::npos)
            << report.detail;
        EXPECT_EQ(report.delivered, 0);
        EXPECT_TRUE(Files(local_.File("Maildir/new")).empty());
        EXPECT_TRUE(Files(local_.File("Maildir/tmp")).empty());
    }
}

// A server fast enough for min_rate but without end is stopped by the
// ceiling on the whole check; nothing half-written stays behind.
TEST_F(FetchTest, CheckTimeoutEndsAnEndlessCheck)
{
    std::string endless = "+OK\r\n";
    while (endless.size() < 4 * 1024 * 1024) // some 20 s at this pace
        endless += "more and more of the same line\r\n";
    endless += ".\r\n";
    std::map<std::string, std::string> answers = ThreeMessages();
    answers["LIST"] = "+OK\r\n1 " + std::to_string(endless.size()) + "\r\n.\r\n";
    answers["UIDL"] = "+OK\r\n1 uid-1\r\n.\r\n";
    answers["RETR 1"] = endless;
    ScriptedPop3Server peer("+OK hi\r\n", answers, 0, {2048, 10}); // about 200 KB/s
    FetchOptions options = ScriptedOptions(1);
    options.check_timeout_s = 2;
    FetchReport report = MailFetcher(options).Fetch(Login(At("pop3://127.0.0.1:%u", peer.port())));
    EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR);
    EXPECT_NE(report.detail.find("timed out: the check took longer than check_timeout (2 s)"), std::string::npos)
        << report.detail;
    EXPECT_EQ(report.delivered, 0);
    EXPECT_TRUE(Files(local_.File("Maildir/tmp")).empty());
}

// A stop request in the middle of a fetch: no DELE goes out after it, the
// messages already delivered stay recorded, and the next check deletes
// them without fetching them again and brings the rest: every message
// once.
TEST_F(FetchTest, StopRequestEndsTheCheckWithoutNewDeletions)
{
    DovecotServer server;
    ASSERT_SERVER(server);
    std::vector<std::string> originals;
    for (int i = 0; i < 40; ++i) {
        originals.push_back(MakeMessage(i, 2000)); // about 30 KB each
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(originals.back())).empty());
    }
    FaultProxy slow("127.0.0.1", server.pop3s_port());
    // 4 KiB each 20 ms: the 40 messages take seconds to pass, far longer
    // than the grace a stop leaves for answers in flight, however late the
    // stop lands after the first message (a slow machine only slows the
    // relay further).
    slow.SetDelay(20);
    StopSignal stop;
    FetchOptions options = Options(server);
    options.stop = &stop;
    std::chrono::steady_clock::time_point raised;
    std::thread stopper([&] {
        WaitUntil([&] { return !Files(local_.File("Maildir/new")).empty(); });
        raised = std::chrono::steady_clock::now();
        stop.Raise();
    });
    FetchReport report = MailFetcher(options).Fetch(Login(At("localhost:%u", slow.port())));
    const double ended_after = SecondsSince(raised);
    stopper.join();
    std::cout << "the check ended " << ended_after << " s after the stop request, " << report.delivered
              << " of 40 delivered\n";
    EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR);
    EXPECT_NE(report.detail.find("stopped: the service was asked to stop"), std::string::npos) << report.detail;
    EXPECT_GE(report.delivered, 1);
    EXPECT_LT(report.delivered, 40);
    // The relay carries TLS, so what went out is read off the server: no
    // DELE took effect (StopRequestWhileTheLastAnswersArriveSendsNoDele
    // reads the commands themselves, over plain POP3).
    EXPECT_EQ(server.CountMessages(kUser), 40u);
    EXPECT_EQ(static_cast<int>(Delivered().size()), report.delivered);

    slow.SetDelay(0); // the rest at full speed, through the same address (the record is the account's)
    FetchReport rest = MailFetcher(Options(server)).Fetch(Login(At("localhost:%u", slow.port())));
    ASSERT_EQ(rest.status, 0) << rest.detail;
    EXPECT_EQ(report.delivered + rest.delivered, 40);
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    EXPECT_TRUE(SameMessages(Delivered(), originals));
}

// A stop request while the answers to every RETR are on their way: they
// come within the grace a stop leaves, and their messages are delivered
// and recorded, but no DELE goes out for them; the next check deletes them
// without fetching them again.
TEST_F(FetchTest, StopRequestWhileTheLastAnswersArriveSendsNoDele)
{
    const std::map<std::string, std::string> answers = ThreeMessages();
    ScriptedPop3Server peer("+OK hi\r\n", answers);
    StopSignal stop;
    // Each RETR is answered once the stop request is out (30 s at most).
    peer.SetResponder("RETR", [&stop, answers](const std::string& line) {
        WaitUntil([&] { return stop.raised(); });
        auto it = answers.find(line);
        return it == answers.end() ? std::string("-ERR no such message\r\n") : it->second;
    });
    auto received = [&] { // what the server read, in one piece
        std::string all;
        for (const std::string& chunk : peer.reads())
            all += chunk;
        return all;
    };
    std::thread stopper([&] {
        WaitUntil([&] { return received().find("RETR 3\r\n") != std::string::npos; });
        stop.Raise();
    });
    FetchOptions options = ScriptedOptions(5);
    options.stop = &stop;
    const PopLogin login = Login(At("pop3://127.0.0.1:%u", peer.port()));
    FetchReport report = MailFetcher(options).Fetch(login);
    stopper.join();
    EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
    EXPECT_NE(report.detail.find("stopped: the service was asked to stop"), std::string::npos) << report.detail;
    EXPECT_EQ(report.delivered, 3);
    EXPECT_EQ(Delivered().size(), 3u);
    EXPECT_EQ(received().find("DELE"), std::string::npos) << received();

    const size_t before = received().size();
    FetchReport rest = MailFetcher(ScriptedOptions(5)).Fetch(login);
    ASSERT_EQ(rest.status, 0) << rest.detail;
    EXPECT_EQ(rest.delivered, 0);
    const std::string sent = received().substr(before);
    for (const char* line : {"DELE 1\r\n", "DELE 2\r\n", "DELE 3\r\n"})
        EXPECT_NE(sent.find(line), std::string::npos) << line << " missing in:\n" << sent;
    EXPECT_EQ(sent.find("RETR"), std::string::npos) << sent;
    EXPECT_EQ(Delivered().size(), 3u);
}

// A server without UIDL whose QUIT answer never comes: the deletions were
// not committed and every message is still there. The next check asks for
// each one's header block (TOP), deletes those it delivered before without
// fetching them again, and fetches only what is new. Once QUIT is
// answered nothing is remembered, so mail with the same header block that
// arrives later is fetched.
TEST_F(FetchTest, WithoutUidlALostQuitAnswerDeliversNothingTwice)
{
    const std::string one = "Subject: one\r\nMessage-Id: <1@vx.test>\r\n\r\n", two = "Subject: two\r\n\r\n";
    std::map<std::string, std::string> answers = {
        {"CAPA", "+OK\r\nUSER\r\nTOP\r\n.\r\n"},
        {"USER", "+OK\r\n"},
        {"PASS", "+OK\r\n"},
        {"LIST", "+OK\r\n1 60\r\n2 40\r\n.\r\n"},
        {"UIDL", "-ERR no UIDL here\r\n"},
        {"RETR 1", "+OK\r\n" + one + "first\r\n.\r\n"},
        {"RETR 2", "+OK\r\n" + two + "second\r\n.\r\n"},
        {"RETR 3", "+OK\r\nSubject: three\r\n\r\nthird\r\n.\r\n"},
        {"TOP 1 0", "+OK\r\n" + one + ".\r\n"},
        {"TOP 2 0", "+OK\r\n" + two + ".\r\n"},
        {"TOP 3 0", "+OK\r\nSubject: three\r\n\r\n.\r\n"},
        {"DELE", "+OK\r\n"},
        {"QUIT", ""}, // no answer: the connection just closes
    };
    ScriptedPop3Server peer("+OK old server\r\n", answers);
    FaultProxy relay("127.0.0.1", peer.port());
    const PopLogin login = Login(At("pop3://127.0.0.1:%u", relay.port()));
    const FetchOptions options = ScriptedOptions(5);

    FetchReport first = MailFetcher(options).Fetch(login);
    EXPECT_EQ(first.status, B_MAIL_ACCESS_ERROR) << first.detail;
    EXPECT_EQ(first.delivered, 2);
    EXPECT_EQ(Sent(relay).find("TOP"), std::string::npos) << "nothing to look for yet";

    peer.SetAnswer("LIST", "+OK\r\n1 60\r\n2 40\r\n3 40\r\n.\r\n");
    peer.SetAnswer("QUIT", "+OK bye\r\n");
    const size_t before = Sent(relay).size();
    FetchReport second = MailFetcher(options).Fetch(login);
    ASSERT_EQ(second.status, 0) << second.detail;
    EXPECT_EQ(second.delivered, 1);
    const std::string sent = Sent(relay).substr(before);
    for (const char* line :
         {"TOP 1 0\r\n", "TOP 2 0\r\n", "TOP 3 0\r\n", "DELE 1\r\n", "DELE 2\r\n", "DELE 3\r\n", "RETR 3\r\n"})
        EXPECT_NE(sent.find(line), std::string::npos) << line << " missing in:\n" << sent;
    EXPECT_EQ(sent.find("RETR 1\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("RETR 2\r\n"), std::string::npos) << sent;
    EXPECT_EQ(Delivered(), (std::vector<std::string> {"Subject: one\nMessage-Id: <1@vx.test>\n\nfirst\n",
                                                      "Subject: three\n\nthird\n", "Subject: two\n\nsecond\n"}));

    peer.SetAnswer("LIST", "+OK\r\n1 60\r\n.\r\n");
    const size_t again = Sent(relay).size();
    FetchReport third = MailFetcher(options).Fetch(login);
    ASSERT_EQ(third.status, 0) << third.detail;
    EXPECT_EQ(third.delivered, 1);
    EXPECT_EQ(Sent(relay).substr(again).find("TOP"), std::string::npos);
}

} // namespace
