// vexamund-demo: the whole job on a local demo. Starts a private Dovecot and
// an SMTP server with sample mailboxes on 127.0.0.1, a vexamund-maild set up
// for them, makes the account files "Default", "work" and one with a wrong
// password, queues a message to send, runs vexamund (in a window when there
// is a display), and shows where the mail went. Everything it started is
// stopped before it returns; the fetched mail stays in the output directory.
//
// vexamund-demo OUTPUT_DIR

#include <tests/support/DovecotServer.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <kit/mail/MailKit.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs a program with `input` as its whole standard input and waits for it. Returns its exit
// status, 127 when it could not be executed, and -1 when the pipe failed or a signal ended it.
// execv does not search PATH, so argv[0] has to be a path.
int RunWithInput(const std::vector<std::string>& argv, const std::string& input)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Standard input becomes the read end before both originals are closed. If the child kept
        // the write end open, it would hold its own input open and wait for an end of file that
        // cannot come.
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> args;
        // The pointers lead into the strings of `argv`, which stay in place until execv replaces
        // the process. The closing null marks the end of the list.
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit rather than exit: the child is a copy of the demo and must not flush its buffers
        // or run its exit handlers a second time.
        _exit(127);
    }
    close(pipeFds[0]);
    if (write(pipeFds[1], input.data(), input.size()) < 0)
        perror("write");
    // Closing the last write end gives the program its end of file. It has to come before waitpid,
    // or a program that reads to the end would not finish.
    close(pipeFds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds a message with CRLF line ends and an empty line between header and body. The Message-ID
// is a hash of the subject, so two samples need different subjects to get different IDs.
std::string Sample(const std::string& to, const std::string& subject, const std::string& body)
{
    return "From: Demo Sender <sender@example.test>\r\nTo: " + to + "\r\nSubject: " + subject +
           "\r\nDate: Fri, 18 Dec 2026 09:00:00 +0000\r\nMessage-ID: <" +
           std::to_string(std::hash<std::string> {}(subject)) + "@example.test>\r\n\r\n" + body + "\r\n";
}

// Takes the subject from the header alone: the loop stops at the first empty line, so a body line
// that begins the same way is not considered. "Subject: " is 9 characters, so "Subject: Build is
// green" gives "Build is green". A file that cannot be opened gives "(no subject)" too.
std::string SubjectOf(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line) && !line.empty()) {
        if (line.rfind("Subject: ", 0) == 0)
            return line.substr(9);
    }
    return "(no subject)";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vexamund-demo OUTPUT_DIR\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0); // keep our lines in order with the tools' output
    fs::path out = fs::absolute(argv[1]);
    // Deletes whatever the given directory holds, so that the counts at the end cover this run
    // alone.
    fs::remove_all(out);
    fs::create_directories(out / "run");
    fs::permissions(out / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::path tools = fs::path(VX_VEXAMUND_BIN).parent_path();

    printf("== Starting a private Dovecot (POP3 over TLS) and an SMTP server on 127.0.0.1\n");
    DovecotServer::Options dovecotOptions;
    dovecotOptions.users = {{"alice", "alice-demo-pw"}, {"bob", "bob-demo-pw"}, {"carol", "carol-demo-pw"}};
    DovecotServer dovecot(dovecotOptions);
    if (!dovecot.ok()) {
        fprintf(stderr, "Dovecot did not start: %s\n", dovecot.error().c_str());
        return 1;
    }
    // Alice's two messages and bob's one make the 3 that the demo expects to fetch. Carol's has to
    // stay behind, because her account file gets a wrong password.
    dovecot.AddMessage("alice", Sample("alice@example.test", "Welcome to Vexamund", "Your first message."));
    dovecot.AddMessage("alice", Sample("alice@example.test", "Meeting at ten",
                                       "See you there.\r\n.\r\nA line with a lone dot above."));
    dovecot.AddMessage("bob", Sample("bob@example.test", "Build is green", "All tests pass."));
    dovecot.AddMessage("carol", Sample("carol@example.test", "You will not see this", "Wrong password."));

    TempDir smtpDir("vx-demo-smtp-");
    SmtpServer smtp(smtpDir.path(), SmtpServer::Starttls(dovecot.ca(), "alice", "alice-demo-pw"));

    printf("== Starting vexamund-maild\n");
    fs::path config = out / "maild.toml";
    {
        // The stream lives in a block of its own, so the file is closed and complete before the
        // service reads it.
        std::ofstream toml(config);
        toml << "maildir = \"" << (out / "Maildir").string() << "\"\n"
             << "outbox = \"" << (out / "outbox").string() << "\"\n"
             << "sent = \"" << (out / "sent").string() << "\"\n"
             << "state_dir = \"" << (out / "state").string() << "\"\n"
             << "ca_file = \"" << dovecot.ca_file() << "\"\n"
             << "smtp = \"" << smtp.Url() << "\"\n";
    }
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    std::string socket = (out / "run" / "mail.sock").string();
    // Set before the probe below and before the fork further down: the probe runs in this process,
    // and vexamund inherits the environment.
    setenv("VEXAMUND_MAIL_SOCKET", socket.c_str(), 1);
    Subprocess maild({VX_MAILD_BIN, "--config", config.string(), "--socket", socket}, (out / "maild.log").string());
    // The service needs a moment to open its socket. Any answer other than B_MAIL_NO_DAEMON ends
    // the wait, even an error about the account.
    WaitUntil(
        [] {
            mail_pop_account probe {};
            return get_pop_account(&probe, -1) != B_MAIL_NO_DAEMON;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20));

    printf("== Making the account files with vexamund-account\n");
    fs::path bin = out / "bin";
    fs::create_directories(bin);
    // The demo runs a copy of vexamund, with the account files made in "Accounts" beside it, so
    // the accounts next to the built program are not touched.
    fs::copy_file(VX_VEXAMUND_BIN, bin / "vexamund");
    fs::permissions(bin / "vexamund", fs::perms::owner_all, fs::perm_options::replace);
    std::string host = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());
    std::string accounts = (bin / "Accounts").string();
    struct {
        const char* name;
        const char* user;
        const char* password;
    } const files[] = {{"Default", "alice", "alice-demo-pw"},
                       {"work", "bob", "bob-demo-pw"},
                       {"typo", "carol", "not-carols-password"}};
    for (const auto& f : files) {
        // The password goes in through standard input, which keeps it out of the argument list
        // that other processes can read.
        int rc = RunWithInput({VX_ACCOUNT_BIN, "--dir", accounts, "add", f.name, "--user", f.user, "--host", host,
                               "--reply-to", std::string(f.user) + "@example.test", "--password-stdin"},
                              std::string(f.password) + "\n");
        if (rc != 0) {
            fprintf(stderr, "vexamund-account add %s failed (%d)\n", f.name, rc);
            return 1;
        }
    }
    RunWithInput({VX_ACCOUNT_BIN, "--dir", accounts, "list"}, "");

    printf("== Queueing one message with vexamund-enqueue -t\n");
    RunWithInput({VX_ENQUEUE_BIN, "--outbox", (out / "outbox").string(), "-t"},
                 "From: alice@example.test\nTo: friend@example.test\nSubject: Sent from the demo\n\nHello!\n");

    const char* display = getenv("DISPLAY");
    printf("== Running vexamund%s\n\n",
           display && *display ? " (its window opens on your display)" : " (no display: headless)");
    // Pushes out what is still buffered before the child starts to write to the same output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        execl((bin / "vexamund").c_str(), "vexamund", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by a signal has no exit status; 128 stands in for it and makes the demo fail
    // below.
    int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;

    printf("\n== Where the mail went\n");
    printf("Fetched into the Maildir %s:\n", (out / "Maildir" / "new").string().c_str());
    int fetched = 0;
    for (const auto& entry : fs::directory_iterator(out / "Maildir" / "new")) {
        printf("  %-28s %s\n", SubjectOf(entry.path()).c_str(), entry.path().filename().string().c_str());
        fetched++;
    }
    int sent = 0;
    if (fs::exists(out / "sent" / "new"))
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out / "sent" / "new"))
            sent++;
    printf("Sent: %d message(s) accepted by the SMTP server, moved to %s\n", static_cast<int>(smtp.Messages().size()),
           (out / "sent").string().c_str());
    printf("Left on the POP3 server: alice %zu, bob %zu, carol %zu (wrong password)\n", dovecot.CountMessages("alice"),
           dovecot.CountMessages("bob"), dovecot.CountMessages("carol"));
    printf("The service's log: %s\n", (out / "maild.log").string().c_str());
    (void)sent;
    maild.Stop();
    // Success needs both a clean exit and exactly 3 fetched messages, so mail fetched for carol
    // would count as a failure just as a missing message would.
    return exitCode == 0 && fetched == 3 ? 0 : 1;
}
