// vexamund takes no options: whatever it is given, it runs one whole poll
// cycle, and its status is 0 whether the checks work or not.

#include "Installation.h"
#include "MailService.h"

#include <DovecotServer.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
    service.Start();
    Installation install(dir.path(), VX_VEXAMUND_BIN);
    install.AddAccount("work", "alice", host, "alice-secret");
    const std::string header = "Accounts Path is: " + install.AccountsPath() + "\n";
    const std::string noSender = "No Account named 'Default' to send mail with..\n";

    const std::vector<std::vector<std::string>> commandLines = {
        {"--help"}, {"--version"}, {"-h"}, {"--frobnicate", "extra", "words"}};
    int delivered = 0;
    for (const std::vector<std::string>& arguments : commandLines) {
        SCOPED_TRACE(arguments[0]);
        dovecot.AddMessage("alice", "Subject: " + arguments[0] + "\r\n\r\nbody\r\n");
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
        EXPECT_EQ(service.CountDelivered(), ++delivered) << "no whole cycle ran";
        EXPECT_EQ(dovecot.CountMessages("alice"), 0u);
    }

    // A failing check is a report line, not a status.
    install.SetAttribute(install.AccountsPath() + "/work", "password", "not-alices");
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
