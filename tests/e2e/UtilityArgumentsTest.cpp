// vexamund takes no options: whatever it is given, it runs one whole poll
// cycle, and its status is 0 whether the checks work or not.

#include <tests/e2e/Installation.h>
#include <tests/support/MailService.h>

#include <tests/support/DovecotServer.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs the built vexamund as a child process and compares its exit status and standard output with
// exact expected text. The first two tests build the same chain in a fixed order: Dovecot first,
// because its port goes into the account's host and its CA file into the service's options, then
// the mail service, then the installation. One test shows that a failed check changes only the
// report lines, the next that the manual's shell line turns such a failure into status 1. The last
// needs no server, since it looks only at which Accounts directory is read.
TEST(UtilityArguments, EveryArgumentIsIgnoredAndTheStatusIsZero)
{
    DovecotServer::Options options;
    options.users = {{"alice", "alice-secret"}};
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string host = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());

    TempDir dir("vx-e2e-args-");
    MailService::Options serviceOptions;
    serviceOptions.caFile = dovecot.ca_file();
    MailService service(dir.File("service"), serviceOptions);
    ASSERT_TRUE(service.Start());
    Installation install(dir.path(), VX_VEXAMUND_BIN);
    ASSERT_TRUE(install.AddAccount("work", "alice", host, "alice-secret"));
    const std::string header = "Accounts Path is: " + install.AccountsPath() + "\n";
    // The one account is named "work", so each cycle here ends with this line instead of a send.
    const std::string noSender = "No Account named 'Default' to send mail with..\n";

    const std::vector<std::vector<std::string>> commandLines = {
        {"--help"}, {"--version"}, {"-h"}, {"--frobnicate", "extra", "words"}};
    int delivered = 0;
    for (const std::vector<std::string>& arguments : commandLines) {
        SCOPED_TRACE(arguments[0]);
        // A fresh message for each run makes the cycle visible: a run that only printed something
        // for its argument would leave the delivered count where it was. The three marker words
        // sit in subject, sender and body so that the log can be searched for each part.
        dovecot.AddMessage("alice", "Subject: subject-words " + arguments[0] +
                                        "\r\nFrom: sender-words@example.test\r\n"
                                        "\r\nbody-words\r\n");
        std::vector<std::string> argv = {install.Executable()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProgramResult result = ProgramRun(argv)
                                   .Env("VEXAMUND_MAIL_SOCKET", service.Socket())
                                   .Env("VEXAMUND_HEADLESS", "1")
                                   .Unset("DISPLAY")
                                   .Unset("WAYLAND_DISPLAY")
                                   .Wait(120);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, header + "Polling alice@" + host + "....\n" + noSender);
        // The service stays up through the loop, so its count accumulates: 1 after the first run,
        // 4 after the last.
        EXPECT_EQ(service.CountDelivered(), ++delivered) << "no whole cycle ran";
        // The mailbox must be empty again, or the next run's count could include this message.
        EXPECT_EQ(dovecot.CountMessages("alice"), 0u);
    }

    // The service's log tells of every check, and of no message's content.
    const std::string log = TempDir::Read(service.Log());
    EXPECT_NE(log.find("check alice@" + host), std::string::npos) << log;
    for (const char* content : {"subject-words", "sender-words", "body-words"})
        EXPECT_EQ(log.find(content), std::string::npos) << content << " in the log:\n" << log;

    // A failing check is a report line, not a status.
    ASSERT_TRUE(install.SetAttribute(install.AccountsPath() + "/work", "password", "not-alices"));
    // The same installation and service are used again with only the password changed, so the
    // refusal line between the polling line and the closing line is the sole difference in output.
    ProgramResult refused = ProgramRun({install.Executable(), "--version"})
                                .Env("VEXAMUND_MAIL_SOCKET", service.Socket())
                                .Env("VEXAMUND_HEADLESS", "1")
                                .Unset("DISPLAY")
                                .Unset("WAYLAND_DISPLAY")
                                .Wait(120);
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out,
              header + "Polling alice@" + host + "....\nWrong password for alice@" + host + ".\n" + noSender);
}

} // namespace

