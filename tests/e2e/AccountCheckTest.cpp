// vexamund-account check against a private Dovecot on 127.0.0.1: the whole
// transcript it prints for a good login, a wrong password, an untrusted
// certificate, TLS spoken to a plaintext port and a closed port; a scripted
// peer for an old server with neither STLS nor UIDL.
#include <tests/e2e/Installation.h>
#include <tests/e2e/ProgramRun.h>

#include <tests/pop3/ScriptedPop3Server.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/FreePort.h>
#include <tests/support/SleepingCommand.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <regex>

namespace {

// Checked looks for both passwords in the output of every run it is given, so neither may be a
// text that the transcript contains for another reason.
const char kPassword[] = "alice-secret";
const char kWrongPassword[] = "Wrong-Pass-1";

// The line ends are CRLF already, so size() is the number of octets the server reports. For n = 1
// the lines take 27, 24, 20, 2 and 8 bytes, 81 in all, and messages 1 and 2 together give 162.
std::string Message(int n)
{
    return "From: sender@example.test\r\nTo: alice@example.test\r\nSubject: message " + std::to_string(n) +
           "\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

// Runs the real vexamund-account program on account files and settings in a temporary directory. A
// test starts what servers it needs, adds an account, writes the settings and calls Check, which
// also applies the rules common to all results. Where ports or certificate data would differ from
// run to run, it compares the transcript after Stable.
class AccountCheckTest : public ::testing::Test {
protected:
    void SetUp() override { install = std::make_unique<Installation>(dir.path(), VX_VEXAMUND_BIN); }

    // The settings file the check reads, trusting `ca_file`.
    std::string Settings(const std::string& ca_file, int io_timeout = 20)
    {
        // Each call overwrites the same file and returns the same path, so an earlier path then
        // refers to the new settings. The two directories are named but not made, which lets
        // Checked notice a check that makes them.
        return dir.Write("maild.toml", "ca_file = \"" + ca_file + "\"\nconnect_timeout = 10\nio_timeout = " +
                                           std::to_string(io_timeout) + "\n" + "maildir = \"" + dir.File("Maildir") +
                                           "\"\nstate_dir = \"" + dir.File("state") + "\"\n");
    }

    // Returns the run before it is waited for, so that a test can ask for its process ID and send
    // it a signal.
    ProgramRun CheckRun(const std::string& name, const std::string& settings)
    {
        ProgramRun run({VX_ACCOUNT_BIN, "--dir", install->AccountsPath(), "check", name, "--config", settings});
        // Both variables point into the temporary directory, so the settings of whoever runs the
        // tests cannot affect the outcome.
        run.Env("HOME", dir.File("home")).Env("XDG_CONFIG_HOME", dir.File("home/.config"));
        return run;
    }

    ProgramResult Check(const std::string& name, const std::string& settings)
    {
        // Waits up to 60 s, well beyond the default io_timeout of 20 s, so a server that stays
        // silent appears as the check's own message and not as a run cut off here.
        return Checked(CheckRun(name, settings).Wait(60));
    }

    // What every check's result must be: done in time, no password shown,
    // nothing of the service's made.
    ProgramResult Checked(ProgramResult result)
    {
        EXPECT_FALSE(result.timedOut);
        // Both passwords are looked for whichever one the account holds, so callers need not say
        // which was in use.
        for (const char* secret : {kPassword, kWrongPassword}) {
            EXPECT_EQ(result.out.find(secret), std::string::npos) << "password on standard output";
            EXPECT_EQ(result.err.find(secret), std::string::npos) << "password on standard error";
        }
        // Read-only: nothing of the service's is made.
        EXPECT_FALSE(std::filesystem::exists(dir.File("Maildir")));
        EXPECT_FALSE(std::filesystem::exists(dir.File("state")));
        return result;
    }

    // The transcript with what changes between runs (ports, cipher,
    // expiry, the server's greeting) put in a fixed form.
    static std::string Stable(std::string out, const DovecotServer& server)
    {
        // Appended, not "literal" + std::string: GCC 12 warns there (-Wrestrict).
        auto number = [](const char* before, uint16_t port) {
            // The word boundary at the end keeps a port from matching the start of a longer
            // number: ":995" is replaced in "localhost:995 " but not in "localhost:9951".
            std::string pattern = before;
            pattern += std::to_string(port);
            pattern += "\\b";
            return std::regex(pattern);
        };
        // Ports appear in two spellings, ":N" in host names and "port N" in sentences, so each
        // gets a pass of its own.
        for (uint16_t port : {server.pop3s_port(), server.pop3_port()})
            out = std::regex_replace(out, number(":", port), ":PORT");
        for (uint16_t port : {server.pop3s_port(), server.pop3_port()})
            out = std::regex_replace(out, number("port ", port), "port PORT");
        // The protocol version and the cipher depend on what both TLS libraries agree on; the line
        // itself still has to be there.
        out =
            std::regex_replace(out, std::regex("TLS: TLSv1\\.[23], cipher [A-Z0-9_-]+"), "TLS: VERSION, cipher CIPHER");
        out = std::regex_replace(out, std::regex("certificate expires: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC"),
                                 "certificate expires: DATE");
        // Replaces the greeting to the end of its line. Other positive answers, such as "+OK
        // Logged in.", do not begin with the server's name and are still compared word for word.
        out = std::regex_replace(out, std::regex("S: \\+OK Dovecot[^\\n]*"), "S: +OK GREETING");
        return out;
    }

    // Writes the account Default afresh (`user` at `host`, with `password`)
    // and checks it with `settings`: a check that must fail (status 1).
    void CheckRefused(const std::string& user, const std::string& host, const std::string& password,
                      const std::string& settings, ProgramResult* result)
    {
        // Lets a loop check one account after another under the same name. In the first round
        // there is no such file, and remove then just returns false.
        std::filesystem::remove(install->AccountsPath() + "/Default");
        // ASSERT needs a function that returns void, which is why the result goes out through a
        // pointer. It leaves this helper only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(install->AddAccount("Default", user, host, password));
        *result = Check("Default", settings);
        EXPECT_EQ(result->status, 1) << result->out << result->err;
    }

    // The first lines of a transcript, for the user alice and a host with TLS from the start. The
    // mask has 8 stars for a password of 12 characters, so it does not give away the length.
    std::string Header(const std::string& name, const std::string& host, const std::string& settings) const
    {
        return "account: " + name + " (" + install->AccountsPath() + "/" + name + ")\nuser: alice\n" +
               "password: ********\nhost: " + host + " (TLS from the start)\nsettings: " + settings + "\n";
    }

    // Declared before `install`, so it is destroyed after it: the directory outlasts the
    // installation inside it.
    TempDir dir {"vx-check-"};
    std::unique_ptr<Installation> install;
};

// The "S:" lines keep the order of the server's answer, while the summary below them is sorted.
// "SASL PLAIN" is split: the summary lists SASL, and the mechanism gets a line of its own.
const char kCapabilities[] = "C: CAPA\n"
                             "S: +OK\n"
                             "S: CAPA\n"
                             "S: TOP\n"
                             "S: UIDL\n"
                             "S: RESP-CODES\n"
                             "S: PIPELINING\n"
                             "S: AUTH-RESP-CODE\n"
                             "S: USER\n"
                             "S: SASL PLAIN\n"
                             "capabilities: AUTH-RESP-CODE CAPA PIPELINING RESP-CODES SASL TOP UIDL USER\n"
                             "login mechanisms offered: PLAIN\n";

} // namespace

// Compares the whole transcript for equality, so an added, missing or moved line fails the test.
// The other tests look for single passages.
TEST_F(AccountCheckTest, GoodLoginShowsTheWholeSessionAndChangesNothing)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    // AddMessage returns an empty string when it fails. Without the two messages, the counts
    // expected below would be wrong.
    ASSERT_FALSE(dovecot.AddMessage("alice", Message(1)).empty());
    ASSERT_FALSE(dovecot.AddMessage("alice", Message(2)).empty());
    const std::string host = "localhost:" + std::to_string(dovecot.pop3s_port());
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, kPassword));
    const std::string settings = Settings(dovecot.ca_file());

    ProgramResult result = Check("Default", settings);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The transcript belongs on standard output alone, so a good login leaves standard error
    // empty.
    EXPECT_EQ(result.err, "");
    const size_t octets = Message(1).size() + Message(2).size();
    // The expected header goes through Stable as well, because its host holds the real port; both
    // sides then read ":PORT".
    EXPECT_EQ(Stable(result.out, dovecot), Stable(Header("Default", host, settings), dovecot) +
                                               "ca_file: " + dovecot.ca_file() + "\n" +
                                               "connected to 127.0.0.1 port PORT\n"
                                               "TLS: VERSION, cipher CIPHER\n"
                                               "certificate subject: CN = localhost\n"
                                               "certificate issuer: CN = Vexamund Test CA\n"
                                               "certificate names: DNS:localhost, IP:127.0.0.1\n"
                                               "certificate expires: DATE\n"
                                               "certificate: trusted\n"
                                               "S: +OK GREETING\n" +
                                               kCapabilities +
                                               // STAT waits for the login's answer.
                                               "C: AUTH PLAIN ********\n"
                                               "S: +OK Logged in.\n"
                                               "login: accepted with AUTH PLAIN\n"
                                               "C: STAT\n"
                                               "S: +OK 2 " +
                                               std::to_string(octets) +
                                               "\n"
                                               "mailbox: 2 messages, " +
                                               std::to_string(octets) +
                                               " octets\n"
                                               "C: QUIT\n"
                                               "S: +OK Logging out.\n"
                                               "result: the login works\n");
    // Prints the transcript as it was, with the real port, cipher and dates, for whoever reads the
    // test's output.
    std::cout << "----- good login -----\n" << result.out;
    // Both messages are still there: the check ended its session without deleting any.
    EXPECT_EQ(dovecot.CountMessages("alice"), 2u);
}

