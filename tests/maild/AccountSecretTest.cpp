// Per-account settings entries: their parsing, the password command that
// gives a secret, and the real vexamund-maild logging in to Dovecot with a
// secret that does not fit the account record.

#include <kit/mail/MailKit.h>
#include <mailservice/secrets/PasswordCommand.h>
#include <mailservice/settings/AccountSettings.h>
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/MailService.h>
#include <tests/support/OAuth2Introspection.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The tests work at three depths: settings text is loaded and searched in this process, password
// commands are run as real programs, and a running mail service fetches from a Dovecot server. The
// thread joining them is the path of a secret: an [[account]] entry is found by user and host, its
// command is run, and the first line printed becomes the password or token for the login. The
// service tests depend on order. The server must be up before the settings are written, since its
// port and CA file go into them, and the service must be started before an account is set and
// checked.
size_t CountFiles(const std::string& dir)
{
    size_t n = 0;
    // A directory that cannot be opened counts as 0, the same as an empty one. A check for zero
    // files therefore also passes when the directory was not created.
    if (DIR* d = opendir(dir.c_str())) {
        // readdir also returns "." and "..", so names that begin with a dot are left out; for the
        // others the comparison adds 1.
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Four entries cover the spread: alice sets nearly everything, bob relies on defaults, carol names
// an IMAP folder and dave leaves it out.
TEST(AccountSettingsTest, EntriesAreReadWithTheirKeys)
{
    TempDir dir("vx-account-settings-");
    std::string path = dir.Write("maild.toml", "io_timeout = 5\n"
                                               "[[account]]\n"
                                               "user = \"alice\"\n"
                                               "host = \"Pop.Example.org\"\n"
                                               "password_command = [\"pass\", \"show\", \"mail/alice\"]\n"
                                               "password_timeout = 7\n"
                                               "maildir = \"/m/alice\"\n"
                                               "keep_on_server = true\n"
                                               "auth = \"SCRAM-SHA-256\"\n"
                                               "[[account]]\n"
                                               "user = \"bob\"\n"
                                               "host = \"pop3://mail.example.net:110\"\n"
                                               "keyring = true\n"
                                               "[[account]]\n"
                                               "user = \"carol\"\n"
                                               "host = \"IMAPS://imap.example.net\"\n"
                                               "folder = \"Lists/dev \xc3\xa9t\xc3\xa9\"\n"
                                               "[[account]]\n"
                                               "user = \"dave\"\n"
                                               "host = \"imap://imap.example.net\"\n");
    Result<Settings> loaded = Settings::Load(path, true, TlsClientContext::CheckCaFile);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    const Settings& s = loaded.value();
    ASSERT_EQ(s.accounts.size(), 4u);
    const AccountSettings& a = s.accounts[0];
    EXPECT_EQ(a.password_command, (std::vector<std::string> {"pass", "show", "mail/alice"}));
    EXPECT_EQ(a.password_timeout_s, 7);
    // The fallback passed to value_or differs from the expected value, so an optional that was
    // left unset shows up as a failed comparison. The same holds for keep_on_server on the next
    // line.
    EXPECT_EQ(a.maildir.value_or(""), "/m/alice");
    EXPECT_EQ(a.keep_on_server.value_or(false), true);
    // The file says "SCRAM-SHA-256"; the mechanism is kept in lower case, so code that compares it
    // needs only one spelling.
    EXPECT_EQ(a.auth, "scram-sha-256");
    EXPECT_FALSE(a.keyring);
    const AccountSettings& b = s.accounts[1];
    EXPECT_TRUE(b.keyring);
    // bob's entry gives no password_timeout, so this is the default in seconds.
    EXPECT_EQ(b.password_timeout_s, 30);
    // A setting the entry does not give stays unset instead of turning into an empty text or
    // false. That keeps "not said" apart from an explicit "false".
    EXPECT_FALSE(b.maildir.has_value());
    EXPECT_FALSE(b.keep_on_server.has_value());
    EXPECT_EQ(b.auth, "");
    EXPECT_EQ(b.Folder(), "INBOX");
    EXPECT_EQ(s.accounts[2].Folder(), "Lists/dev \xc3\xa9t\xc3\xa9");
    // The field itself stays empty when the file names no folder; the fallback to INBOX is made in
    // Folder(). Code that reads the field directly has to handle the unset case.
    EXPECT_FALSE(s.accounts[3].folder.has_value());
    EXPECT_EQ(s.accounts[3].Folder(), "INBOX");

    // The user name matches exactly, the host without regard to case.
    EXPECT_EQ(AccountSettings::Find(s.accounts, "alice", "pop.example.ORG"), &s.accounts[0]);
    // Find returns a pointer into the vector it was given, or nullptr when nothing matches, which
    // is why the matches here are compared by address.
    EXPECT_EQ(AccountSettings::Find(s.accounts, "Alice", "pop.example.org"), nullptr);
    EXPECT_EQ(AccountSettings::Find(s.accounts, "bob", "pop3://mail.example.net:110"), &s.accounts[1]);
    // bob's entry means plain POP3 on port 110, while a bare name means TLS on port 995. The same
    // server name is therefore not enough for a match.
    EXPECT_EQ(AccountSettings::Find(s.accounts, "bob", "mail.example.net"), nullptr);
    // The line kept for an entry is that of its [[account]] header, not of its first key.
    EXPECT_EQ(s.accounts[0].line, 2);
    EXPECT_EQ(s.accounts[1].line, 10);
}

// An entry is for the account whose host means the same server the same
// way, however either is written: security, name and port, with the
// defaults filled in.
TEST(AccountSettingsTest, EntriesMatchTheHostByWhatItMeans)
{
    struct Case {
        const char* entry;
        const char* account;
        bool match;
    } cases[] = {
        {"name:995", "pop3s://name:995", true},
        {"pop3s://name:995", "name:995", true},
        {"name", "pop3s://name:995", true},
        {"POP3S://Name", "name", true},
        {"name.example.", "Name.Example", true},
        {"pop3://name", "pop3://NAME:110", true},
        {"pop3://name:995", "pop3://name:995", true},
        {"[::1]:995", "::1", true},
        {"127.0.0.1", "pop3s://127.0.0.1:995", true},
        {"name:110", "pop3://name:110", false}, // TLS at once, not STLS
        {"pop3://name", "name", false},
        {"pop3://name:995", "name:995", false},
        {"name:996", "name", false},
        {"name", "other", false},
        {"name", "name:0", false}, // the account's host does not parse
        {"name", "name/x", false},
    };
    // The list is built anew with a single entry for every row, so a pointer that is not null can
    // only mean this row's entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " for " + c.account);
        AccountSettings entry;
        entry.user = "alice";
        entry.host = c.entry;
        std::vector<AccountSettings> entries;
        entries.push_back(std::move(entry)); // entries are moved, never copied (an oauth2 table holds a secret)
        EXPECT_EQ(AccountSettings::Find(entries, "alice", c.account) != nullptr, c.match);
        // The user name differs in case here, so this must fail even in the rows whose hosts
        // agree.
        EXPECT_EQ(AccountSettings::Find(entries, "Alice", c.account), nullptr);
    }
}

// An account without a password of its own that no entry is for: the text
// names the entries that came close, with their lines and what they mean.
TEST(AccountSettingsTest, AnUnmatchedAccountIsToldTheEntriesThatCameClose)
{
    TempDir dir("vx-account-settings-");
    std::string path = dir.Write("maild.toml", "[[account]]\n"
                                               "user = \"alice\"\n"
                                               "host = \"pop3://mail.example.org\"\n"
                                               "keyring = true\n"
                                               "[[account]]\n"
                                               "user = \"Alice\"\n"
                                               "host = \"mail.example.org:995\"\n"
                                               "keyring = true\n"
                                               "[[account]]\n"
                                               "user = \"bob\"\n"
                                               "host = \"mail.example.org\"\n"
                                               "keyring = true\n");
    Result<Settings> loaded = Settings::Load(path, true, TlsClientContext::CheckCaFile);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    const std::vector<AccountSettings>& entries = loaded.value().accounts;
    // The miss has to be real before its explanation is tested. The first entry has the right user
    // but the wrong port and security, the second has the right server but "Alice" for "alice",
    // and the third fits the server only.
    ASSERT_EQ(AccountSettings::Find(entries, "alice", "mail.example.org"), nullptr);
    EXPECT_EQ(AccountSettings::Unmatched(entries, path, "alice", "mail.example.org"),
              "the account has no password and no [[account]] entry in " + path +
                  " is for user \"alice\" at host \"mail.example.org\" (mail.example.org:995, TLS from the start); "
                  "entries that came close: line 1: host \"pop3://mail.example.org\" (mail.example.org:110, plain "
                  "POP3 then STLS); line 5: user \"Alice\" (user names match exactly)");
    EXPECT_EQ(AccountSettings::Unmatched(entries, path, "carol", "pop3://x"),
              "the account has no password and no [[account]] entry in " + path +
                  " is for user \"carol\" at host \"pop3://x\" (x:110, plain POP3 then STLS); no entry names this "
                  "user");
}

// Loading stops with one message of the form FILE:LINE: key 'KEY': reason. The test pins the full
// text, so rewording a message means changing the table too.
TEST(AccountSettingsTest, BadEntriesNameFileLineAndKey)
{
    struct Case {
        const char* name;
        std::string text;
        std::string error; // after "FILE:"
    };
    const std::string head = "[[account]]\nuser = \"a\"\nhost = \"h\"\n";
    // The same three lines with an IMAP host, because folder is refused for POP3 accounts before
    // its value could matter to a user.
    const std::string imap = "[[account]]\nuser = \"a\"\nhost = \"imaps://h\"\n";
    const Case cases[] = {
        {"not tables", "account = 3\n", "1: key 'account': must be [[account]] tables"},
        {"no host", "[[account]]\nuser = \"a\"\n", "1: key 'account': each [[account]] needs user and host"},
        {"empty user", "[[account]]\nuser = \"\"\nhost = \"h\"\n",
         "2: key 'account.user': must be a text that is not empty"},
        {"unknown key", head + "colour = \"blue\"\n", "4: key 'account.colour': unknown key"},
        {"command as a string", head + "password_command = \"pass show x\"\n",
         "4: key 'account.password_command': must be a list of texts, the program first (no shell)"},
        {"empty command", head + "password_command = []\n",
         "4: key 'account.password_command': must be a list of texts, the program first (no shell)"},
        {"empty program", head + "password_command = [\"\", \"x\"]\n",
         "4: key 'account.password_command': the program must not be empty"},
        {"timeout zero", head + "password_timeout = 0\n",
         "4: key 'account.password_timeout': must be between 1 and 600 seconds"},
        {"timeout too long", head + "password_timeout = 601\n",
         "4: key 'account.password_timeout': must be between 1 and 600 seconds"},
        {"keyring text", head + "keyring = \"yes\"\n", "4: key 'account.keyring': must be true or false"},
        {"relative maildir", head + "maildir = \"Mail\"\n",
         "4: key 'account.maildir': must be an absolute path or start with ~/"},
        {"unknown mechanism", head + "auth = \"cram-md5\"\n",
         "4: key 'account.auth': must be one of \"scram-sha-256\", \"scram-sha-1\", \"plain\", \"apop\", \"user\", "
         "\"oauthbearer\", \"xoauth2\""},
        {"both sources", head + "keyring = true\npassword_command = [\"x\"]\n",
         "1: key 'account': password_command and keyring = true exclude each other"},
        {"token without a command", head + "auth = \"xoauth2\"\n",
         "1: key 'account': auth = \"xoauth2\" needs an oauth2 table, or password_command (it gives the token)"},
        {"twice", head + head, "4: key 'account': a second entry for a at h"},
        {"twice, written otherwise", head + "[[account]]\nuser = \"a\"\nhost = \"pop3s://H:995\"\n",
         "4: key 'account': a second entry for a at pop3s://H:995"},
        {"host that is no host", "[[account]]\nuser = \"a\"\nhost = \"h:0\"\n",
         "3: key 'account.host': the port is not a number from 1 to 65535"},
        {"folder of a POP3 account", head + "folder = \"INBOX\"\n",
         "1: key 'account': folder is for IMAP accounts (an imap:// or imaps:// host)"},
        {"empty folder", imap + "folder = \"\"\n",
         "4: key 'account.folder': must be a mailbox name of 1 to 1000 bytes"},
        {"long folder", imap + "folder = \"" + std::string(1001, 'f') + "\"\n",
         "4: key 'account.folder': must be a mailbox name of 1 to 1000 bytes"},
        {"folder with a line break", imap + "folder = \"INBOX\\r\\nA1 DELETE x\"\n",
         "4: key 'account.folder': must not hold a control character"},
        {"folder not a text", imap + "folder = 3\n",
         "4: key 'account.folder': must be a mailbox name of 1 to 1000 bytes"},
        // Bytes that are not UTF-8 (the parser refuses the file as a whole):
        // the line, the key and the entry it belongs to are named.
        {"folder with a byte that is no UTF-8", imap + "folder = \"Entw\xfcrfe\"\n",
         "4: key 'account.folder' of the [[account]] entry for a at imaps://h: not UTF-8 text (the settings file "
         "must be UTF-8 throughout)"},
        {"folder with an overlong form",
         imap + "folder = \"a\xc0\xaf"
                "b\"\n",
         "4: key 'account.folder' of the [[account]] entry for a at imaps://h: not UTF-8 text (the settings file "
         "must be UTF-8 throughout)"},
        {"folder with a surrogate", imap + "folder = \"\xed\xa0\x80\"\n",
         "4: key 'account.folder' of the [[account]] entry for a at imaps://h: not UTF-8 text (the settings file "
         "must be UTF-8 throughout)"},
        {"folder cut in a character, in the second entry", head + imap + "folder = \"\xe6\x97\"\n",
         "7: key 'account.folder' of the [[account]] entry for a at imaps://h: not UTF-8 text (the settings file "
         "must be UTF-8 throughout)"},
        {"a top-level key", "maildir = \"/m/\xff\"\n" + imap,
         "1: key 'maildir': not UTF-8 text (the settings file must be UTF-8 throughout)"},
        {"not in a value", "# caf\xe9\n" + imap, "1: not UTF-8 text (the settings file must be UTF-8 throughout)"},
    };
    TempDir dir("vx-account-settings-");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Write("maild.toml", c.text);
        Result<Settings> loaded = Settings::Load(path, true, TlsClientContext::CheckCaFile);
        ASSERT_FALSE(loaded.ok());
        // The path is joined in front because it differs from run to run; the rest of the message
        // must match to the byte.
        EXPECT_EQ(loaded.message(), path + ":" + c.error);
    }
}

