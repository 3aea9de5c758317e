// The real vexamund-maild reads its settings file again when it changes:
// an edit is in force at the next check, a broken one keeps the settings
// it had, and an account that no entry is for (with no password of its
// own) is told so in the log, with the entry that came close.
#include <kit/mail/MailKit.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/MailService.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(SettingsReloadServiceTest, EditsAreInForceAtTheNextCheckWithoutARestart)
{
    DovecotServer dovecot;
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    TempDir dir("vx-settings-reload-");
    setenv("HOME", dir.path().c_str(), 1);
    const std::string port = std::to_string(dovecot.pop3s_port());
    const std::string secret = dir.Write("secret", "alice-secret\n");
    // The service's own directories, then `maildir` and one entry for alice.
    auto settings = [&](const std::string& maildir, const std::string& entry_host) {
        return "state_dir = \"" + dir.File("state") + "\"\noutbox = \"" + dir.File("outbox") + "\"\nsent = \"" +
               dir.File("sent") + "\"\nca_file = \"" + dovecot.ca_file() + "\"\nmaildir = \"" + dir.File(maildir) +
               "\"\n[[account]]\nuser = \"alice\"\nhost = \"" + entry_host + "\"\npassword_command = [\"cat\", \"" +
               secret + "\"]\n";
    };
    const std::string config = dir.Write("maild.toml", settings("first", "localhost:" + port));
    MailService service(dir.path(), MailService::SettingsFile(config));
    ASSERT_TRUE(service.Start());

    // Filed as pop3s://, the entry written as name:port: the same host.
    mail_pop_account account = PopAccount("alice", "", "pop3s://localhost:" + port);
    ASSERT_EQ(set_pop_account(&account, 0, true), 0);
    auto check = [&](const char* subject) {
        EXPECT_FALSE(dovecot.AddMessage("alice", std::string("Subject: ") + subject + "\r\n\r\nbody\r\n").empty());
        int32_t count = 0;
        int32_t status = check_for_mail(&count);
        return status;
    };
    EXPECT_EQ(check("one"), 0) << TempDir::Read(dir.File("maild.log"));
    EXPECT_EQ(TempDir::Names(dir.File("first/new")).size(), 1u);

    // Another maildir: the next check delivers there.
    dir.Write("maild.toml", settings("second", "localhost:" + port));
    EXPECT_EQ(check("two"), 0) << TempDir::Read(dir.File("maild.log"));
    EXPECT_EQ(TempDir::Names(dir.File("second/new")).size(), 1u);
    EXPECT_EQ(TempDir::Names(dir.File("first/new")).size(), 1u);
    std::string log = TempDir::Read(dir.File("maild.log"));
    EXPECT_NE(log.find("settings: " + config + " changed: read again, in force from now on\n"), std::string::npos)
        << log;

    // An edit with a fault changes nothing, and the log says why.
    dir.Write("maild.toml", "io_timeout = \"long\"\n" + settings("third", "localhost:" + port));
    EXPECT_EQ(check("three"), 0) << TempDir::Read(dir.File("maild.log"));
    EXPECT_EQ(TempDir::Names(dir.File("second/new")).size(), 2u);
    log = TempDir::Read(dir.File("maild.log"));
    EXPECT_NE(log.find("settings: " + config + ":1: key 'io_timeout': "), std::string::npos) << log;
    EXPECT_NE(log.find("; the settings read before stay in force until the file is mended\n"), std::string::npos)
        << log;

    // An entry for another way to reach the server is not this account's:
    // the login goes out with the empty password, and the log said why first.
    dir.Write("maild.toml", settings("second", "pop3://localhost:" + port));
    EXPECT_EQ(check("four"), B_MAIL_WRONG_PASSWORD);
    log = TempDir::Read(dir.File("maild.log"));
    const std::string who = "check alice@pop3s://localhost:" + port + ": ";
    const size_t unmatched =
        log.find(who + "the account has no password and no [[account]] entry in " + config +
                 " is for user \"alice\" at host \"pop3s://localhost:" + port + "\" (localhost:" + port +
                 ", TLS from the start); entries that came close: line 6: host \"pop3://localhost:" + port +
                 "\" (localhost:" + port + ", plain POP3 then STLS)\n");
    ASSERT_NE(unmatched, std::string::npos) << log;
    EXPECT_NE(log.find(who + "status 0x80008002", unmatched), std::string::npos) << log;
    unsetenv("VEXAMUND_MAIL_SOCKET");
}

} // namespace