TEST_F(AccountCheckTest, WrongPasswordShowsTheServersAnswerAndWhatToChange)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string host = "localhost:" + std::to_string(dovecot.pop3s_port());
    // An account not named Default, so that the advice in the transcript has to name the right
    // account to match.
    ASSERT_TRUE(install->AddAccount("work", "alice", host, kWrongPassword));
    const std::string settings = Settings(dovecot.ca_file());

    ProgramResult result = Check("work", settings);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    std::string out = Stable(result.out, dovecot);
    // Nothing goes out behind the refused login.
    const std::string tail = std::string("C: AUTH PLAIN ********\n") +
                             "S: -ERR [AUTH] Authentication failed.\n"
                             "result: failed (status 0x80008002): login refused: server said: -ERR [AUTH] "
                             "Authentication failed.\n"
                             "fix: check the password (vexamund-account set work password) and the user name "
                             "(vexamund-account set work user --value NAME)\n";
    // Has to stop the test when the output is too short: the subtraction below is unsigned and
    // would wrap to a huge position, for which substr throws.
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    // Shows that the session got past TLS and the capabilities, so the failure is that of the
    // login and not of the connection.
    EXPECT_NE(out.find(kCapabilities), std::string::npos) << out;
    EXPECT_NE(out.find("certificate: trusted\n"), std::string::npos) << out;
    std::cout << "----- wrong password -----\n" << result.out;
}

