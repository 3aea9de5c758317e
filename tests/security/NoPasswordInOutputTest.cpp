// No password reaches an output: the service's log over good and failing
// logins (POP3 over STLS against Dovecot, SMTP AUTH against the SMTP
// server), a core of the service, and vexamund-account's output, also where
// a server echoes the password back. The account files that hold passwords
// are private.
#include <tests/security/QueuedMessage.h>

#include <kit/mail/MailKit.h>
#include <mailservice/common/Log.h>
#include <tests/pop3/ScriptedPop3Server.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/FreePort.h>
#include <tests/support/MaildRun.h>
#include <tests/support/MailService.h>
#include <tests/support/MissingTool.h>
#include <tests/support/PopAccount.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// HoldsNoPassword searches for exactly these two, so tests that rely on it must install no other
// password. The odd spelling keeps ordinary log text from matching by chance.
constexpr char kPassword[] = "Vx-0utput-s3cret";
constexpr char kWrong[] = "Vx-wr0ng-s3cret";

// The password in every form a log line could carry it: as is, and as
// SASL PLAIN / LOGIN send it in base64.
std::vector<std::string> Forms(const std::string& user, const std::string& password)
{
    // Turns each three bytes into four characters: "Vx-" becomes "Vngt". The unsigned char casts
    // keep bytes above 0x7f from turning negative and indexing outside the table.
    auto base64 = [](const std::string& in) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t i = 0;
        // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
        // bytes.
        for (; i + 2 < in.size(); i += 3) {
            unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
            out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
        }
        // One byte left over gives two characters and "==", two bytes give three characters and
        // "=". A length divisible by three needs no padding.
        if (in.size() - i == 1) {
            unsigned v = (unsigned char)in[i] << 16;
            out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
        } else if (in.size() - i == 2) {
            unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
            out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
        }
        return out;
    };
    // PLAIN encodes NUL, user, NUL, password as one string. For "alice" the password starts at
    // byte 7, not on a three-byte boundary, so its own base64 form would not show up inside; that
    // is why both encodings are searched for. std::string(1, '\0') is needed to start with a real
    // NUL.
    return {password, base64(std::string(1, '\0') + user + '\0' + password), base64(password)};
}

::testing::AssertionResult HoldsNoPassword(const std::string& text)
{
    // The user name is fixed because the accounts in these tests all belong to "alice". The first
    // form found ends the search and is named in the failure.
    for (const char* password : {kPassword, kWrong})
        for (const std::string& form : Forms("alice", password))
            if (text.find(form) != std::string::npos)
                return ::testing::AssertionFailure() << "holds a password (" << form << ")";
    return ::testing::AssertionSuccess();
}

// Writes account 0 every time, so a later call replaces the password and host of an earlier one.
// An ASSERT in here leaves only this function, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void Install(const char* password, const std::string& host)
{
    mail_pop_account a = PopAccount("alice", password, host);
    std::strcpy(a.reply_to, "alice@vx.test");
    ASSERT_EQ(set_pop_account(&a, 0, true), 0);
}

