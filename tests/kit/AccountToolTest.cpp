// vexamund-account, run as a user would: a child process with its own
// session (so no terminal), standard input from a file.
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests search the tool's output for this value, so it must be a string that cannot turn up there
// by chance. Its 13 characters stay below the 31 a password may have.
constexpr const char* kPassword = "pa55-w0rd-xyz";

// What one run of the tool left behind. status stays -1 when the fork or the wait fails, which no
// exit code from 0 to 255 can equal, so a run that never happened cannot pass for a real result.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Each test gets a fresh fixture and with it a new fDir. Run starts the real program and waits for
// it, and the tests then judge it from outside: by exit status, by the text on both streams, and
// through Xattr and Mode by what is on disk. Accounts() is only a path here. The fixture does not
// create it, so the tool, or a test that needs the directory beforehand, has to.
class AccountToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Accounts live in user extended attributes, which not every file system offers. Setting
        // one on a scratch file finds out, and a skip in SetUp keeps the test body from running.
        // The probe is removed before the result is looked at, so it is gone either way.
        std::string probe = fDir.Write(".xattr-probe", "");
        bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
        unlink(probe.c_str());
        if (!ok)
            GTEST_SKIP() << "the temporary directory's file system has no user xattrs";
    }

    // Runs the tool with --dir Accounts (unless dir is empty) and input on stdin.
    Result Run(std::vector<std::string> args, const std::string& input = "", const std::string& tool = VX_ACCOUNT_TOOL,
               bool withDir = true)
    {
        // Both insertions go to the front, so the program must be put in last: {"list"} becomes
        // {"--dir", Accounts, "list"} and then {tool, "--dir", Accounts, "list"}. With withDir
        // false the tool finds its own directory or takes a --dir that the test put in args.
        if (withDir)
            args.insert(args.begin(), {"--dir", Accounts()});
        args.insert(args.begin(), tool);
        // A file rather than a pipe means the tool meets end of file right after input, and the
        // parent never blocks feeding it. The output files serve the same end: a long output
        // cannot fill a pipe and stall the child.
        std::string in = fDir.Write("stdin", input);
        std::string out = fDir.File("stdout"), err = fDir.File("stderr");
        // The pointers lead into the strings of args, so args must not be changed from here until
        // execv. The list is built before the fork, which leaves the child nothing but system
        // calls to make.
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        // O_CLOEXEC closes these descriptors at execv, while the copies dup2 makes on 0, 1 and 2
        // do not inherit the flag and stay open. O_TRUNC matters because every run in a test uses
        // the same file names: without it the tail of a longer earlier output would remain.
        int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = fork();
        if (pid == 0) {
            setsid(); // no controlling terminal
            dup2(inFd, 0);
            dup2(outFd, 1);
            dup2(errFd, 2);
            // execv takes argv[0] as a path and does not search PATH. It returns only on failure,
            // and _exit then ends the child without running the exit handlers or flushing the
            // buffers it copied from the test process. A status of 127 therefore points to a
            // program that could not be started.
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(inFd);
        close(outFd);
        close(errFd);
        Result result;
        int status = 0;
        // A tool killed by a signal is reported as 128 plus the signal's number, as shells do, so
        // SIGSEGV (11) gives 139. The wait has no time limit: a tool that hangs holds up the test.
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Read only after the child has ended, so both files are complete.
        result.out = TempDir::Read(out);
        result.err = TempDir::Read(err);
        return result;
    }

    // The account most tests start from. The expected texts of list and show, and the checks that
    // a refused change left the old values alone, repeat these values, so a change here has to be
    // made there too.
    Result AddAlice(const std::string& name = "Default")
    {
        return Run({"add", name, "--user", "alice", "--host", "pop.example", "--real-name", "Alice Liddell",
                    "--reply-to", "alice@example.org", "--password-stdin"},
                   std::string(kPassword) + "\n");
    }

    std::string Accounts() const { return fDir.File("Accounts"); }
    // Adds the "user." namespace itself, so callers pass the bare name. The value is cut by the
    // length getxattr returns, not at a NUL, so a stored trailing NUL would make a comparison
    // fail. Any failure gives "<missing>", and that includes a value of more than 512 bytes.
    std::string Xattr(const std::string& path, const std::string& name) const
    {
        char buffer[512];
        ssize_t got = getxattr(path.c_str(), ("user." + name).c_str(), buffer, sizeof buffer);
        return got < 0 ? std::string("<missing>") : std::string(buffer, static_cast<size_t>(got));
    }
    // Masks out the file type but keeps the setuid, setgid and sticky bits, so a comparison with
    // 0700 also fails if one of those is set. A path that cannot be examined gives 0.
    mode_t Mode(const std::string& path) const
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // Holds the Accounts directory and, beside it, the files Run uses for the three standard
    // streams, so these never show up as entries in Accounts.
    TempDir fDir {"vx-account-tool-"};
};

