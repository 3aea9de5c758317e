// A whole check against a private Dovecot on 127.0.0.1 after one that was
// killed between linking messages into new/ and recording them.
#include <mailservice/common/Pop3Host.h>
#include <mailservice/delivery/DeliveryJournal.h>
#include <mailservice/delivery/HeaderDigest.h>
#include <mailservice/delivery/MaildirWriter.h>
#include <mailservice/delivery/UidlLedger.h>
#include <mailservice/fetch/MailFetcher.h>
#include <tests/support/Crlf.h>
#include <tests/support/DovecotFetchOptions.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

namespace {

const char kUser[] = "alice";
const char kPassword[] = "alice-secret";

// Every message's text in new/ and cur/, sorted.
std::vector<std::string> InMaildir(const TempDir& local)
{
    std::vector<std::string> out;
    for (const char* sub : {"Maildir/new/", "Maildir/cur/"}) {
        for (const std::string& name : TempDir::Names(local.File(sub)))
            out.push_back(TempDir::Read(local.File(sub + name)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string Message(const std::string& uidl, const std::string& id)
{
    return "X-UIDL: " + uidl + "\nMessage-Id: <" + id + "@vx.test>\nFrom: bob@vx.test\nSubject: " + id +
           "\n\nbody of " + id + "\n.\n..a dotted line\n";
}

// What became of a message linked by the killed check.
enum class Left { kInNew, kMovedToCur, kNeverLinked, kNotBegun };

struct Sent {
    std::string text;
    Left left;
    bool by_digest; // its UIDL is shared: recorded by its header digest
};

// The killed check's Maildir, journal and record for `sent`, exactly as a
// SIGKILL right after the links (before any record line) leaves them.
void LeaveKilledCheck(const FetchOptions& options, const std::string& account, const std::vector<Sent>& sent)
{
    MaildirWriter maildir(options.maildir);
    ASSERT_EQ(maildir.Prepare(), 0);
    UidlLedger record(options.state_dir, account);
    ASSERT_EQ(record.Open(), 0);
    DeliveryJournal journal(record.path());
    ASSERT_EQ(journal.Prepare(), 0);
    for (const Sent& s : sent) {
        if (s.left == Left::kNotBegun)
            continue;
        std::string key = s.text.substr(8, s.text.find('\n') - 8); // the X-UIDL
        if (s.by_digest) {
            HeaderDigest digest;
            digest.Feed(s.text.data(), s.text.size());
            key = digest.Hex() + ".1";
        }
        const auto kind = s.by_digest ? DeliveryJournal::Kind::kDigest : DeliveryJournal::Kind::kUidl;
        std::string name;
        ASSERT_EQ(maildir.Begin(), 0);
        ASSERT_EQ(maildir.Write(s.text.data(), s.text.size()), 0);
        ASSERT_EQ(maildir.Commit([&](const std::string& n) {
            name = n;
            return journal.Write(DeliveryJournal::Line(kind, key, s.text.size(), n));
        }),
                  0);
        maildir.Settle();
        const std::string in_new = options.maildir + "/new/" + name;
        if (s.left == Left::kMovedToCur) {
            ASSERT_EQ(::rename(in_new.c_str(), (options.maildir + "/cur/" + name + ":2,S").c_str()), 0);
        }
        if (s.left == Left::kNeverLinked) {
            ASSERT_EQ(::unlink(in_new.c_str()), 0);
        }
    }
}

// Messages the killed check linked into new/ (one since moved to cur/ by a
// mail reader, one recorded by its header digest) are deleted from the
// server without being fetched again; one it named but never linked, and
// those it never reached, are fetched. The check leaves no journal behind.
TEST(JournalRecoveryDovecot, MessagesLinkedBeforeAKillAreDeletedNotFetchedAgain)
{
    DovecotServer::Options dovecot;
    dovecot.uidl_from_header = true; // UIDLs the test knows
    DovecotServer server(dovecot);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::vector<Sent> sent = {
        {Message("kill-in-new", "m0"), Left::kInNew, false},
        {Message("kill-moved", "m1"), Left::kMovedToCur, false},
        {Message("kill-unlinked", "m2"), Left::kNeverLinked, false},
        {Message("not-reached", "m3"), Left::kNotBegun, false},
        {Message("shared", "m4"), Left::kInNew, true},
        {Message("shared", "m5"), Left::kNotBegun, true},
    };
    std::vector<std::string> originals;
    for (const Sent& s : sent) {
        originals.push_back(s.text);
        ASSERT_FALSE(server.AddMessage(kUser, ToCrlf(s.text)).empty());
    }
    std::sort(originals.begin(), originals.end());

    TempDir local("vx-pop3-");
    FetchOptions options = DovecotFetchOptions(server, local);
    const std::string host = "localhost:" + std::to_string(server.pop3s_port());
    const Result<Pop3Host> parsed = Pop3Host::Parse(host);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    ASSERT_NO_FATAL_FAILURE(LeaveKilledCheck(options, std::string(kUser) + "@" + parsed.value().Canonical(), sent));
    ASSERT_EQ(InMaildir(local).size(), 3u);

    FetchReport report = MailFetcher(options).Fetch({kUser, SecretString(kPassword), host});
    ASSERT_EQ(report.status, 0) << report.detail;
    EXPECT_EQ(report.delivered, 3); // m2, m3, m5
    EXPECT_EQ(server.CountMessages(kUser), 0u);
    EXPECT_EQ(InMaildir(local), originals);
    EXPECT_TRUE(TempDir::Names(local.File("Maildir/tmp")).empty());
    // Only the two records and their locks.
    const std::vector<std::string> state = TempDir::Names(options.state_dir);
    EXPECT_EQ(state.size(), 4u);
    for (const std::string& name : state)
        EXPECT_TRUE(name.ends_with(".uidl") || name.ends_with(".lock")) << name;
}

} // namespace