// The string constructor can repeat only a single character. This repeats a longer piece, such as
// the four characters of an escaped control byte.
std::string Repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += text;
    return out;
}

// Gives each test a directory of its own, where its scripts can leave process ids, and a short way
// to run a script.
class PasswordCommandTest : public ::testing::Test {
protected:
    // PasswordCommand::Run takes a program and its arguments and puts no shell in between. A case
    // that needs pipes, redirections or several commands has to name /bin/sh itself, and failure
    // messages then name /bin/sh as the program.
    std::vector<std::string> Shell(const std::string& script) { return {"/bin/sh", "-c", script}; }
    TempDir dir_ {"vx-password-command-"};
};

// The cases fix where the secret ends: at the first line feed, with a carriage return before it
// dropped too, or at the end of the output. Spaces at either end belong to the secret.
TEST_F(PasswordCommandTest, TheFirstLineIsTheSecret)
{
    const std::string long_secret(1500, 'k');
    // The backslashes are doubled so that printf and tr in the script receive the escapes, not the
    // C++ compiler. The last case prints 65536 characters and then CRLF and must still pass, so
    // the line end does not count towards kMaxSecret.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string secret;
    } cases[] = {
        {"one line", {"/bin/echo", "s3cret"}, "s3cret"},
        {"no line end", Shell("printf 'no-newline'"), "no-newline"},
        {"CRLF", Shell("printf 'crlf\\r\\nsecond\\r\\n'"), "crlf"},
        {"spaces kept", Shell("printf ' two words \\n'"), " two words "},
        {"found in PATH", {"echo", "from-path"}, "from-path"},
        {"a token longer than the record", Shell("printf '%s\\n' " + long_secret), long_secret},
        {"much more output than is kept", Shell("echo first; head -c 300000 /dev/zero | tr '\\0' x"), "first"},
        {"stderr is not the secret", Shell("echo noise >&2; echo quiet"), "quiet"},
        {"as long as a secret may be", Shell("head -c 65536 /dev/zero | tr '\\0' k; printf '\\r\\n'"),
         std::string(PasswordCommand::kMaxSecret, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the time limit in seconds. These programs finish at once, so 20
        // only bounds a hang.
        Result<SecretString> got = PasswordCommand::Run(c.argv, 20);
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_EQ(got.value().View(), c.secret);
    }
}

// Standard error may be quoted in a message, but standard output may hold the secret and must not
// be. Where a complaint repeats the secret, it is replaced by ***.
TEST_F(PasswordCommandTest, FailuresSayWhatWentWrongAndNeverShowTheOutput)
{
    // A quoted complaint is cut at 200 characters, counted after escaping: 50 control bytes
    // written as \x01 take 4 characters each and fill it. The secret must be masked before the
    // cut. With 190 x in front, cutting first would leave the first 10 characters of the secret;
    // masking first gives 190 + 3 = 193 characters, which need no cut and get no "...". An
    // overlong first line is reported with its full length, so it is counted beyond the part that
    // could be used.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {"missing program",
         {"/nonexistent/pass"},
         "password_command '/nonexistent/pass': cannot start it: No such file or directory"},
        {"not in PATH",
         {"vx-no-such-program"},
         "password_command 'vx-no-such-program': cannot start it: No such file or directory"},
        {"fails", Shell("echo leaked-secret; echo 'gpg: decryption failed' >&2; exit 2"),
         "password_command '/bin/sh': exited with status 2: gpg: decryption failed"},
        {"fails quietly", {"/bin/false"}, "password_command '/bin/false': exited with status 1"},
        {"killed", Shell("echo leaked-secret; kill -9 $$"), "password_command '/bin/sh': killed by signal 9"},
        {"empty line", Shell("echo; echo leaked-secret"),
         "password_command '/bin/sh': printed no secret (its first line is empty)"},
        {"no output", {"/bin/true"}, "password_command '/bin/true': printed no secret (its first line is empty)"},
        {"NUL", Shell("printf 'ab\\0cd\\n'"), "password_command '/bin/sh': printed a NUL byte in its first line"},
        {"escapes in its complaint", Shell("printf 'bad\\033[31m\\n' >&2; exit 1"),
         "password_command '/bin/sh': exited with status 1: bad\\x1b[31m"},
        {"the secret in its complaint", Shell("echo leaked-secret; echo 'no key for leaked-secret' >&2; exit 3"),
         "password_command '/bin/sh': exited with status 3: no key for ***"},
        {"a UTF-8 secret in its complaint",
         Shell("printf 'P\\303\\244ss-leaked-secret\\n'; printf 'P\\303\\244ss-leaked-secret?\\n' >&2; exit 1"),
         "password_command '/bin/sh': exited with status 1: ***?"},
        {"the secret where the complaint is cut",
         Shell("echo leaked-secret-" + std::string(1500, 's') + "; printf '%s' " + std::string(190, 'x') +
               " >&2; echo leaked-secret-" + std::string(1500, 's') + " >&2; exit 1"),
         "password_command '/bin/sh': exited with status 1: " + std::string(190, 'x') + "***"},
        {"a long complaint", Shell("head -c 1000 /dev/zero | tr '\\0' e >&2; exit 1"),
         "password_command '/bin/sh': exited with status 1: " + std::string(200, 'e') + "..."},
        {"a long complaint of control characters", Shell("head -c 100 /dev/zero | tr '\\0' '\\1' >&2; exit 1"),
         "password_command '/bin/sh': exited with status 1: " + Repeated("\\x01", 50) + "..."},
        {"a first line longer than a secret may be",
         Shell("head -c 70000 /dev/zero | tr '\\0' k; echo; echo leaked-secret"),
         "password_command '/bin/sh': printed a first line of 70000 bytes; a secret may have at most 65536"},
        {"a first line without an end, longer than a secret may be", Shell("head -c 200000 /dev/zero | tr '\\0' k"),
         "password_command '/bin/sh': printed a first line of 200000 bytes; a secret may have at most 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<SecretString> got = PasswordCommand::Run(c.argv, 20);
        ASSERT_FALSE(got.ok());
        // Every kind of failure has the same status, so a caller can tell them apart only by the
        // text.
        EXPECT_EQ(got.status(), B_MAIL_ACCESS_ERROR);
        EXPECT_EQ(got.message(), c.message);
        // This repeats what the exact comparison implies, but it still guards the secret if an
        // expected message in the table is changed carelessly.
        EXPECT_EQ(got.message().find("leaked-secret"), std::string::npos);
    }
}