// Takes the service through a refused login, a refused send, a good check, a good send and an
// unreachable host, and searches the output only after all of them. The order matters: the message
// refused under the wrong password is the one that goes out under the right one.
TEST(NoPasswordInOutput, ServiceLogOverGoodAndFailedLoginsAndSends)
{
    DovecotServer::Options o;
    o.users = {{"alice", kPassword}};
    DovecotServer dovecot(o);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    TempDir dir("vx-sec-nopw-");
    ::mkdir(dir.File("smtp").c_str(), 0700);
    // Uses the CA of the Dovecot server, so the single ca_file in the settings covers both
    // servers.
    SmtpServer smtp(dir.File("smtp"), SmtpServer::Starttls(dovecot.ca(), "alice", kPassword));

    // With smtp_login set to "account", sending uses the password of the POP account. Installing
    // kWrong therefore makes both the check and the send fail.
    const std::string config =
        dir.Write("maild.toml", "state_dir = \"" + dir.File("state") + "\"\nmaildir = \"" + dir.File("Maildir") +
                                    "\"\noutbox = \"" + dir.File("outbox") + "\"\nsent = \"" + dir.File("sent") +
                                    "\"\nca_file = \"" + dovecot.ca_file() + "\"\nsmtp = \"smtp://localhost:" +
                                    std::to_string(smtp.port()) + "\"\nsmtp_login = \"account\"\nio_timeout = 10\n");
    MailService service(dir.path(), MailService::SettingsFile(config));
    ASSERT_TRUE(service.Start());

    auto queue = [&] { ASSERT_NO_FATAL_FAILURE(QueueMessage(dir, dir.File("outbox"))); };
    const std::string host = "pop3://localhost:" + std::to_string(dovecot.pop3_port());
    // Gives the good login one message to fetch, so the count of 1 shows that mail really came
    // through.
    dovecot.AddMessage("alice", "From: a@vx.test\r\nSubject: one\r\n\r\nbody\r\n");
    int32_t count = 0;
    ASSERT_NO_FATAL_FAILURE(Install(kWrong, host));
    EXPECT_EQ(check_for_mail(&count), B_MAIL_WRONG_PASSWORD);
    ASSERT_NO_FATAL_FAILURE(queue());
    EXPECT_EQ(send_queued_mail(), B_MAIL_WRONG_PASSWORD);
    ASSERT_NO_FATAL_FAILURE(Install(kPassword, host));
    EXPECT_EQ(check_for_mail(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(send_queued_mail(), 0);
    // Exactly one message: the refused attempt delivered nothing.
    EXPECT_EQ(smtp.Messages().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(
        Install(kPassword, "pop3s://localhost:" + std::to_string(FreePort::Get()))); // nobody listens
    EXPECT_EQ(check_for_mail(&count), B_MAIL_UNKNOWN_HOST);
    // Ended before the log and files are read, so that nothing is written behind the search.
    service.Process()->Terminate();

    EXPECT_TRUE(HoldsNoPassword(TempDir::Read(service.Log()))) << TempDir::Read(service.Log());
    // Every file the service wrote besides its accounts record.
    for (const char* sub : {"/Maildir/new", "/sent/new", "/state"}) {
        // A directory that does not exist is skipped without a failure.
        if (DIR* d = ::opendir((dir.path() + sub).c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                // The accounts record is left out because it is where the service keeps the
                // password.
                if (name[0] == '.' || name == "accounts")
                    continue;
                EXPECT_TRUE(HoldsNoPassword(TempDir::Read(dir.path() + sub + "/" + name))) << sub << "/" << name;
            }
            ::closedir(d);
        }
    }
}

TEST(NoPasswordInOutput, TheServiceLeavesNoCore)
{
    TempDir dir("vx-sec-core-");
    const std::string config = dir.Write("maild.toml", "state_dir = \"" + dir.File("state") + "\"\nmaildir = \"" +
                                                           dir.File("Maildir") + "\"\n");
    ::mkdir(dir.File("cwd").c_str(), 0700);
    // The shell allows cores; the service must take that back itself.
    MaildRun maild(
        MaildRun::Launch {{"--config", config, "--socket", dir.File("mail.sock")},
                          dir.File("maild.log"),
                          {"sh", "-c", "cd '" + dir.File("cwd") + "' && ulimit -c unlimited && exec \"$@\"", "sh"}});
    // -1 means the daemon serves its socket; a daemon that exited would make the rest pointless.
    ASSERT_EQ(maild.Outcome(dir.File("mail.sock")), -1) << TempDir::Read(maild.Log());
    MaildRun::UseForMailCalls(dir.File("mail.sock"));
    // Puts the password into the running process, so that a core would have something to give
    // away.
    ASSERT_NO_FATAL_FAILURE(Install(kPassword, "localhost"));
    // The shell replaces itself through exec, so this pid is the daemon's and the limits are its
    // own.
    const std::string limits = TempDir::Read("/proc/" + std::to_string(maild.pid()) + "/limits");
    // The two zeros are the soft and the hard limit. The text must match the kernel's column
    // spacing exactly.
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
    // SIGQUIT dumps core by default, and no sanitizer runtime handles it.
    ASSERT_EQ(::kill(maild.pid(), SIGQUIT), 0);
    // Death by a signal is reported as 128 plus its number: SIGQUIT is 3, so 131.
    EXPECT_EQ(maild.WaitForExit(), 128 + SIGQUIT);
    const std::string pattern = TempDir::Read("/proc/sys/kernel/core_pattern");
    // A pattern starting with '|' hands cores to a program instead of writing a file, so looking
    // into the directory would prove nothing.
    if (!pattern.empty() && pattern[0] != '|') {
        DIR* d = ::opendir(dir.File("cwd").c_str());
        ASSERT_NE(d, nullptr);
        // rfind with position 0 tests for a prefix: it gives 0 just when the name starts with
        // "core", which covers "core.123" too.
        while (dirent* e = ::readdir(d))
            EXPECT_NE(std::string(e->d_name).rfind("core", 0), 0u) << e->d_name;
        ::closedir(d);
    } else {
        std::printf("core_pattern pipes cores to a program; only the limit is checked\n");
    }
}

TEST(NoPasswordInOutput, AccountToolNeverShowsThePasswordAndKeepsItPrivate)
{
#ifndef VX_ACCOUNT_BINARY
    VX_REQUIRE_INSTALLED(false, "vexamund-account (this build has none)");
#else
    TempDir dir("vx-sec-account-");
    ::mkdir(dir.File("Accounts").c_str(), 0700);
    const std::string password_file = dir.Write("pw", std::string(kPassword) + "\n", 0600);
    const std::string out = dir.File("out.log");
    // `args` is pasted into the script so that the shell splits it into words, while the paths
    // travel as $0 to $2 and need no quoting. Every command gets the password file on stdin, also
    // those that do not ask for it.
    auto run = [&](const std::string& args) {
        return Subprocess::Run({"sh", "-c", std::string("exec \"$0\" --dir \"$1\" ") + args + " < \"$2\"",
                                VX_ACCOUNT_BINARY, dir.File("Accounts"), password_file},
                               out);
    };
    ASSERT_EQ(run("add Home --user alice --host pop3s://localhost --password-stdin"), 0) << TempDir::Read(out);
    EXPECT_EQ(run("list"), 0);
    EXPECT_EQ(run("show Home"), 0);
    EXPECT_EQ(run("set Home password --password-stdin"), 0);
    EXPECT_EQ(run("show Home"), 0);
    EXPECT_NE(run("show Nobody"), 0);
    const std::string output = TempDir::Read(out);
    // Empty output would pass the password search, so first make sure that the account was shown.
    EXPECT_NE(output.find("alice"), std::string::npos) << "nothing was shown: " << output;
    EXPECT_TRUE(HoldsNoPassword(output)) << output;
    struct stat st { };
    ASSERT_EQ(::stat(dir.File("Accounts/Home").c_str(), &st), 0);
    // The mask picks all group and other bits: mode 0600 gives 0, 0640 would give 040.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "account file mode " << std::oct << st.st_mode;
#endif
}

// A server that echoes the password, whatever its bytes, gets it into
// neither the service's log nor what vexamund-account check prints: "***"
// stands in its place, in the refused login's detail, in the transcript and
// in the note on a message left on the server.
TEST(NoPasswordInOutput, APasswordEchoedByTheServerIsCutWhateverItsBytes)
{
#ifndef VX_ACCOUNT_BINARY
    VX_REQUIRE_INSTALLED(false, "vexamund-account (this build has none)");
#else
    // The passwords go through C strings, so none may hold a NUL. The literal with control
    // characters is split after \x01 because the 'e' and 'c' of "echo" are hex digits and would be
    // read as part of the escape.
    struct Case {
        const char* name;
        std::string password;
    } cases[] = {
        {"ASCII", "Vx-echo-s3cret"},
        {"UTF-8", "P\xc3\xa4sswort-2024-Kl4r"},
        {"Latin-1", "P\xe4sswort-2024-Kl4r"},
        {"control characters", "Vx\x01"
                               "echo\x1b[2J\x7f"
                               "s3cret\t!"},
        {"a backslash, as in an escape", "Vx\\xe4-echo\\s3cret"},
    };
    // The password as it would show if it escaped: as is, with each byte
    // outside printable ASCII written as \xNN, or as '?'.
    auto forms = [](const std::string& password) {
        std::string escaped, marked;
        for (unsigned char c : password) {
            const bool plain = c >= 0x20 && c < 0x7f;
            // Room for the backslash, the x, two digits and the closing NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            escaped += plain ? std::string(1, static_cast<char>(c)) : std::string(hex);
            marked += plain ? static_cast<char>(c) : '?';
        }
        // For the Latin-1 password, the byte 0xe4 appears raw, as the four characters \xe4, and as
        // '?'. A plain ASCII password gives the same string three times.
        return std::vector<std::string> {password, escaped, marked};
    };

    TempDir dir("vx-sec-echo-");
    MailService::Options options;
    // The scripted server's CAPA answer offers no TLS, so the login has to go over a plain
    // connection.
    options.allowPlaintext = true;
    MailService service(dir.path(), options);
    ASSERT_TRUE(service.Start());
    ::mkdir(dir.File("Accounts").c_str(), 0700);

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same line answers PASS and RETR, so one script covers an echo in a refused login and
        // one in a refused download.
        const std::string refusal = "-ERR bad password " + c.password + " for alice\r\n";
        ScriptedPop3Server server("+OK hi\r\n", {
                                                    {"CAPA", "+OK\r\nUSER\r\nUIDL\r\n.\r\n"},
                                                    {"USER", "+OK\r\n"},
                                                    {"PASS", refusal},
                                                    {"STAT", "+OK 1 40\r\n"},
                                                    {"LIST", "+OK\r\n1 40\r\n.\r\n"},
                                                    {"UIDL", "+OK\r\n1 uid-1\r\n.\r\n"},
                                                    {"RETR", refusal},
                                                    {"QUIT", "+OK\r\n"},
                                                });
        const std::string host = "pop3://127.0.0.1:" + std::to_string(server.port());
        // Remembers where the log ends now. The searches below start there, so lines from an
        // earlier case can neither satisfy nor fail this one.
        const size_t logged = TempDir::Read(service.Log()).size();

        // The service: the refused login, then a login that works and a RETR refused.
        ASSERT_NO_FATAL_FAILURE(Install(c.password.c_str(), host));
        int32_t count = 0;
        EXPECT_EQ(check_for_mail(&count), B_MAIL_WRONG_PASSWORD);
        // With PASS accepted, the session goes on through the one listed message to RETR, whose
        // refusal gives a different error. The refusal is then put back for the tool's own run.
        server.SetAnswer("PASS", "+OK\r\n");
        EXPECT_EQ(check_for_mail(&count), B_MAIL_ACCESS_ERROR);
        server.SetAnswer("PASS", refusal);

        // vexamund-account check, which runs the same session itself.
        const std::string name = "Echo" + std::to_string(++n);
        const std::string password_file = dir.Write(name + ".pw", c.password + "\n", 0600);
        const std::string out = dir.File(name + ".out");
        ASSERT_EQ(Subprocess::Run({"sh", "-c",
                                   "exec \"$0\" --dir \"$1\" add \"$2\" --user alice --host \"$3\" "
                                   "--password-stdin < \"$4\"",
                                   VX_ACCOUNT_BINARY, dir.File("Accounts"), name, host, password_file},
                                  out),
                  0)
            << TempDir::Read(out);
        EXPECT_EQ(
            Subprocess::Run(
                {VX_ACCOUNT_BINARY, "--dir", dir.File("Accounts"), "check", name, "--config", service.Config()}, out),
            1);

        const std::string log = TempDir::Read(service.Log()).substr(logged);
        const std::string check = TempDir::Read(out);
        for (const std::string& form : forms(c.password)) {
            EXPECT_EQ(log.find(form), std::string::npos) << "in the log: " << log;
            EXPECT_EQ(check.find(form), std::string::npos) << "in the check's output: " << check;
        }
        // The searches above would also pass on an empty log. These lines prove that the server's
        // text was recorded, with only the password replaced.
        EXPECT_NE(log.find(": login refused: server said: -ERR bad password *** for alice\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("left on the server: the server refused RETR: -ERR bad password *** for alice\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(check.find("\nS: -ERR bad password *** for alice\n"), std::string::npos) << check;
        EXPECT_NE(check.find("): login refused: server said: -ERR bad password *** for alice\n"), std::string::npos)
            << check;
    }
#endif
}

// An SMTP server that puts the password it was given into its 535 reply,
// whatever the password's bytes: the service's log has "***" in its place.
TEST(NoPasswordInOutput, APasswordEchoedByTheSmtpServerIsCut)
{
    // None of these equals the server's password, so every login is refused and echoed.
    const std::vector<std::string> passwords = {"Vx-smtp-s3cret", "P\xc3\xa4sswort-2024-Kl4r", "P\xe4sswort-2024-Kl4r",
                                                "Vx\x01smtp\x1b[2J\x7fs3cret"};
    TempDir dir("vx-sec-smtp-echo-");
    ::mkdir(dir.File("smtp").c_str(), 0700);
    SmtpServer::Options so;
    so.mode = "plain";
    so.user = "alice";
    so.password = "the-right-one";
    so.echo_password = true;
    SmtpServer smtp(dir.File("smtp"), so);
    const std::string config =
        dir.Write("maild.toml", "state_dir = \"" + dir.File("state") + "\"\nmaildir = \"" + dir.File("Maildir") +
                                    "\"\noutbox = \"" + dir.File("outbox") + "\"\nsent = \"" + dir.File("sent") +
                                    "\"\nsmtp = \"smtp://127.0.0.1:" + std::to_string(smtp.port()) +
                                    "\"\nsmtp_login = \"account\"\nallow_plaintext = true\nio_timeout = 10\n");
    MailService service(dir.path(), MailService::SettingsFile(config));
    ASSERT_TRUE(service.Start());
    // Queued once for all rounds: a refused message stays in the outbox, so each round has
    // something to send.
    ASSERT_NO_FATAL_FAILURE(QueueMessage(dir, dir.File("outbox")));
    for (const std::string& password : passwords) {
        SCOPED_TRACE(Log::Printable(password));
        const size_t logged = TempDir::Read(service.Log()).size();
        // Only sending is tested, so nothing needs to listen at the POP3 address.
        ASSERT_NO_FATAL_FAILURE(Install(password.c_str(), "pop3://127.0.0.1:1"));
        EXPECT_EQ(send_queued_mail(), B_MAIL_WRONG_PASSWORD);
        const std::string log = TempDir::Read(service.Log()).substr(logged);
        EXPECT_NE(log.find("refused: *** is wrong"), std::string::npos) << log;
        // Builds the same escaped and '?' forms as the POP3 test, so a password that was merely
        // made printable is found as well.
        std::string escaped, marked;
        for (unsigned char c : password) {
            const bool plain = c >= 0x20 && c < 0x7f;
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            escaped += plain ? std::string(1, static_cast<char>(c)) : std::string(hex);
            marked += plain ? static_cast<char>(c) : '?';
        }
        for (const std::string& form : {password, escaped, marked})
            EXPECT_EQ(log.find(form), std::string::npos) << "in the log: " << log;
    }
}

} // namespace