// Looks for kPassword alone, so it proves something only for runs that touch an account made by
// AddAlice.
void ExpectNoPassword(const Result& result)
{
    EXPECT_EQ(result.out.find(kPassword), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.err;
}

} // namespace

TEST_F(AccountToolTest, AddMakesAPrivateTypedFileWithTheFiveAttributes)
{
    Result added = AddAlice();
    ASSERT_EQ(added.status, 0) << added.err;
    ExpectNoPassword(added);

    std::string file = Accounts() + "/Default";
    EXPECT_EQ(Mode(Accounts()), 0700u);
    EXPECT_EQ(Mode(file), 0600u);
    // The file has no content: the whole account is in its attributes.
    EXPECT_EQ(TempDir::Read(file), "");
    EXPECT_EQ(Xattr(file, "mime_type"), "application/x-vnd.qel.vexamund.account");
    EXPECT_EQ(Xattr(file, "username"), "alice"); // stored without a NUL
    EXPECT_EQ(Xattr(file, "host"), "pop.example");
    EXPECT_EQ(Xattr(file, "password"), kPassword); // newline stripped
    EXPECT_EQ(Xattr(file, "real_name"), "Alice Liddell");
    EXPECT_EQ(Xattr(file, "reply_to"), "alice@example.org");
    // Counts whatever is in the directory, hidden names included, so a leftover under any name is
    // noticed.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Accounts()))
        entries++;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

    // Adding a name that is taken must fail and leave the existing account as it was, rather than
    // overwrite it.
    Result again = AddAlice();
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(Xattr(file, "password"), kPassword);
}

// The one host parser takes IMAP hosts as the service reads them.
TEST_F(AccountToolTest, ImapHostsAreStoredAsWritten)
{
    for (const std::string host : {"imaps://imap.example.org", "imap://imap.example.org:1143"}) {
        // add refuses a name that exists, so the second host needs the first account gone. In the
        // first round there is nothing to remove, which is not an error for this call.
        std::filesystem::remove(Accounts() + "/acct");
        Result added = Run({"add", "acct", "--user", "alice", "--host", host, "--password-stdin"}, "p\n");
        ASSERT_EQ(added.status, 0) << added.err;
        EXPECT_EQ(Xattr(Accounts() + "/acct", "host"), host);
    }
}