TEST_F(PasswordCommandTest, AProgramThatHangsIsStoppedWithEverythingItStarted)
{
    // It starts a helper in the background and hangs; both go when the time is up.
    const std::string pids = dir_.File("pids");
    // The script writes the helper's id ($!) first and the shell's own ($$) second, and the sscanf
    // below reads them in that order. The last sleep runs in the foreground and keeps the shell
    // alive past the limit of 1 second.
    Result<SecretString> got =
        PasswordCommand::Run(Shell("sleep 600 & echo $! > " + pids + "; echo $$ >> " + pids + "; sleep 600"), 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), "password_command '/bin/sh': no answer within 1 s (password_timeout); stopped it");
    std::string text = TempDir::Read(pids);
    int helper = 0, shell = 0;
    // The test must stop here if an id is missing: kill with process id 0 asks about the caller's
    // own process group and would succeed.
    ASSERT_EQ(sscanf(text.c_str(), "%d %d", &helper, &shell), 2) << text;
    // The shell was reaped by Run; the helper, re-parented, is gone or a zombie being reaped.
    EXPECT_EQ(kill(shell, 0), -1);
    const bool helper_gone = WaitUntil(
        [&] {
            // The stat file cannot be read once the process is gone, which gives an empty text.
            // The state letter follows the program name in parentheses, so searching for ") Z "
            // does not mistake a Z in the name for a zombie.
            std::string status = TempDir::Read("/proc/" + std::to_string(helper) + "/stat");
            return status.empty() || status.find(") Z ") != std::string::npos;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(helper_gone) << "the command's helper " << helper << " still runs";

    // Closing its output does not end the wait for a program that goes on.
    got = PasswordCommand::Run(Shell("exec >/dev/null 2>&1; sleep 600"), 1);
    // The script sends both outputs to /dev/null, so Run sees their end at once. That says nothing
    // about the exit status, which still decides whether there is a secret.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), "password_command '/bin/sh': no answer within 1 s (password_timeout); stopped it");
}

// A program that has printed the secret and exited is not waited for when a
// process it started in the background (an agent) still holds its output;
// that process goes with the rest of the program's group.
TEST_F(PasswordCommandTest, AProgramThatLeavesAProcessHoldingItsOutputIsNotWaitedFor)
{
    const std::string pid_file = dir_.File("agent");
    // The background sleep inherits both outputs of the shell and keeps them open for 600 seconds,
    // so their end does not come when the shell exits. The closing "; " lets each case add its own
    // commands.
    const std::string agent = "sleep 600 & echo $! > " + pid_file + "; ";
    // In the second case the helper's standard output goes to /dev/null, so standard error is the
    // only one it holds. The third shows that the exit status and the complaint are still reported
    // when both are held.
    struct Case {
        const char* name;
        std::string script;
        bool ok;
        std::string said; // the secret, or the failure
    } cases[] = {
        {"holding standard output", agent + "echo s3cret", true, "s3cret"},
        {"holding standard error", "sleep 600 >/dev/null & echo $! > " + pid_file + "; echo s3cret", true, "s3cret"},
        {"holding both, the program failing", agent + "echo 'no key' >&2; exit 4", false,
         "password_command '/bin/sh': exited with status 4: no key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 30 seconds is far below the helper's 600, so waiting for the end of the
        // output would fail as a timeout instead of hanging the test.
        Result<SecretString> got = PasswordCommand::Run(Shell(c.script), 30);
        ASSERT_EQ(got.ok(), c.ok) << got.message();
        // The assertion above has made c.ok and got.ok() equal, so the value is read only from a
        // success and the message only from a failure.
        EXPECT_EQ(c.ok ? std::string(got.value().View()) : got.message(), c.said);
        const int helper = std::atoi(TempDir::Read(pid_file).c_str());
        // atoi gives 0 for an empty or unreadable file. There is no process 0 under /proc, so
        // without this check the wait below would wrongly report the helper as gone.
        ASSERT_GT(helper, 0);
        const bool gone = WaitUntil(
            [&] {
                std::string status = TempDir::Read("/proc/" + std::to_string(helper) + "/stat");
                return status.empty() || status.find(") Z ") != std::string::npos;
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(gone) << "the program's helper " << helper << " still runs";
    }
}

// The real service logs in to Dovecot with a 200-character password that
// only the password command knows (the record's field holds 31), and puts
// the mail where the entry says, leaving it on the server as it says.
TEST(AccountEntryServiceTest, TwoHundredCharacterPasswordFromACommand)
{
    std::string password;
    // Steps of 7 through 62 characters visit all of them before repeating, because 7 and 62 have
    // no common factor: index 0 gives a, 1 gives h, and 9 gives 63 % 62 = 1, which is b. The
    // password is thus the same in every run but not a plain repetition.
    for (int i = 0; i < 200; i++)
        password += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[i * 7 % 62];
    DovecotServer::Options options;
    options.users = {{"alice", password}};
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    ASSERT_FALSE(dovecot.AddMessage("alice", "Subject: long\r\n\r\nlong password\r\n").empty());

    TempDir dir("vx-account-entry-");
    setenv("HOME", dir.path().c_str(), 1);
    // The second line must not become part of the password, or the login would fail.
    const std::string secret_file = dir.Write("secret", password + "\nsecond line\n");
    const std::string host = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());
    // The general maildir and the entry's maildir are different directories, so the counts below
    // show which one was used. The general keys stand before [[account]], as they would otherwise
    // belong to the entry.
    const std::string config =
        dir.Write("maild.toml", "maildir = \"" + dir.File("Maildir") + "\"\n" + "state_dir = \"" + dir.File("state") +
                                    "\"\n" + "outbox = \"" + dir.File("outbox") + "\"\n" + "sent = \"" +
                                    dir.File("sent") + "\"\n" + "ca_file = \"" + dovecot.ca_file() + "\"\n" +
                                    "[[account]]\n"
                                    "user = \"alice\"\n"
                                    "host = \"" +
                                    host +
                                    "\"\n"
                                    "password_command = [\"cat\", \"" +
                                    secret_file +
                                    "\"]\n"
                                    "maildir = \"" +
                                    dir.File("alice-mail") +
                                    "\"\n"
                                    "keep_on_server = true\n");
    MailService service(dir.path(), MailService::SettingsFile(config));
    ASSERT_TRUE(service.Start());

    mail_pop_account account = PopAccount("alice", "", host); // no password in the record
    ASSERT_EQ(set_pop_account(&account, 0, true), 0);
    int32_t count = 0;
    EXPECT_EQ(check_for_mail(&count), 0) << TempDir::Read(dir.File("maild.log"));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(CountFiles(dir.File("alice-mail/new")), 1u);
    EXPECT_EQ(CountFiles(dir.File("Maildir/new")), 0u);
    EXPECT_EQ(dovecot.CountMessages("alice"), 1u); // kept on the server

    // A second check delivers nothing new: the entry's keep_on_server holds.
    EXPECT_EQ(check_for_mail(&count), 0);
    EXPECT_EQ(CountFiles(dir.File("alice-mail/new")), 1u);

    // The record's password is not used, even when it is the right one's start.
    std::strncpy(account.pop_password, password.c_str(), sizeof account.pop_password - 1);
    // The entry still names the command, but cat now fails. If the service fell back to the
    // password in the record, the log would show a refused login instead of the command's
    // complaint.
    ASSERT_EQ(unlink(secret_file.c_str()), 0);
    // The changed password is only in the local struct until the record is set again.
    ASSERT_EQ(set_pop_account(&account, 0, true), 0);
    EXPECT_EQ(check_for_mail(&count), B_MAIL_ACCESS_ERROR);
    std::string log = TempDir::Read(dir.File("maild.log"));
    // The log line is checked in two pieces, leaving out the changing text between them: first the
    // account and the counts, then the reason.
    EXPECT_NE(log.find("check alice@" + host + ": status 0x80008004, 0 delivered, 0 bytes, "), std::string::npos)
        << log;
    EXPECT_NE(log.find("s: password_command 'cat': exited with status 1: cat: " + secret_file +
                       ": No such file or directory\n"),
              std::string::npos)
        << log;
    // Only the first 20 characters are searched for, so a password that was logged cut short, for
    // instance to the record's 31, is found as well.
    EXPECT_EQ(log.find(password.substr(0, 20)), std::string::npos) << "the secret reached the log";
    // The environment belongs to the whole test process, so the socket setting must not stay
    // behind for the tests that follow.
    unsetenv("VEXAMUND_MAIL_SOCKET");
}

// An OAuth2 access token from the password command, sent as XOAUTH2 or
// OAUTHBEARER as the entry says, to Dovecot's oauth2 passdb, which asks a
// local introspection endpoint. The two entries differ in the host's name.
TEST(AccountEntryServiceTest, OAuth2TokenFromACommand)
{
    TempDir dir("vx-account-oauth2-");
    // At 1507 characters the token is far too long for the record's password field, so a login
    // with it can only come from the command.
    std::string token = "ya29.a0" + std::string(1500, 'T');
    // The endpoint has to exist before Dovecot is configured, because its passdb text goes into
    // the server's options.
    OAuth2Introspection introspection(dir.path(), token, "alice");
    ASSERT_TRUE(introspection.ok()) << TempDir::Read(dir.File("introspection.out"));
    DovecotServer::Options options;
    // The stored password differs from the token, so a login that offered the token as an ordinary
    // password would not pass by accident.
    options.users = {{"alice", "not-the-token"}};
    options.auth_mechanisms = "plain oauthbearer xoauth2";
    options.extra_config = introspection.DovecotPassdb();
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    ASSERT_FALSE(dovecot.AddMessage("alice", "Subject: o\r\n\r\noauth2\r\n").empty());

    setenv("HOME", dir.path().c_str(), 1);
    const std::string token_file = dir.Write("token", token + "\n");
    const std::string port = std::to_string(dovecot.pop3s_port());
    // Both entries share user, port and token file. They can stand side by side only because the
    // host names differ; two entries for the same user and server are refused as duplicates.
    auto entry = [&](const std::string& host, const std::string& auth) {
        return "[[account]]\nuser = \"alice\"\nhost = \"" + host + "\"\nauth = \"" + auth +
               "\"\npassword_command = [\"cat\", \"" + token_file + "\"]\n";
    };
    const std::string config =
        dir.Write("maild.toml", "maildir = \"" + dir.File("Maildir") + "\"\n" + "state_dir = \"" + dir.File("state") +
                                    "\"\n" + "outbox = \"" + dir.File("outbox") + "\"\n" + "sent = \"" +
                                    dir.File("sent") + "\"\n" + "ca_file = \"" + dovecot.ca_file() + "\"\n" +
                                    entry("127.0.0.1:" + port, "xoauth2") + entry("localhost:" + port, "oauthbearer"));
    MailService service(dir.path(), MailService::SettingsFile(config));
    ASSERT_TRUE(service.Start());

    struct Case {
        std::string host, method;
    } cases[] = {{"127.0.0.1:" + port, "XOAUTH2"}, {"localhost:" + port, "OAUTHBEARER"}};
    // Each round overwrites account 0 with the other host name, and that name alone selects the
    // entry and so the mechanism.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // The log keeps growing over both rounds. Searching only what comes after this point keeps
        // the first login from being taken for the second.
        size_t before = dovecot.Log().size();
        mail_pop_account account = PopAccount("alice", "", c.host);
        ASSERT_EQ(set_pop_account(&account, 0, true), 0);
        int32_t count = -1;
        EXPECT_EQ(check_for_mail(&count), 0) << TempDir::Read(dir.File("maild.log"));
        std::string log;
        // Dovecot may write its log line a little after the check has returned. The result of the
        // wait is not used, since the expectation below fails and prints the log if the line did
        // not come.
        WaitUntil([&] {
            log = dovecot.Log().substr(before);
            return log.find("Login: ") != std::string::npos;
        });
        EXPECT_NE(log.find("Login: user=<alice>, method=" + c.method + ","), std::string::npos) << log;
    }
    // Both rounds read the same mailbox, which holds one message, so two successful checks must
    // still leave a single file.
    EXPECT_EQ(CountFiles(dir.File("Maildir/new")), 1u);
    // One verdict for each login, in order: a refused token or an extra question to the endpoint
    // would change this text.
    EXPECT_EQ(introspection.Verdicts(), "good\ngood\n");
    EXPECT_EQ(TempDir::Read(dir.File("maild.log")).find(token.substr(0, 40)), std::string::npos);
    unsetenv("VEXAMUND_MAIL_SOCKET");
}

} // namespace