TEST_F(AccountCheckTest, UntrustedCertificateSaysWhyAndWhatToSet)
{
    DovecotServer::Options options;
    // The server presents a certificate that it signed itself, so subject and issuer are both
    // localhost in the transcript below.
    options.self_signed = true;
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string host = "localhost:" + std::to_string(dovecot.pop3s_port());
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, kPassword));
    const std::string settings = Settings(dovecot.ca_file());

    ProgramResult result = Check("Default", settings);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // The same sentence is expected twice, on the certificate's line and in the result, so both
    // have to give the same reason.
    const std::string problem = "certificate for localhost not trusted (self-signed): add its CA with ca_file";
    EXPECT_EQ(Stable(result.out, dovecot), Stable(Header("Default", host, settings), dovecot) +
                                               "ca_file: " + dovecot.ca_file() + "\n" +
                                               "connected to 127.0.0.1 port PORT\n"
                                               "TLS: VERSION, cipher CIPHER (the handshake broke off)\n"
                                               "certificate subject: CN = localhost\n"
                                               "certificate issuer: CN = localhost\n"
                                               "certificate names: DNS:localhost, IP:127.0.0.1\n"
                                               "certificate expires: DATE\n"
                                               "certificate: refused: " +
                                               problem +
                                               "\n"
                                               "result: failed (status 0x80008004): " +
                                               problem + "\n");
    // The server's own log confirms that no login took place after the certificate was refused.
    EXPECT_EQ(dovecot.Log().find("Login: user=<alice>"), std::string::npos);
    std::cout << "----- untrusted certificate -----\n" << result.out;
}

