// The real vexamund-maild checking an IMAP account through the five calls:
// the [[account]] entry's folder is the one fetched from, the log says what
// the check did, and the same server's POP3 account beside it is checked
// as before. A folder named beyond ASCII (made and filled by Dovecot's own
// doveadm from its UTF-8 name) is selected under its modified UTF-7 name.
#include <kit/mail/MailKit.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/MaildRun.h>
#include <tests/support/MailService.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The settings file of a service in `dir` with one [[account]] entry: alice
// at `imap_host`, fetching from `folder`.
std::string WriteSettings(const TempDir& dir, const DovecotServer& dovecot, const std::string& imap_host,
                          const std::string& folder)
{
    return dir.Write("maild.toml", "maildir = \"" + dir.File("Maildir") + "\"\nstate_dir = \"" + dir.File("state") +
                                       "\"\noutbox = \"" + dir.File("outbox") + "\"\nsent = \"" + dir.File("sent") +
                                       "\"\nca_file = \"" + dovecot.ca_file() +
                                       "\"\n[[account]]\nuser = \"alice\"\nhost = \"" + imap_host + "\"\nfolder = \"" +
                                       folder + "\"\n");
}

// Installs alice's account at `imap_host` and checks it once: one message
// arrives, and it is `text`.
void CheckFetchesOne(const TempDir& dir, const std::string& imap_host, const std::string& text)
{
    mail_pop_account account = PopAccount("alice", "alice-secret", imap_host);
    ASSERT_EQ(set_pop_account(&account, 0, true), 0);
    int32_t count = 0;
    EXPECT_EQ(check_for_mail(&count), 0) << TempDir::Read(dir.File("maild.log"));
    EXPECT_EQ(count, 1) << TempDir::Read(dir.File("maild.log"));
    std::vector<std::string> got = TempDir::Names(dir.File("Maildir/new"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(TempDir::Read(dir.File("Maildir/new/" + got[0])), text);
}

} // namespace

TEST(ImapServiceTest, TheEntrysFolderIsFetchedAndPop3GoesOnBesideIt)
{
    DovecotServer::Options options;
    options.imap = true;
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    ASSERT_FALSE(dovecot.AddMessage("alice", "Subject: inbox\r\n\r\nin the inbox\r\n").empty());
    ASSERT_FALSE(dovecot.AddFolderMessage("alice", "Lists", "Subject: list\r\n\r\non the list\r\n").empty());

    TempDir dir("vx-imap-service-");
    const std::string imap_host = "imaps://localhost:" + std::to_string(dovecot.imaps_port());
    const std::string pop3_host = "localhost:" + std::to_string(dovecot.pop3s_port());
    MailService service(dir.path(), MailService::SettingsFile(WriteSettings(dir, dovecot, imap_host, "Lists")));
    ASSERT_TRUE(service.Start());

    ASSERT_NO_FATAL_FAILURE(CheckFetchesOne(dir, imap_host, "Subject: list\n\non the list\n"));
    EXPECT_EQ(dovecot.CountMessages("alice", "Lists"), 0u);
    EXPECT_EQ(dovecot.CountMessages("alice"), 1u) << "INBOX is not this account's folder";

    mail_pop_account account = PopAccount("alice", "alice-secret", pop3_host);
    ASSERT_EQ(set_pop_account(&account, 0, true), 0);
    int32_t count = 0;
    EXPECT_EQ(check_for_mail(&count), 0) << TempDir::Read(dir.File("maild.log"));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(dovecot.CountMessages("alice"), 0u);
    EXPECT_EQ(TempDir::Names(dir.File("Maildir/new")).size(), 2u);

    const std::string log = TempDir::Read(dir.File("maild.log"));
    EXPECT_NE(log.find("check alice@" + imap_host + ": status 0x00000000, 1 delivered"), std::string::npos) << log;
    EXPECT_NE(log.find("check alice@" + pop3_host + ": status 0x00000000, 1 delivered"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice-secret"), std::string::npos) << log;
    unsetenv("VEXAMUND_MAIL_SOCKET");
}

TEST(ImapServiceTest, AFolderNamedBeyondAsciiIsFetched)
{
    DovecotServer::Options options;
    options.imap = true;
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    // Two levels (Dovecot's separator is "."), an ampersand, characters of
    // two and three bytes and one beyond U+FFFF.
    const std::string folder = "Archiv.Q&A Entw\xc3\xbcrfe \xe5\x8f\xb0\xe5\x8c\x97 \xf0\x9f\x98\x80";
    ASSERT_EQ(dovecot.SaveToMailbox("alice", folder, "Subject: utf\r\n\r\nin the folder\r\n"), "");
    ASSERT_EQ(dovecot.SaveToMailbox("alice", "Archiv", "Subject: parent\r\n\r\nnot this one\r\n"), "");
    ASSERT_EQ(dovecot.MailboxMessages("alice", folder), 1);

    TempDir dir("vx-imap-utf-");
    const std::string imap_host = "imaps://localhost:" + std::to_string(dovecot.imaps_port());
    const std::string config = WriteSettings(dir, dovecot, imap_host, folder);
    const std::string socket = dir.File("run/mail.sock");
    setenv("VEXAMUND_MAIL_SOCKET", socket.c_str(), 1);
    MaildRun daemon(config, socket, dir.File("maild.log"));
    ASSERT_TRUE(daemon.WaitUntilServing(socket)) << TempDir::Read(dir.File("maild.log"));

    ASSERT_NO_FATAL_FAILURE(CheckFetchesOne(dir, imap_host, "Subject: utf\n\nin the folder\n"));
    EXPECT_EQ(dovecot.MailboxMessages("alice", folder), 0) << "fetched and deleted";
    EXPECT_EQ(dovecot.MailboxMessages("alice", "Archiv"), 1) << "the parent is another folder";
    const std::string log = TempDir::Read(dir.File("maild.log"));
    EXPECT_NE(log.find("check alice@" + imap_host + ": status 0x00000000, 1 delivered"), std::string::npos) << log;
    unsetenv("VEXAMUND_MAIL_SOCKET");
}
