// vexamund-enqueue as a mail program runs it, and what then arrives at a
// real SMTP server (aiosmtpd) on 127.0.0.1.
#include <mailservice/outbox/Envelope.h>
#include <mailservice/outbox/Outbox.h>
#include <mailservice/smtp/OutboxSender.h>
#include <tests/support/Crlf.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

// Runs vexamund-enqueue with `args`, `input` on its standard input (a file,
// as from a mail program's pipe), HOME and the XDG variables pointing into
// `home`, plus `env`. Returns the exit code; its stderr lands in `errors`.
int Enqueue(const TempDir& home, const Strings& args, const std::string& input,
            const std::map<std::string, std::string>& env = {}, std::string* errors = nullptr)
{
    // A file needs no one to feed it while the child runs, so even the 10 MB message cannot block
    // on a full pipe.
    std::string in = home.Write("stdin", input);
    std::string err = home.File("stderr");
    std::map<std::string, std::string> vars = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
    // Entries in `env` win over the two defaults. The child sees nothing of the test's own
    // environment, so a developer's settings cannot change the result.
    for (const auto& [k, v] : env)
        vars[k] = v;
    std::vector<std::string> envText, argText = {VX_ENQUEUE_BINARY};
    for (const auto& [k, v] : vars)
        envText.push_back(k + "=" + v);
    argText.insert(argText.end(), args.begin(), args.end());
    // These pointers lead into the strings of argText and envText, so both vectors must be
    // complete by now and stay unchanged until execve(); a later push_back could move the strings.
    // All of it is built before fork(), which leaves the child only dup2, execve and _exit to
    // call.
    std::vector<char*> argv, envp;
    for (std::string& s : argText)
        argv.push_back(s.data());
    for (std::string& s : envText)
        envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2() clears close-on-exec on the copy, so descriptors 0 and 2 survive execve() while
        // the originals close.
        dup2(inFd, 0);
        dup2(errFd, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve() failed; 127 is what a shell reports for a command it cannot
        // find. _exit() skips the exit handlers and buffered output inherited from the test
        // process.
        _exit(127);
    }
    close(inFd);
    close(errFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (errors)
        *errors = TempDir::Read(err);
    // Death by a signal is reported as a shell does it: SIGSEGV (11) gives 139, which matches none
    // of the exit codes the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lists the names of the queued messages. A listing error is a non-fatal failure, so the caller
// goes on with whatever was listed.
Strings Queued(const std::string& outbox)
{
    Strings names;
    EXPECT_EQ(Outbox(outbox).List(names), 0);
    return names;
}

// Every test gets its own temporary home and an outbox path inside it, so no queue is shared
// between tests.
class EnqueueToolTest : public testing::Test {
protected:
    // Sends the outbox to a real SMTP server (in `mode`, with a certificate
    // of a test CA) and hands back what it received; the send must succeed.
    void SendQueued(const std::string& mode, std::vector<SmtpServer::Received>* got)
    {
        TestCa ca(home.path());
        TestCa::Pair leaf = ca.Issue();
        SmtpServer::Options so;
        so.mode = mode;
        so.cert = leaf.cert;
        so.key = leaf.key;
        SmtpServer server(home.path(), so);
        SendOptions options;
        options.outbox = outbox;
        options.sent = home.File("sent");
        options.smtp = server.Url();
        options.ca_file = ca.ca_file();
        options.login = SmtpLogin::kNone;
        // The account can stay empty because the options ask for no login.
        SendReport report = OutboxSender(std::move(options)).SendAll(SmtpAccount {});
        // ASSERT_ returns from this function only and needs it to be void. Hence the result goes
        // out through `got`, and callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(report.status, 0) << report.detail;
        *got = server.Messages();
    }

    TempDir home {"vx-enqueue-"};
    // Must stay below `home`: members are initialised in order of declaration, and this one uses
    // it.
    std::string outbox = home.File("queue");
};

// Follows one message the whole way: queued by the tool, parsed from the queue file, sent over
// STARTTLS and compared with what the server received. The header fields hold the awkward address
// forms: a comma inside quotes, folded lines, a comment in parentheses and a named group.
TEST_F(EnqueueToolTest, DashTTakesToCcBccAndTheMessageArrivesIntactWithoutBcc)
{
    const std::string headers = "From: Alice <alice@example.org>\n"
                                "To: \"Doe, John\" <john@example.org>,\n"
                                "  bob@example.org (Bob)\n"
                                "Cc: team: carol@example.org, Dave <dave@example.org>;\n"
                                "Bcc: eve@example.org,\n"
                                "\tmallory@example.org\n"
                                "Subject: dots\n";
    // Lines that SMTP's dot rule touches: a lone "." ends the message on the wire, so the sender
    // has to double a leading dot and the server takes one off again. The "extra" dot must neither
    // stay nor go missing.
    const std::string body = ".\n.leading dot\n..two dots\n. \nlast line\n";
    std::string err;
    ASSERT_EQ(Enqueue(home, {"-t", "-oi", "-oem", "--outbox", outbox, "--", "extra@example.org"}, headers + "\n" + body,
                      {}, &err),
              0)
        << err;

    Strings names = Queued(outbox);
    ASSERT_EQ(names.size(), 1u);
    std::string file = TempDir::Read(outbox + "/new/" + names[0]);
    Envelope envelope;
    size_t offset = 0;
    ASSERT_EQ(Envelope::Parse(file, envelope, offset), 0);
    // The argument comes first, then To, Cc and Bcc in the order written; display names, the
    // comment and the group's label are gone.
    EXPECT_EQ(envelope.recipients,
              (Strings {"extra@example.org", "john@example.org", "bob@example.org", "carol@example.org",
                        "dave@example.org", "eve@example.org", "mallory@example.org"}));
    // The queue file keeps the message as it was given, Bcc included; `offset` is where it starts
    // behind the envelope. Bcc is only missing from what the server gets, checked below.
    EXPECT_EQ(file.substr(offset), headers + "\n" + body);

    std::vector<SmtpServer::Received> got;
    ASSERT_NO_FATAL_FAILURE(SendQueued("starttls", &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "alice@example.org");
    // The Bcc addresses still have to be among the recipients given to the server, although the
    // field itself is left out.
    EXPECT_EQ(got[0].rcpts, envelope.recipients);
    std::string withoutBcc = headers;
    // Cuts from "Bcc:" up to "Subject:", so the folded second line with mallory goes too.
    withoutBcc.erase(withoutBcc.find("Bcc:"), withoutBcc.find("Subject:") - withoutBcc.find("Bcc:"));
    EXPECT_EQ(got[0].data, ToCrlf(withoutBcc + "\n" + body));
}

TEST_F(EnqueueToolTest, TenMegabytesArriveIntact)
{
    std::string message = "From: alice@example.org\nTo: bob@example.org\nSubject: big\n\n";
    for (int i = 0; message.size() < 10 * 1024 * 1024; i++) {
        if (i % 97 == 0)
            message += '.';
        message += std::to_string(i);
        message += " the quick brown fox jumps over the lazy dog\n";
    }
    ASSERT_EQ(Enqueue(home, {"-t", "-i", "--outbox", outbox}, message), 0);

    std::vector<SmtpServer::Received> got;
    ASSERT_NO_FATAL_FAILURE(SendQueued("tls", &got));
    ASSERT_EQ(got.size(), 1u);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 10 MB strings on a mismatch.
    EXPECT_TRUE(got[0].data == ToCrlf(message)) << "received " << got[0].data.size() << " bytes";
}

// A malformed command line, including one that leaves no recipient, is EX_USAGE; malformed
// addresses or messages are EX_DATAERR. The oversized header is a single field of 1100 * 1024 =
// 1126400 bytes, above the 1048576 of 1 MiB.
TEST_F(EnqueueToolTest, BadInputIsRefusedAndNothingIsQueued)
{
    struct Case {
        const char* what;
        Strings args;
        std::string input;
        int expected;
    } cases[] = {
        {"no recipients", {}, "Subject: x\n\nbody\n", EX_USAGE},
        {"-t but no recipient fields", {"-t"}, "Subject: x\n\nbody\n", EX_USAGE},
        {"unknown option", {"-Z", "bob@example.org"}, "Subject: x\n\nbody\n", EX_USAGE},
        {"CRLF in a recipient", {"bob@example.org\r\nRCPT TO:<eve@example.org>"}, "Subject: x\n\nb\n", EX_DATAERR},
        {"LF in a recipient", {"bob@example.org\nDATA"}, "Subject: x\n\nb\n", EX_DATAERR},
        {"control character in To", {"-t"}, "To: bob@example.org\x01\n\nb\n", EX_DATAERR},
        {"not an address", {"bob"}, "Subject: x\n\nb\n", EX_DATAERR},
        {"bad -f", {"-f", "alice@example.org>\r\n", "bob@example.org"}, "Subject: x\n\nb\n", EX_DATAERR},
        {"empty message", {"bob@example.org"}, "", EX_DATAERR},
        {"header section over 1 MiB", {"bob@example.org"}, "X: " + std::string(1100 * 1024, 'h') + "\n\nb", EX_DATAERR},
    };
    for (const Case& c : cases) {
        Strings args = c.args;
        args.insert(args.end(), {"--outbox", outbox});
        std::string err;
        EXPECT_EQ(Enqueue(home, args, c.input, {}, &err), c.expected) << c.what << ": " << err;
        EXPECT_FALSE(err.empty()) << c.what;
        // The cases share one outbox, so a file wrongly left by one of them would fail the later
        // ones too.
        EXPECT_TRUE(Queued(outbox).empty()) << c.what;
    }
}

TEST_F(EnqueueToolTest, TheRefusedAddressIsNamed)
{
    struct Case {
        const char* what;
        Strings args;
        std::string input;
        std::string says;
    } cases[] = {
        {"argument",
         {"bob@example.org", "carol"},
         "Subject: x\n\nb\n",
         "recipient 'carol' is not a valid mail address"},
        {"one of a list",
         {"bob@example.org, dave"},
         "Subject: x\n\nb\n",
         "recipient 'dave' is not a valid mail address"},
        {"control characters, shown escaped",
         {"bob@example.org\r\nDATA"},
         "Subject: x\n\nb\n",
         "recipient 'bob@example.org\\x0d\\x0aDATA' holds control characters"},
        {"To field",
         {"-t"},
         "To: bob@example.org, eve\n\nb\n",
         "the To field names 'eve', which is not a valid mail address"},
        {"Cc field",
         {"-t"},
         "To: bob@example.org\nCc: Mallory <mallory>\n\nb\n",
         "the Cc field names 'mallory', which is not a valid mail address"},
        {"-f",
         {"-f", "alice", "bob@example.org"},
         "Subject: x\n\nb\n",
         "the -f address 'alice' is not a valid mail address"},
    };
    for (const Case& c : cases) {
        Strings args = c.args;
        args.insert(args.end(), {"--outbox", outbox});
        std::string err;
        EXPECT_EQ(Enqueue(home, args, c.input, {}, &err), EX_DATAERR) << c.what << ": " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
        EXPECT_TRUE(Queued(outbox).empty()) << c.what;
    }
}

TEST_F(EnqueueToolTest, AnOutboxThatCannotBeMadeIsCantCreat)
{
    // A regular file where a directory is needed stops everyone, root included, which permissions
    // would not.
    home.Write("file", "in the way");
    std::string err;
    EXPECT_EQ(Enqueue(home, {"--outbox", home.File("file/outbox"), "bob@example.org"}, "S: x\n\nb\n", {}, &err),
              EX_CANTCREAT)
        << err;
}

TEST_F(EnqueueToolTest, VersionIsAnsweredAndNothingIsQueued)
{
    std::string err;
    EXPECT_EQ(Enqueue(home, {"--version", "--outbox", outbox}, "Subject: x\n\nb\n", {}, &err), 0) << err;
    EXPECT_EQ(err, "");
    // Stricter than an empty queue: the outbox directory must not even have been created.
    EXPECT_FALSE(std::filesystem::exists(outbox));
}

// The libraries the dynamic linker loads for it, from `readelf -d`.
Strings NeededLibraries(const std::string& binary, const TempDir& scratch)
{
    std::string listing = scratch.File("readelf.txt");
    // Lists the binary's own entries; what those libraries load in turn is not part of it.
    EXPECT_EQ(Subprocess::Run({"readelf", "-d", binary}, listing), 0);
    Strings needed;
    std::string text = TempDir::Read(listing);
    const std::string mark = "(NEEDED)";
    // An entry looks like "(NEEDED) Shared library: [libc.so.6]"; the text between the brackets
    // after the mark is the name.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t open = text.find('[', at), close = text.find(']', open);
        if (open == std::string::npos || close == std::string::npos)
            break;
        needed.push_back(text.substr(open + 1, close - open - 1));
    }
    return needed;
}

// Writing a file into the queue needs no TLS, HTTP, SASL or keyring library.
TEST_F(EnqueueToolTest, LinksNoNetworkLibrary)
{
    Strings needed = NeededLibraries(VX_ENQUEUE_BINARY, home);
    // Guards the loop below, which would pass without checking anything if the listing were empty
    // or could not be parsed.
    ASSERT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << "no NEEDED list read";
    // The names go on after the stem, as in "libssl.so", so they are compared by prefix:
    // rfind(banned, 0) is 0 only if the name begins with it.
    for (const std::string& library : needed)
        for (const char* banned : {"libssl", "libcrypto", "libcurl", "libgsasl", "libsecret"})
            EXPECT_NE(library.rfind(banned, 0), 0u) << VX_ENQUEUE_BINARY << " needs " << library;
}

// The first cases go down the order of precedence: option, environment variable, maild.toml, data
// directory. The first two also set a weaker source to another path, so a wrong choice queues the
// message where it is not looked for.
TEST_F(EnqueueToolTest, FindsTheSameOutboxAsTheService)
{
    std::string config = home.File("config");
    std::string data = home.File("data");
    struct Case {
        const char* what;
        Strings args;
        std::map<std::string, std::string> env;
        std::string toml; // maild.toml content; "" = no file
        std::string expected;
        // Cases that leave these two out expect success and have no error text checked.
        int code = 0;
        std::string error = ""; // in what it says on standard error
    } cases[] = {
        {"--outbox wins", {"--outbox", home.File("o1")}, {{"VEXAMUND_OUTBOX", home.File("o2")}}, "", home.File("o1")},
        {"then VEXAMUND_OUTBOX",
         {},
         {{"VEXAMUND_OUTBOX", home.File("o2")}},
         "outbox = \"/nowhere\"\n",
         home.File("o2")},
        {"then maild.toml", {}, {}, "smtp = \"smtps://x\"\noutbox = \"~/o3\"\n", home.File("o3")},
        {"then XDG_DATA_HOME", {}, {}, "", data + "/vexamund/outbox"},
        {"broken maild.toml", {}, {}, "outbox = [\n", "", EX_CONFIG},
        {"outbox of the wrong type", {}, {}, "outbox = 3\n", "", EX_CONFIG},
        // The service's own rules: a relative path, a key it does not know
        // and a bad value elsewhere are refused with the file, line and key.
        {"relative outbox",
         {},
         {},
         "outbox = \"queue\"\n",
         "",
         EX_CONFIG,
         ":1: key 'outbox': must be an absolute path or start with ~/"},
        {"unknown key",
         {},
         {},
         "outbox = \"~/o4\"\nsmtp_server = \"x\"\n",
         "",
         EX_CONFIG,
         ":2: key 'smtp_server': unknown key"},
        {"bad smtp", {}, {}, "smtp = \"smtp://x:0\"\n", "", EX_CONFIG, ":1: key 'smtp': must be smtps://host[:port]"},
        // ca_file matters only to what opens TLS connections: the service
        // refuses a bad one at start-up; the queue is found all the same.
        {"ca_file not loaded here", {}, {}, "outbox = \"~/o5\"\nca_file = \"/nonexistent/ca.pem\"\n", home.File("o5")},
    };
    for (const Case& c : cases) {
        // Clears the previous case's maild.toml, so that a case without one really runs without
        // one.
        std::filesystem::remove_all(config);
        if (!c.toml.empty())
            home.Write("config/vexamund/maild.toml", c.toml);
        // HOME is not set here: Enqueue() points it at `home`, which is why "~/o3" is expected at
        // home.File("o3").
        std::map<std::string, std::string> env = c.env;
        env["XDG_CONFIG_HOME"] = config;
        env["XDG_DATA_HOME"] = data;
        Strings args = c.args;
        args.push_back("bob@example.org");
        std::string err;
        ASSERT_EQ(Enqueue(home, args, "Subject: where\n\nb\n", env, &err), c.code) << c.what << ": " << err;
        if (!c.error.empty()) {
            // The case holds only the end of the message; ":2: key 'smtp_server': unknown key"
            // follows directly on the program name and the path of the file, which pins the line
            // number as well.
            EXPECT_NE(err.find("vexamund-enqueue: " + config + "/vexamund/maild.toml" + c.error), std::string::npos)
                << c.what << ": " << err;
        }
        if (c.code == 0) {
            EXPECT_EQ(Queued(c.expected).size(), 1u) << c.what;
            std::filesystem::remove_all(c.expected);
        }
    }
}

} // namespace

namespace {

// The envelope of the one message in `outbox`, which is emptied again.
Envelope TakeQueued(const std::string& outbox)
{
    Envelope envelope;
    Strings names = Queued(outbox);
    EXPECT_EQ(names.size(), 1u);
    // EXPECT_EQ does not stop the function, so this keeps names[0] from being read out of an empty
    // list. The caller gets an empty envelope, and its own comparison fails too.
    if (names.size() != 1)
        return envelope;
    const std::string path = outbox + "/new/" + names[0];
    size_t offset = 0;
    EXPECT_EQ(Envelope::Parse(TempDir::Read(path), envelope, offset), 0);
    // Leaves the outbox empty, so the next case can again expect exactly one message.
    unlink(path.c_str());
    return envelope;
}

} // namespace

// One mailbox gets one copy however often it is named: in the arguments,
// in To, Cc and Bcc, bare or with a name, its domain in any case. The part
// before the '@' is the receiving server's to read, so a different case
// there is another address.
TEST_F(EnqueueToolTest, EachAddressIsQueuedOnce)
{
    struct Case {
        const char* name;
        Strings args;
        std::string headers;
        Strings recipients;
    };
    const Case cases[] = {
        {"named twice as arguments", {"bob@example.org", "bob@example.org"}, "", {"bob@example.org"}},
        {"argument and fields",
         {"-t", "bob@example.org"},
         "To: Bob <bob@example.org>\nCc: bob@example.org, carol@example.org\nBcc: \"B\" <bob@example.org>\n",
         {"bob@example.org", "carol@example.org"}},
        {"domain in another case",
         {"-t", "bob@example.org"},
         "To: bob@EXAMPLE.org, <bob@Example.Org>\n",
         {"bob@example.org"}},
        {"local part in another case",
         {"bob@example.org", "Bob@example.org"},
         "",
         {"bob@example.org", "Bob@example.org"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strings args = c.args;
        // Placed after the recipients, so the tool also has to recognise an option that follows an
        // address.
        args.insert(args.end(), {"--outbox", outbox});
        std::string err;
        ASSERT_EQ(Enqueue(home, args, c.headers + "Subject: x\n\nbody\n", {}, &err), 0) << err;
        EXPECT_EQ(TakeQueued(outbox).recipients, c.recipients);
    }
}

// The options sendmail front ends pass are taken and change nothing; -r is
// -f by another name.
TEST_F(EnqueueToolTest, SendmailOptionsAreTakenAndChangeNothing)
{
    // For a classic sendmail a lone dot ends the input unless -i or -oi is given. Here those two
    // must give the same file as the run without them.
    const std::string message = "From: alice@example.org\nSubject: x\n\nline\n.\nafter the dot\n";
    std::string err;
    ASSERT_EQ(Enqueue(home, {"--outbox", outbox, "bob@example.org"}, message, {}, &err), 0) << err;
    Strings plainNames = Queued(outbox);
    ASSERT_EQ(plainNames.size(), 1u);
    // The file of a run without extra options is the yardstick. It is compared byte for byte
    // below, so a queue file may hold nothing that varies from run to run.
    const std::string plain = TempDir::Read(outbox + "/new/" + plainNames[0]);
    unlink((outbox + "/new/" + plainNames[0]).c_str());

    // -F, -N, -R and -V take the next argument as their value. If the tool did not consume it,
    // "Alice" would count as a recipient and be refused as no valid address.
    const Strings options[] = {{"-i"},          {"-v"},          {"-oi"},        {"-oem"},        {"-B8BITMIME"},
                               {"-F", "Alice"}, {"-N", "never"}, {"-R", "hdrs"}, {"-V", "envid"}, {"-bm"}};
    for (const Strings& option : options) {
        SCOPED_TRACE(option[0]);
        Strings args = option;
        args.insert(args.end(), {"--outbox", outbox, "bob@example.org"});
        ASSERT_EQ(Enqueue(home, args, message, {}, &err), 0) << err;
        Strings names = Queued(outbox);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(TempDir::Read(outbox + "/new/" + names[0]), plain);
        unlink((outbox + "/new/" + names[0]).c_str());
    }

    for (const char* flag : {"-f", "-r"}) {
        SCOPED_TRACE(flag);
        ASSERT_EQ(Enqueue(home, {flag, "sender@example.org", "--outbox", outbox, "bob@example.org"}, message, {}, &err),
                  0)
            << err;
        EXPECT_EQ(TakeQueued(outbox).from, "sender@example.org");
    }
}

// The two failures of the disk and of the input: a full outbox is
// EX_TEMPFAIL (the mail program may try again), input that cannot be read
// is EX_IOERR; neither leaves a file in the outbox.
TEST_F(EnqueueToolTest, AFullDiskIsTempFailAndUnreadableInputIsIoErr)
{
    // 1 MiB of body, four times what the 256 KiB file system mounted below can hold.
    const std::string message = home.Write("message", "Subject: x\n\n" + std::string(1024 * 1024, 'a') + "\n");
    const std::string log = home.File("enqueue.log");
    // Runs the tool through a shell and returns its exit code. With a mount command it runs in a
    // private mount namespace that vanishes with the shell, so leftover files have to be listed in
    // there, not by the test afterwards.
    auto run = [&](const std::string& mount, const std::string& input) {
        // Removed first, so the log read after a run holds the output of that run alone.
        unlink(log.c_str());
        // The plain run puts "exec" in front, which lets the tool replace the shell. The mounted
        // run saves $? instead, because find would overwrite it.
        const std::string enqueue = "env HOME='" + home.path() + "' '" + VX_ENQUEUE_BINARY + "' --outbox '" + outbox +
                                    "' bob@example.org < '" + input + "'";
        if (mount.empty())
            return Subprocess::Run({"/bin/sh", "-c", "exec " + enqueue}, log);
        // A small private file system as the outbox, seen by this one run.
        return Subprocess::Run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                mount + " && " + enqueue + "; status=$?; find '" + outbox + "' -type f; exit $status"},
                               log);
    };

    // The shell can open a directory for reading, so the redirection succeeds and it is the tool's
    // own read that fails.
    EXPECT_EQ(run("", home.path()), EX_IOERR);
    EXPECT_EQ(TempDir::Read(log), "vexamund-enqueue: reading the message: Is a directory\n");
    EXPECT_TRUE(Queued(outbox).empty());

    // Comes after the part that needs no privileges, so that part is checked everywhere. Root
    // alone is not enough, since a container may forbid new mount namespaces; hence the trial run.
    if (geteuid() != 0 || Subprocess::Run({"unshare", "-m", "--propagation", "private", "true"}) != 0)
        GTEST_SKIP() << "a private tmpfs needs root and unshare -m";
    // The mount point has to exist before the shell runs mount; EEXIST is accepted because the
    // first run may have created it.
    ASSERT_TRUE(mkdir(outbox.c_str(), 0700) == 0 || errno == EEXIST);
    EXPECT_EQ(run("mount -t tmpfs -o size=256k,mode=0700 vx-enqueue '" + outbox + "'", message), EX_TEMPFAIL);
    // The log holds the tool's words, then every file left in the outbox
    // (none).
    EXPECT_EQ(TempDir::Read(log), "vexamund-enqueue: outbox " + outbox + ": No space left on device\n");
}