TEST_F(AccountCheckTest, PlaintextPortAndClosedPortSayWhatToSet)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const uint16_t closed = FreePort::Get();
    // `result` is a passage that the raw output must contain. It is not put through Stable, so
    // real port numbers go into it.
    struct Case {
        std::string host;
        std::string result;
    } cases[] = {
        {"localhost:" + std::to_string(dovecot.pop3_port()),
         "result: failed (status 0x80008004): TLS handshake failed: the server does not answer in TLS"},
        {"127.0.0.1:" + std::to_string(closed),
         "result: failed (status 0x80008003): connection refused by 127.0.0.1 port " + std::to_string(closed) +
             ": no server listens there; check the port in the account's host (995 for TLS, pop3://name for STLS "
             "on 110)\n"
             "fix: check the host (vexamund-account set Default host --value HOST)\n"},
    };
    const std::string settings = Settings(dovecot.ca_file());
    for (const Case& c : cases) {
        ProgramResult result;
        // Uses the name Default each time, which the advice in the second case repeats.
        ASSERT_NO_FATAL_FAILURE(CheckRefused("alice", c.host, kPassword, settings, &result));
        EXPECT_NE(result.out.find(c.result), std::string::npos) << result.out;
    }
    // The plaintext port: what to write instead.
    ASSERT_TRUE(install->AddAccount("Plain", "alice", "localhost:" + std::to_string(dovecot.pop3_port()), kPassword));
    ProgramResult plain = Check("Plain", settings);
    EXPECT_NE(Stable(plain.out, dovecot)
                  .find("(localhost:PORT is a plaintext port?): for STLS on it write the host as "
                        "pop3://localhost:PORT, or use the server's TLS port (usually 995)\n"),
              std::string::npos)
        << plain.out;
    // Holds for both checks of the plaintext port: the server answered there, but no login reached
    // it.
    EXPECT_EQ(dovecot.Log().find("Login: user=<alice>"), std::string::npos);
}

// An IMAP account: the upgrade, the capabilities, the login and the
// folder's count, and nothing changed on the server.
TEST_F(AccountCheckTest, ImapAccountShowsItsLoginAndTheFoldersCount)
{
    DovecotServer::Options options;
    options.imap = true;
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    ASSERT_FALSE(dovecot.AddMessage("alice", Message(1)).empty());
    ASSERT_FALSE(dovecot.AddMessage("alice", Message(2)).empty());
    const std::string host = "imap://localhost:" + std::to_string(dovecot.imap_port());
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, kPassword));
    ProgramResult result = Check("Default", Settings(dovecot.ca_file()));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string out = Stable(result.out, dovecot);
    // Looked for in the raw output, because Stable replaces the two POP3 ports and the IMAP port
    // is not among them.
    EXPECT_NE(result.out.find("host: " + host + " (IMAP: plain, then STARTTLS)\n"), std::string::npos) << out;
    const size_t starttls =
        out.find("C: a1 STARTTLS\nS: a1 OK Begin TLS negotiation now.\nTLS: VERSION, cipher CIPHER\n");
    // The position is where the next search starts, so the test stops here if the upgrade is
    // missing.
    ASSERT_NE(starttls, std::string::npos) << out;
    // Searched from the upgrade onwards: the certificate's line must come after it, directly
    // followed by the CAPABILITY command sent inside TLS.
    EXPECT_NE(out.find("certificate: trusted\nC: a2 CAPABILITY\n", starttls), std::string::npos) << out;
    EXPECT_NE(out.find("login mechanisms offered: PLAIN\n"), std::string::npos) << out;
    // UIDL belongs to POP3, so neither the command nor a remark about it has a place in an IMAP
    // session.
    EXPECT_EQ(out.find("UIDL"), std::string::npos) << out;
    EXPECT_NE(out.find("C: a3 AUTHENTICATE PLAIN ********\n"), std::string::npos) << out;
    EXPECT_NE(out.find("login: accepted with AUTHENTICATE PLAIN\n"), std::string::npos) << out;
    // EXAMINE opens a folder read-only, while SELECT would open it for changes; the check further
    // down that no SELECT was sent belongs to the same rule.
    EXPECT_NE(out.find("C: a4 EXAMINE \"INBOX\"\n"), std::string::npos) << out;
    const size_t octets = Message(1).size() + Message(2).size();
    // Messages 1 and 2 have 81 octets each, so the line reads "2 messages, 162 octets", as it
    // would over POP3.
    EXPECT_NE(out.find("mailbox: 2 messages, " + std::to_string(octets) + " octets\n"), std::string::npos) << out;
    EXPECT_NE(out.find("result: the login works\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
    EXPECT_EQ(out.find(" SELECT "), std::string::npos) << "nothing changes on the server: " << out;
    EXPECT_EQ(dovecot.CountMessages("alice"), 2u);
}

TEST_F(AccountCheckTest, StlsAccountShowsTheUpgradeAndTheCertificateAfterIt)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string host = "pop3://localhost:" + std::to_string(dovecot.pop3_port());
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, kPassword));
    ProgramResult result = Check("Default", Settings(dovecot.ca_file()));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string out = Stable(result.out, dovecot);
    EXPECT_NE(out.find("host: pop3://localhost:PORT (plain POP3, then STLS)\n"), std::string::npos) << out;
    const size_t stls = out.find("C: STLS\nS: +OK Begin TLS negotiation now.\nTLS: VERSION, cipher CIPHER\n");
    ASSERT_NE(stls, std::string::npos) << out;
    // The greeting has to come in plain text before the upgrade. If it is missing, find gives
    // npos, the largest value, so the comparison fails in that case too.
    EXPECT_LT(out.find("connected to 127.0.0.1 port PORT\nS: +OK GREETING\n"), stls) << out;
    // CAPA directly after the certificate's line shows that the capabilities are asked for inside
    // TLS.
    EXPECT_NE(out.find("certificate: trusted\nC: CAPA\n", stls), std::string::npos) << out;
    EXPECT_NE(out.find("login: accepted with AUTH PLAIN\n"), std::string::npos) << out;
}