TEST_F(AccountToolTest, ListAndShowNeverPrintThePassword)
{
    ASSERT_EQ(AddAlice().status, 0);
    // A lone newline is an empty password, which is accepted. This gives show an account for which
    // it must print (empty) instead of (set).
    ASSERT_EQ(Run({"add", "work", "--user", "bob", "--host", "mail.example", "--password-stdin"}, "\n").status, 0);
    // A plain file without the account attributes. list must pass over it without a word, which
    // the empty list.err below checks, while show must refuse it by name.
    fDir.Write("Accounts/notes.txt", "not an account");

    Result list = Run({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // One line per account: name, a tab, then user@host. The exact comparison also fixes the order
    // of the accounts, which a directory read does not promise by itself.
    EXPECT_EQ(list.out, "Default\talice@pop.example\nwork\tbob@mail.example\n");
    EXPECT_EQ(list.err, "");
    ExpectNoPassword(list);

    Result show = Run({"show", "Default"});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "name: Default\nuser: alice\nhost: pop.example\npassword: (set)\n"
                        "real-name: Alice Liddell\nreply-to: alice@example.org\n");
    ExpectNoPassword(show);
    Result showEmpty = Run({"show", "work"});
    EXPECT_NE(showEmpty.out.find("password: (empty)\n"), std::string::npos) << showEmpty.out;

    Result notAccount = Run({"show", "notes.txt"});
    EXPECT_EQ(notAccount.status, 1);
    EXPECT_NE(notAccount.err.find("not an account file"), std::string::npos) << notAccount.err;
}

TEST_F(AccountToolTest, ListOnAMissingDirectorySaysWhereItLookedAndHowToMakeIt)
{
    // A missing directory counts as having no accounts, not as a failure: the status is 0 and the
    // hint goes to standard error, so a reader of standard output sees an empty list.
    Result list = Run({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, "vexamund-account: there is no Accounts directory at " + Accounts() +
                            " yet; the first account makes it: vexamund-account add NAME --user USER --host HOST\n");

    // An empty one is simply empty.
    ASSERT_EQ(mkdir(Accounts().c_str(), 0700), 0);
    list = Run({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, "");
}

TEST_F(AccountToolTest, ListWarnsAboutAFileOthersCanRead)
{
    ASSERT_EQ(AddAlice().status, 0);
    // Mode 0644 lets group and others read the file. The warning belongs on standard error and
    // must leave the listing itself unchanged.
    ASSERT_EQ(chmod((Accounts() + "/Default").c_str(), 0644), 0);
    Result list = Run({"list"});
    ASSERT_EQ(list.status, 0);
    EXPECT_NE(list.err.find("account file Default can be read by others (mode 0644)"), std::string::npos) << list.err;
    EXPECT_EQ(list.out, "Default\talice@pop.example\n");

    ASSERT_EQ(chmod((Accounts() + "/Default").c_str(), 0600), 0);
    EXPECT_EQ(Run({"list"}).err, "");
}

TEST_F(AccountToolTest, ValuesLongerThanTheirFieldAreRefused)
{
    // args goes between "add acct" and --password-stdin, input is the password line, and message
    // is a part of the expected error text.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const std::string base = "--password-stdin";
    // Each case is one character over the limit of a single field, for example 32 where 31 are
    // allowed, and the rest is valid, so only the named field can be the cause.
    const std::vector<Case> cases = {
        {{"--user", std::string(32, 'u'), "--host", "h"}, "p\n", "user name is longer than 31 characters"},
        {{"--user", "u", "--host", std::string(64, 'h')}, "p\n", "host is longer than 63 characters"},
        {{"--user", "u", "--host", "h", "--real-name", std::string(65, 'r')},
         "p\n",
         "real name is longer than 64 characters"},
        {{"--user", "u", "--host", "h", "--reply-to", std::string(65, 'a')},
         "p\n",
         "reply-to address is longer than 64 characters"},
        {{"--user", "u", "--host", "h"}, std::string(32, 'S') + "\n", "password is longer than 31 characters"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"add", "acct"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(base);
        Result result = Run(args, c.input);
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // The error for a password that is too long must not quote it.
        EXPECT_EQ(result.err.find(std::string(32, 'S')), std::string::npos);
        // A refused add leaves no file. All cases share the name acct, so a leftover would also
        // make the next one fail for another reason.
        EXPECT_NE(access((Accounts() + "/acct").c_str(), F_OK), 0) << c.message;
    }
    // The widths themselves are fine.
    Result fits = Run({"add", "acct", "--user", std::string(31, 'u'), "--host", std::string(63, 'h'), "--real-name",
                       std::string(64, 'r'), "--reply-to", std::string(64, 'a'), "--password-stdin"},
                      std::string(31, 'S') + "\n");
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(Xattr(Accounts() + "/acct", "real_name"), std::string(64, 'r'));
}

TEST_F(AccountToolTest, HostsAndUsersTheServiceWouldRefuseAreRefusedWithTheReason)
{
    // Ends each host message but not the user name messages. Errors are compared as whole strings
    // below, so a new address form in the tool's text must be added here word for word.
    const std::string forms = " (forms: name, name:port, [IPv6]:port, pop3s://name[:port] for TLS, "
                              "pop3://name[:port] for STLS, imaps://name[:port] or imap://name[:port] for IMAP)";
    struct Case {
        const char* field;
        std::string value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"host", "localhost:", "bad host: no port after ':'" + forms},
        {"host", "localhost:abc", "bad host: the port is not a number from 1 to 65535" + forms},
        {"host", "https://mail.example.org",
         "bad host: only pop3s:// and imaps:// (TLS), pop3:// (STLS) and imap:// (STARTTLS) addresses are "
         "understood" +
             forms},
        {"host", "imap://user@mail.example.org",
         "bad host: the host holds an '@': the user name is a setting of its own, not part of the host" + forms},
        {"host", "pop3://evil host:1", "bad host: the host holds a space or a control character" + forms},
        {"host", "user@mail.example.org",
         "bad host: the host holds an '@': the user name is a setting of its own, not part of the host" + forms},
        {"host", "", "bad host: the host is empty" + forms},
        {"user", "alice smith", "bad user name: the user name holds a space"},
        {"user", "", "bad user name: the user name is empty"},
    };
    for (const Case& c : cases) {
        // Only the field under test gets the bad value. The other one stays valid, so the error
        // can have just one source.
        std::string user = std::string(c.field) == "user" ? c.value : "alice";
        std::string host = std::string(c.field) == "host" ? c.value : "pop.example";
        Result added = Run({"add", "acct", "--user", user, "--host", host, "--password-stdin"}, "p\n");
        EXPECT_EQ(added.status, 1) << c.value;
        EXPECT_EQ(added.err, "vexamund-account: " + c.message + "\n") << c.value;
        EXPECT_NE(access((Accounts() + "/acct").c_str(), F_OK), 0) << c.value;
    }

    ASSERT_EQ(AddAlice().status, 0);
    std::string file = Accounts() + "/Default";
    // The same table goes through set, so both commands have to refuse the same values in the same
    // words. The account must still hold its first host and user after all nine refusals.
    for (const Case& c : cases) {
        Result set = Run({"set", "Default", c.field, "--value", c.value});
        EXPECT_EQ(set.status, 1) << c.value;
        EXPECT_EQ(set.err, "vexamund-account: " + c.message + "\n") << c.value;
    }
    EXPECT_EQ(Xattr(file, "host"), "pop.example");
    EXPECT_EQ(Xattr(file, "username"), "alice");

    // Every form the service takes is taken here too.
    for (const std::string host : {"pop3://mail.example.org:110", "pop3s://mail.example.org", "[::1]:995",
                                   "127.0.0.1:1995", "Mail.Example.org"}) {
        Result set = Run({"set", "Default", "host", "--value", host});
        EXPECT_EQ(set.status, 0) << host << ": " << set.err;
        EXPECT_EQ(Xattr(file, "host"), host);
    }
}

TEST_F(AccountToolTest, VersionIsAnswered)
{
    Result version = Run({"--version"}, "", VX_ACCOUNT_TOOL, false);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("vexamund-account ") + VEXAMUND_VERSION + "\n");
}

TEST_F(AccountToolTest, NamesThatAreNotPlainLeavesAreRefused)
{
    // Made beforehand so that is_empty has a directory to look into even though every add is
    // refused.
    ASSERT_EQ(mkdir(Accounts().c_str(), 0700), 0);
    for (const std::string& name : std::vector<std::string> {"../escape", "a/b", ".", "..", "", "tab\there", "nl\n"}) {
        Result result = Run({"add", name, "--user", "u", "--host", "h", "--password-stdin"}, "p\n");
        // Status 2 is for a command line that is wrong in itself, such as an impossible account
        // name, an unknown command or a missing option. A well-formed request that is refused or
        // fails gives 1.
        EXPECT_EQ(result.status, 2) << name;
        EXPECT_NE(result.err.find("account name"), std::string::npos) << result.err;
    }
    // From inside Accounts, "../escape" would land here, directly in fDir.
    EXPECT_NE(access(fDir.File("escape").c_str(), F_OK), 0);
    EXPECT_TRUE(std::filesystem::is_empty(Accounts()));
}

TEST_F(AccountToolTest, RemoveDeletesOnlyAccountFiles)
{
    ASSERT_EQ(AddAlice("work").status, 0);
    std::string other = fDir.Write("Accounts/notes.txt", "keep me");
    // remove must tell an account from any other file before it deletes, so a file without the
    // account attributes survives.
    EXPECT_EQ(Run({"remove", "notes.txt"}).status, 1);
    EXPECT_EQ(TempDir::Read(other), "keep me");

    Result removed = Run({"remove", "work"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_NE(access((Accounts() + "/work").c_str(), F_OK), 0);
    Result again = Run({"remove", "work"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no account named work"), std::string::npos) << again.err;
}

TEST_F(AccountToolTest, SetChangesOneFieldAndTakesThePasswordOnlyFromInput)
{
    ASSERT_EQ(AddAlice().status, 0);
    std::string file = Accounts() + "/Default";
    EXPECT_EQ(Run({"set", "Default", "host", "--value", "pop2.example"}).status, 0);
    EXPECT_EQ(Xattr(file, "host"), "pop2.example");

    // Arguments can be seen in the process list, so a password given by --value is refused as
    // wrong usage and the stored one stays.
    Result onCommandLine = Run({"set", "Default", "password", "--value", "leaked"});
    EXPECT_EQ(onCommandLine.status, 2);
    EXPECT_EQ(Xattr(file, "password"), kPassword);

    // A carriage return right before the newline belongs to the line end and is dropped with it,
    // so five bytes of input store the three of n3w.
    EXPECT_EQ(Run({"set", "Default", "password", "--password-stdin"}, "n3w\r\n").status, 0);
    EXPECT_EQ(Xattr(file, "password"), "n3w");

    Result tooLong = Run({"set", "Default", "user", "--value", std::string(32, 'u')});
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("user name is longer than 31 characters"), std::string::npos);
    EXPECT_EQ(Xattr(file, "username"), "alice");
    EXPECT_EQ(Run({"set", "Default", "colour", "--value", "x"}).status, 2);
    EXPECT_EQ(Run({"set", "Default", "user"}).status, 2); // no --value
}

TEST_F(AccountToolTest, WithoutATerminalThePasswordMustComeFromInput)
{
    // Run gives the child no terminal and here an empty standard input, so the tool can neither
    // prompt nor may it store an empty password. It has to fail and name the option that helps.
    Result result = Run({"add", "acct", "--user", "u", "--host", "h"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("--password-stdin"), std::string::npos) << result.err;
    EXPECT_NE(access((Accounts() + "/acct").c_str(), F_OK), 0);
    EXPECT_EQ(Run({"frobnicate"}).status, 2);
}

TEST_F(AccountToolTest, DefaultDirectoryIsAccountsBesideTheProgram)
{
    // The tool is copied so that the directory beside it lies inside fDir. Running the built one
    // without --dir would work on an Accounts directory in the build tree.
    std::string copy = fDir.File("bin/vexamund-account");
    std::filesystem::create_directories(fDir.File("bin"));
    std::filesystem::copy_file(VX_ACCOUNT_TOOL, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    Result added = Run({"add", "Default", "--user", "u", "--host", "h", "--password-stdin"}, "p\n", copy, false);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(Mode(fDir.File("bin/Accounts")), 0700u);
    EXPECT_EQ(Xattr(fDir.File("bin/Accounts/Default"), "username"), "u");
}

TEST_F(AccountToolTest, ControlCharactersAreRefusedButThePasswordMayHoldAnyOtherByte)
{
    ASSERT_EQ(AddAlice().status, 0);
    const std::string file = Accounts() + "/Default";
    struct Case {
        const char* field;
        std::string value;
        std::string message;
    };
    // Control characters at both ends of the range: 0x01, tab and newline below the space, and
    // 0x7f above the printable ASCII characters.
    const Case cases[] = {
        {"real-name", "Alice\x01Liddell", "real name contains a control character"},
        {"real-name", "Alice\nLiddell", "real name contains a control character"},
        {"reply-to", "alice@example.org\tx", "reply-to address contains a control character"},
        {"reply-to", std::string("alice@example.org\x7f"), "reply-to address contains a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Result set = Run({"set", "Default", c.field, "--value", c.value});
        EXPECT_EQ(set.status, 1);
        EXPECT_EQ(set.err, "vexamund-account: " + c.message + "\n");
        // The field names of set double as the option names of add, so "real-name" becomes
        // --real-name and one table serves both commands.
        Result added = Run(
            {"add", "other", "--user", "u", "--host", "h", "--" + std::string(c.field), c.value, "--password-stdin"},
            "p\n");
        EXPECT_EQ(added.status, 1);
        EXPECT_NE(access((Accounts() + "/other").c_str(), F_OK), 0);
    }
    EXPECT_EQ(Xattr(file, "real_name"), "Alice Liddell");
    EXPECT_EQ(Xattr(file, "reply_to"), "alice@example.org");

    // A password is the whole first line, byte for byte, whatever it holds
    // but a line end.
    for (const std::string& password :
         {std::string(" lead and trail "), std::string("tab\there"), std::string("\x01\x1b[0m"),
          std::string("qu\"o'te\\"), std::string("\xc3\xa9t\xc3\xa9")}) {
        // Only the first line counts: "second line" must be neither stored nor reported as an
        // error.
        Result set = Run({"set", "Default", "password", "--password-stdin"}, password + "\nsecond line\n");
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(Xattr(file, "password"), password);
    }
    // A carriage return in the middle of the line is not part of a line end, so the whole password
    // is refused instead of being cut at "half". The value that must survive is the last one of
    // the loop above, which ties this check to the order of that list.
    Result carriageReturn = Run({"set", "Default", "password", "--password-stdin"}, "half\rhalf\n");
    EXPECT_EQ(carriageReturn.status, 1);
    EXPECT_EQ(Xattr(file, "password"), "\xc3\xa9t\xc3\xa9");
}

TEST_F(AccountToolTest, DirMayComeAfterTheCommand)
{
    // withDir is false because the arguments carry their own --dir. Otherwise the option would be
    // there twice.
    Result added =
        Run({"add", "work", "--user", "bob", "--host", "mail.example", "--password-stdin", "--dir", Accounts()}, "p\n",
            VX_ACCOUNT_TOOL, false);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(Xattr(Accounts() + "/work", "username"), "bob");
    Result list = Run({"list", "--dir", Accounts()}, "", VX_ACCOUNT_TOOL, false);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "work\tbob@mail.example\n");
}

TEST_F(AccountToolTest, RemovingALinkLeavesItsTarget)
{
    ASSERT_EQ(AddAlice("work").status, 0);
    // The link's target is relative and is resolved from the directory the link is in, so alias
    // leads to Accounts/work.
    ASSERT_EQ(symlink("work", (Accounts() + "/alias").c_str()), 0);
    Result removed = Run({"remove", "alias"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    struct stat st;
    // lstat looks at the link itself. A call that follows links would also fail for a link left
    // behind with its target gone, and so could not tell the two apart.
    EXPECT_NE(lstat((Accounts() + "/alias").c_str(), &st), 0);
    EXPECT_EQ(Xattr(Accounts() + "/work", "username"), "alice");
}

TEST_F(AccountToolTest, ShowWarnsAboutAFileOthersCanRead)
{
    ASSERT_EQ(AddAlice().status, 0);
    const std::string file = Accounts() + "/Default";
    // Read access for the group alone is enough for the warning. The suggested command is compared
    // in full, with the path in single quotes so that a shell takes it as one word.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    Result show = Run({"show", "Default"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.err, "vexamund-account: warning: account file Default can be read by others (mode 0640); run: "
                        "chmod 600 '" +
                            file + "'\n");
    ExpectNoPassword(show);
}

namespace {

// Reads from a terminal's master side until `text` has been seen (true) or
// it ends or 20 seconds pass (false); everything read is added to *seen.
bool ReadUntil(int master, const std::string& text, std::string* seen)
{
    // 200 rounds of at most 100 ms make the 20 seconds. The text is looked for before waiting,
    // since an earlier read may already have brought it. An empty text never matches, so such a
    // call reads until the terminal ends or the time is up.
    for (int round = 0; round < 200; round++) {
        if (!text.empty() && seen->find(text) != std::string::npos)
            return true;
        pollfd ready {master, POLLIN, 0};
        // Covers a quiet 100 ms as well as a poll cut short by a signal: both just use up one
        // round.
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[512];
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            return false; // EIO: the program closed the terminal
        seen->append(buffer, static_cast<size_t>(got));
    }
    return false;
}

} // namespace

// On a terminal the password is asked twice with echo off; what is typed
// never shows, and two answers that differ make nothing.
TEST_F(AccountToolTest, OnATerminalThePasswordIsAskedTwiceWithoutEcho)
{
    // name is also the account's file name, second is the answer to the retype prompt, and status
    // is the expected exit code. The first answer is the same for both cases.
    struct Case {
        const char* name;
        const char* second;
        int status;
    };
    for (const Case& c : {Case {"work", "typed-secret", 0}, Case {"typo", "typed-secreT", 1}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {VX_ACCOUNT_TOOL, "--dir", Accounts(), "add", c.name,
                                         "--user",        "u",     "--host",   "h"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int master = -1;
        // Unlike Run, this gives the child a new pseudo-terminal as its controlling terminal and
        // as all three standard streams. What the tool prints and whatever the terminal echoes
        // both arrive at master.
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        std::string seen;
        // Nothing may be typed before the prompt is seen: until the tool has switched echo off,
        // the terminal itself would repeat the input. The prompt is thus the sign that echo must
        // already be off.
        EXPECT_TRUE(ReadUntil(master, "Password for " + std::string(c.name) + ": ", &seen)) << seen;
        // Both ends of a pseudo-terminal share one set of modes, so the master shows what the tool
        // has set on its side.
        termios modes {};
        ASSERT_EQ(tcgetattr(master, &modes), 0);
        EXPECT_EQ(modes.c_lflag & ECHO, 0u) << "echo is on while the password is asked";
        ASSERT_EQ(write(master, "typed-secret\n", 13), 13);
        EXPECT_TRUE(ReadUntil(master, "Retype password: ", &seen)) << seen;
        // The length 13 is 12 characters and the newline. Both second answers have 12, and a case
        // with another length needs this number changed.
        ASSERT_EQ(write(master, (std::string(c.second) + "\n").c_str(), 13), 13);
        // Collects the tool's last words, which the mismatch check needs. The master must stay
        // open until then, since closing it hangs up the terminal and could end the tool with a
        // signal before it has finished.
        ReadUntil(master, "", &seen); // to the end
        close(master);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status) << seen;
        // seen holds everything the terminal showed from start to end, so both spellings must be
        // absent from the prompts, the echo and the error message alike.
        EXPECT_EQ(seen.find("typed-secret"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("typed-secreT"), std::string::npos) << seen;
        if (c.status == 0) {
            EXPECT_EQ(Xattr(Accounts() + "/" + c.name, "password"), "typed-secret");
        } else {
            EXPECT_NE(seen.find("the passwords do not match"), std::string::npos) << seen;
            EXPECT_NE(access((Accounts() + "/" + c.name).c_str(), F_OK), 0);
        }
    }
}

TEST_F(AccountToolTest, ALinkToTheProgramWorksBesideItsTarget)
{
    std::filesystem::create_directories(fDir.File("bin"));
    std::filesystem::create_directories(fDir.File("elsewhere"));
    const std::string copy = fDir.File("bin/vexamund-account");
    std::filesystem::copy_file(VX_ACCOUNT_TOOL, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const std::string link = fDir.File("elsewhere/vexamund-account");
    // The program is started by the link's path, so argv[0] names elsewhere while the executable
    // itself is in bin. The account must appear beside the executable, and elsewhere must stay
    // without an Accounts directory.
    std::filesystem::create_symlink(copy, link);
    Result added = Run({"add", "Default", "--user", "u", "--host", "h", "--password-stdin"}, "p\n", link, false);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(Xattr(fDir.File("bin/Accounts/Default"), "username"), "u");
    EXPECT_FALSE(std::filesystem::exists(fDir.File("elsewhere/Accounts")));
}