namespace {

// The command line the manual page gives for failing a script.
std::string ScriptExample()
{
    const std::string page = TempDir::Read(VX_SOURCE_DIR "/docs/man/vexamund.1.scd");
    const size_t heading = page.find("Fail a script when any account failed");
    if (heading == std::string::npos)
        return "";
    // Finds the first tab-indented line after the heading. The index is that of the newline, so
    // the text starts two characters later: with the newline at 10 and the next one at 15, substr
    // takes 3 characters from 12. A page ending without a newline gives a huge length, which
    // substr cuts at the end.
    const size_t tab = page.find("\n\t", heading);
    if (tab == std::string::npos)
        return "";
    return page.substr(tab + 2, page.find('\n', tab + 2) - tab - 2);
}

} // namespace

// Run as the page shows it, in a script under `set -e` with more after it:
// the script goes on after a clean cycle and stops with status 1 after any
// failed account.
TEST(UtilityArguments, TheManualsScriptExampleFailsOnAFailedAccount)
{
    const std::string example = ScriptExample();
    ASSERT_NE(example, "") << "the manual page no longer shows the example";
    // scdoc would change these characters; the line must render as written.
    ASSERT_EQ(example.find_first_of("\\*_"), std::string::npos) << example;

    DovecotServer::Options options;
    options.users = {{"alice", "alice-secret"}};
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    const std::string host = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());
    TempDir dir("vx-e2e-script-");
    MailService::Options serviceOptions;
    serviceOptions.caFile = dovecot.ca_file();
    MailService service(dir.File("service"), serviceOptions);
    ASSERT_TRUE(service.Start());
    Installation install(dir.path(), VX_VEXAMUND_BIN);
    // Under `set -e` a failing example ends the script before the echo, so "script went on" in the
    // output proves that the example returned 0.
    const std::string script = dir.Write("check.sh", "set -e\n" + example + "\necho script went on\n", 0700);
    // Put first in PATH below, so that a command given without a directory is looked up beside the
    // installed executable first.
    const std::string bin = install.Executable().substr(0, install.Executable().rfind('/'));

    struct Case {
        const char* name;
        const char* password;
        bool service;
        int status;
        std::string out;
    };
    // The expected output has no "Accounts Path" or "Polling" line: the example lets only failure
    // lines through, and a clean cycle adds nothing before the echo.
    const Case cases[] = {
        {"every check worked", "alice-secret", true, 0, "script went on\n"},
        {"wrong password", "not-alices", true, 1, "Wrong password for alice@" + host + ".\n"},
        {"no service", "alice-secret", false, 1, "Mail Deamon apparently not running..\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the account of the previous case so that each case starts with its own password;
        // on the first pass there is nothing to remove, which is not an error.
        std::filesystem::remove(install.AccountsPath() + "/work");
        ASSERT_TRUE(install.AddAccount("work", "alice", host, c.password));
        ProgramResult result = ProgramRun({"/bin/bash", script})
                                   .Env("PATH", bin + ":/usr/bin:/bin")
                                   .Env("VEXAMUND_MAIL_SOCKET", c.service ? service.Socket() : dir.File("none.sock"))
                                   .Env("VEXAMUND_HEADLESS", "1")
                                   .Unset("DISPLAY")
                                   .Unset("WAYLAND_DISPLAY")
                                   .Wait(120);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
}

// Started through a symbolic link, vexamund reads the Accounts directory
// beside the executable the link points to.
TEST(UtilityArguments, ALinkToTheProgramReadsTheAccountsBesideItsTarget)
{
    TempDir dir("vx-e2e-link-");
    Installation install(dir.path(), VX_VEXAMUND_BIN);
    std::filesystem::create_directories(dir.File("elsewhere"));
    const std::string link = dir.File("elsewhere/vexamund");
    std::filesystem::create_symlink(install.Executable(), link);
    // A decoy: with a directory beside the link too, a program that went by the link's own path
    // would print this one and fail the comparison.
    std::filesystem::create_directories(dir.File("elsewhere/Accounts"));

    ProgramResult result = ProgramRun({link})
                               .Env("VEXAMUND_MAIL_SOCKET", dir.File("none.sock"))
                               .Env("VEXAMUND_HEADLESS", "1")
                               .Unset("DISPLAY")
                               .Unset("WAYLAND_DISPLAY")
                               .Wait(60);
    EXPECT_EQ(result.status, 0) << result.err;
    // The expected path is canonical because links may also occur in the temporary directory's own
    // path.
    const std::string accounts = std::filesystem::canonical(install.Executable()).parent_path().string() + "/Accounts";
    EXPECT_EQ(result.out, "Accounts Path is: " + accounts + "\nNo Account named 'Default' to send mail with..\n");
}