TEST_F(AccountCheckTest, WrongSecurityForThePortSaysWhatToWrite)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string tls = "localhost:" + std::to_string(dovecot.pop3s_port());
    // The address is made a std::string first, so that the port can be appended with +.
    const std::string plain = std::string(DovecotServer::plain_address()) + ":" + std::to_string(dovecot.plain_port());
    struct Case {
        std::string host;
        std::string result;
    } cases[] = {
        // STLS asked of a port that expects TLS from the start: no greeting comes.
        {"pop3://" + tls,
         "result: failed (status 0x80008004): greeting: timed out: no answer for io_timeout (1 s) (if " + tls +
             " expects TLS from the start, write the host as pop3s://" + tls + ")\n"},
        // A server without TLS at all.
        {"pop3://" + plain, "result: failed (status 0x80008004): server does not offer STLS: use its TLS port "
                            "(pop3s://" +
                                std::string(DovecotServer::plain_address()) + " or " + DovecotServer::plain_address() +
                                ":995)\n"},
    };
    // A timeout of 1 s keeps the first case short. The message repeats the figure as "(1 s)", so
    // the number here and the text above have to change together.
    const std::string settings = Settings(dovecot.ca_file(), 1);
    for (const Case& c : cases) {
        ProgramResult result;
        ASSERT_NO_FATAL_FAILURE(CheckRefused("alice", c.host, kPassword, settings, &result));
        EXPECT_NE(result.out.find(c.result), std::string::npos) << result.out;
        // In neither case is there TLS on the connection, so the login must not have been sent.
        EXPECT_EQ(result.out.find("C: AUTH"), std::string::npos) << result.out;
    }

    // With an io_timeout longer than the probe's wait, a TLS hello finds the
    // TLS on the port within seconds, and the transcript shows its answer.
    ProgramResult result;
    // The timeout of 50 s leaves room for the probe, which comes after 3 s without a greeting, and
    // stays below the 60 s that Check waits. A timeout here longer than that would end the run
    // before the check could report it.
    ASSERT_NO_FATAL_FAILURE(
        CheckRefused("alice", "pop3://" + tls, kPassword, Settings(dovecot.ca_file(), 50), &result));
    const std::string out = Stable(result.out, dovecot);
    // The TLS line comes directly after the connection, with no greeting between them: it belongs
    // to the probe's connection to a server that waits for the client to speak first.
    EXPECT_NE(out.find("connected to 127.0.0.1 port PORT\nTLS: VERSION, cipher CIPHER\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nresult: failed (status 0x80008004): greeting: none in 3 s, and the server answered a TLS "
                       "hello: this port speaks TLS: use pop3s://localhost:PORT\n"),
              std::string::npos)
        << out;
}

TEST_F(AccountCheckTest, FieldsTheServiceWouldRefuseAreNamedBeforeAnyConnection)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string tls = "localhost:" + std::to_string(dovecot.pop3s_port());
    // Each case spoils one field and leaves the other usable: a host without a port after its
    // colon, a scheme that is not known for mail, a user name with a space. The status differs
    // with the field, 0x80008003 for the host and 0x80008001 for the user.
    struct Case {
        std::string user, host;
        std::string result;
    } cases[] = {
        {"alice", "localhost:",
         "result: failed (status 0x80008003): bad host setting: no port after ':'\n"
         "fix: check the host (vexamund-account set Default host --value HOST)\n"},
        {"alice", "https://" + tls,
         "result: failed (status 0x80008003): bad host setting: only pop3s:// and imaps:// (TLS), pop3:// (STLS) "
         "and imap:// (STARTTLS) addresses are understood\n"},
        {"alice smith", tls,
         "result: failed (status 0x80008001): bad user name: the user name holds a space\n"
         "fix: check the user name (vexamund-account set Default user --value NAME)\n"},
    };
    const std::string settings = Settings(dovecot.ca_file());
    for (const Case& c : cases) {
        ProgramResult result;
        ASSERT_NO_FATAL_FAILURE(CheckRefused(c.user, c.host, kPassword, settings, &result));
        EXPECT_NE(result.out.find(c.result), std::string::npos) << result.out;
        // A real server runs on that port, so the missing line means that the check stopped by
        // itself and not that nothing was listening.
        EXPECT_EQ(result.out.find("connected to"), std::string::npos) << result.out;
    }

    // A value longer than the record's field is used cut, as the utility
    // does, and the transcript says so.
    ProgramResult cut;
    // The password has 12 characters, and 30 more make 42. Cut to 31, it still ends in 19 of the
    // added ones, so the server refuses it. The login does go out here, unlike in the cases above.
    ASSERT_NO_FATAL_FAILURE(CheckRefused("alice", tls, std::string(kPassword) + std::string(30, 'x'), settings, &cut));
    EXPECT_NE(cut.out.find("note: the password is longer than 31 characters; the utility uses the first 31 "
                           "(fix it with: vexamund-account set Default password)\n"),
              std::string::npos)
        << cut.out;
    // The note may give the length but not the value: neither the full nor the cut password may
    // appear in the output.
    EXPECT_EQ(cut.out.find(std::string(kPassword) + "xxx"), std::string::npos);
    EXPECT_NE(cut.out.find("S: -ERR [AUTH] Authentication failed.\n"), std::string::npos) << cut.out;
    EXPECT_EQ(dovecot.Log().find("Login: user=<alice>"), std::string::npos);
}

// Ctrl-C (SIGINT) or SIGTERM while the check waits for its secret (a
// password_command that sleeps) or for the server's answer to its login
// ends the check at once, with password_timeout and io_timeout far off
// (60 s): the command is killed and reaped, the transcript ends with
// "result: interrupted" and the status is 1, as for an interrupted
// sign-in. The 10 s limit guards the test; it is no measurement.
TEST_F(AccountCheckTest, CtrlCOrSigtermEndsTheCheckAndLeavesNothingRunning)
{
    // The answer to CAPA offers no STLS, so the session stays in plain text and reaches PASS. The
    // empty answer there leaves the check waiting for as long as io_timeout allows.
    ScriptedPop3Server peer("+OK hi\r\n", {{"CAPA", "+OK\r\nUSER\r\n.\r\n"},
                                           {"USER", "+OK\r\n"},
                                           {"PASS", ""}, // never answered
                                           {"QUIT", "+OK bye\r\n"}});
    ASSERT_NE(peer.port(), 0);
    const std::string host = "pop3://127.0.0.1:" + std::to_string(peer.port());
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, kPassword));
    // allow_plaintext is needed because this server has no TLS; without it the login would not be
    // sent, and there would be nothing to interrupt.
    const std::string base = "allow_plaintext = true\nconnect_timeout = 10\nio_timeout = 60\nmaildir = \"" +
                             dir.File("Maildir") + "\"\nstate_dir = \"" + dir.File("state") + "\"\n";
    // Where the check stands when the signal comes: before it has the secret, or after it has sent
    // it.
    enum class Waits { kPasswordCommand, kLogin };
    struct Case {
        const char* name;
        int signal;
        Waits waits;
    } cases[] = {
        {"SIGINT in password_command", SIGINT, Waits::kPasswordCommand},
        {"SIGTERM in password_command", SIGTERM, Waits::kPasswordCommand},
        {"SIGINT in the login", SIGINT, Waits::kLogin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SleepingCommand command(dir);
        // The settings are written anew for each case. Only the cases that wait for a command get
        // an [[account]] entry; the login case uses the password from the account file.
        const std::string settings =
            dir.Write("maild.toml", c.waits == Waits::kLogin
                                        ? base
                                        : base + "[[account]]\nuser = \"alice\"\nhost = \"" + host +
                                              "\"\npassword_timeout = 60\npassword_command = " + command.Toml() + "\n");
        // Written by the thread that starts the program and read by this one, hence atomic. It is
        // declared before `run`, whose destructor waits for that thread, so the thread cannot
        // outlive it.
        std::atomic<int> pid {0};
        // Wait blocks until the program ends, so it runs on a second thread and leaves this one
        // free to send the signal.
        std::future<ProgramResult> run =
            std::async(std::launch::async, [&] { return CheckRun("Default", settings).Pid(&pid).Wait(60); });
        pid_t started = -1;
        // The signal must arrive in the wait that the case is about. The command shows that by
        // running, the login by PASS having reached the server. One case alone gets as far as
        // PASS, so a line read in an earlier round cannot be mistaken for it.
        if (c.waits == Waits::kPasswordCommand) {
            started = command.WaitRunning();
            ASSERT_GT(started, 0);
        } else {
            ASSERT_TRUE(WaitUntil([&] {
                for (const std::string& read : peer.reads())
                    if (read.find("PASS ") != std::string::npos)
                        return true;
                return false;
            }));
        }
        // The check must still be running when the signal is sent; otherwise an end of its own
        // could pass for an interruption.
        ASSERT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(pid.load(), c.signal), 0);
        ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the check goes on";
        std::cout << c.name << ": ended "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()
                  << " s after the signal\n";
        // An interrupted run is held to the same rules as a finished one: no password in the
        // output and neither of the service's directories made.
        ProgramResult result = Checked(run.get());
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("\nresult: interrupted\n"), std::string::npos) << result.out;
        // An interruption is not to be reported as a failed login, although the exit status is 1
        // for both.
        EXPECT_EQ(result.out.find("result: failed"), std::string::npos) << result.out;
        // `started` stays -1 in the login case, where no command was run.
        if (started > 0) {
            EXPECT_TRUE(SleepingCommand::Reaped(started)) << "password_command still runs (or was never reaped)";
        }
    }
}

// The check takes the secret where the service does: from the account's
// [[account]] entry, here a password command (the file holds none), and it
// says so; a failing command ends the check before any connection.
TEST_F(AccountCheckTest, SecretFromTheSettingsEntryAsTheServiceTakesIt)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string host = "localhost:" + std::to_string(dovecot.pop3s_port());
    // An empty password in the account file leaves the settings entry as the one source of the
    // secret.
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, ""));
    // The file ends in a newline, which cat prints too. The login can succeed only if that newline
    // does not become part of the password.
    const std::string secret = dir.Write("secret", std::string(kPassword) + "\n");
    const std::string entry = "[[account]]\nuser = \"alice\"\nhost = \"" + host + "\"\n";
    std::string settings = Settings(dovecot.ca_file());
    // The entry has to come after the general settings: in TOML, a key that follows a table header
    // belongs to that table. The original text is kept in `base`, so that each variant starts from
    // it.
    std::string base = TempDir::Read(settings);
    dir.Write("maild.toml", base + entry + "password_command = [\"cat\", \"" + secret + "\"]\n");

    ProgramResult result = Check("Default", settings);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\npassword: ******** (from password_command)\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nresult: the login works\n"), std::string::npos) << result.out;

    // Same path, new content: `settings` still names the file, but the command now exits with
    // status 1 and prints nothing.
    dir.Write("maild.toml", base + entry + "password_command = [\"/bin/false\"]\n");
    result = Check("Default", settings);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("\npassword: (not available) (from password_command)\nresult: failed (status "
                              "0x80008004): password_command '/bin/false': exited with status 1\n"),
              std::string::npos)
        << result.out;
    // Without a secret there is nothing to log in with, so the server must not even be contacted.
    EXPECT_EQ(result.out.find("connected to"), std::string::npos) << result.out;
}

// An entry is the account's when its host means the same server the same
// way, however it is written; one that does not, for an account with no
// password of its own, is named in a note, and the fix is the entry's.
TEST_F(AccountCheckTest, EntryMatchesTheHostByWhatItMeansAndANearMissIsNamed)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string port = std::to_string(dovecot.pop3s_port());
    ASSERT_TRUE(install->AddAccount("Default", "alice", "pop3s://localhost:" + port, ""));
    const std::string secret = dir.Write("secret", std::string(kPassword) + "\n");
    const std::string settings = Settings(dovecot.ca_file());
    const std::string base = TempDir::Read(settings);
    // Writes the settings with a single entry for `host`; the account itself stays as it was
    // added, so each call tries another spelling against it.
    auto entry = [&](const std::string& host) {
        dir.Write("maild.toml", base + "[[account]]\nuser = \"alice\"\nhost = \"" + host +
                                    "\"\npassword_command = [\"cat\", \"" + secret + "\"]\n");
    };

    entry("localhost:" + port);
    ProgramResult result = Check("Default", settings);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\npassword: ******** (from password_command)\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("note:"), std::string::npos) << result.out;

    entry("pop3://localhost:" + port);
    result = Check("Default", settings);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("\npassword: (empty)\n"), std::string::npos) << result.out;
    const std::string line_count = std::to_string(std::count(base.begin(), base.end(), '\n') + 1);
    // The note shows both hosts as written and, in brackets, what each one means, so that the
    // difference between them can be seen although name and port agree.
    EXPECT_NE(result.out.find("\nnote: the account has no password and no [[account]] entry in " + settings +
                              " is for user \"alice\" at host \"pop3s://localhost:" + port + "\" (localhost:" + port +
                              ", TLS from the start); entries that came close: line " + line_count +
                              ": host \"pop3://localhost:" + port + "\" (localhost:" + port +
                              ", plain POP3 then STLS)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\nfix: the login went out with an empty password: make the [[account]] entry's user "
                              "and host those of the account (in " +
                              settings + "; see the note above)"),
              std::string::npos)
        << result.out;
    // The usual advice would send the user to the password in the account file, but here the entry
    // is what has to change.
    EXPECT_EQ(result.out.find("fix: check the password"), std::string::npos) << result.out;
}

// A pop3:// server on loopback that offers neither STLS nor UIDL, with
// allow_plaintext: the check says that the login goes without TLS, and that
// keep_on_server cannot work there.
TEST_F(AccountCheckTest, PlainServerWithoutUidlIsToldAsItIs)
{
    // CAPA offers USER alone: no STLS, so no TLS, no UIDL, and no SASL mechanism, so the login
    // goes by USER and PASS.
    ScriptedPop3Server peer("+OK hi\r\n", {{"CAPA", "+OK\r\nUSER\r\n.\r\n"},
                                           {"USER", "+OK\r\n"},
                                           {"PASS", "+OK in\r\n"},
                                           {"STAT", "+OK 0 0\r\n"},
                                           {"QUIT", "+OK bye\r\n"}});
    ASSERT_NE(peer.port(), 0);
    ASSERT_TRUE(install->AddAccount("Default", "alice", "pop3://127.0.0.1:" + std::to_string(peer.port()), kPassword));
    const std::string settings =
        dir.Write("maild.toml", "allow_plaintext = true\nconnect_timeout = 10\nio_timeout = 10\n"
                                "maildir = \"" +
                                    dir.File("Maildir") + "\"\nstate_dir = \"" + dir.File("state") + "\"\n");
    ProgramResult result = Check("Default", settings);
    // The missing UIDL earns a note but does not make the check fail, because the login itself
    // works.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Expected as one unbroken passage, so both remarks have to appear before the first login
    // command goes out.
    EXPECT_NE(result.out.find("capabilities: USER\n"
                              "TLS: none: the server does not offer STLS; the login goes without TLS "
                              "(allow_plaintext = true, loopback)\n"
                              "note: the server does not offer UIDL: keep_on_server cannot work with it (each check "
                              "would fetch the same mail again)\n"
                              "C: USER alice\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("result: the login works\n"), std::string::npos) << result.out;
}
