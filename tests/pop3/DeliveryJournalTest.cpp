// DeliveryJournal: what a check killed between a message's link into new/
// and its record line leaves, and how the next check records it.
#include <mailservice/delivery/Delivery.h>
#include <mailservice/delivery/DeliveryJournal.h>
#include <mailservice/delivery/MaildirWriter.h>
#include <mailservice/delivery/UidlLedger.h>
#include <tests/pop3/DeliveryFiles.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace delivery_files;

const char kOther[] = "Subject: other\n\nanother body\n";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line + "\n");
    std::sort(out.begin(), out.end());
    return out;
}

bool Exists(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0;
}

std::string DigestKey(const std::string& text)
{
    return DigestOf(text) + ".1";
}

std::string JournalPath(const TempDir& dir)
{
    UidlLedger record(dir.File("state"), kAccount);
    return DeliveryJournal(record.path()).path();
}

// What a check killed right after linking a message leaves: the message
// linked into new/ the way Delivery links it (its journal line first), and
// no record line. Returns its name in new/.
std::string KilledInTheGap(const TempDir& dir, DeliveryJournal::Kind kind, const std::string& key,
                           const std::string& text)
{
    MaildirWriter maildir(dir.File("Mail"));
    UidlLedger record(dir.File("state"), kAccount);
    EXPECT_EQ(maildir.Prepare(), 0);
    EXPECT_EQ(record.Open(), 0);
    DeliveryJournal journal(record.path());
    EXPECT_EQ(journal.Prepare(), 0);
    EXPECT_EQ(maildir.Begin(), 0);
    EXPECT_EQ(maildir.Write(text.data(), text.size()), 0);
    std::string name;
    EXPECT_EQ(maildir.Commit([&](const std::string& n) {
        name = n;
        return journal.Write(DeliveryJournal::Line(kind, key, text.size(), n));
    }),
              0);
    maildir.Settle();
    return name;
}

// What became of the message before the next check.
enum class Then {
    kStaysInNew,
    kMovedToCurWithFlags, // a mail reader saw it: cur/<name>:2,S
    kMovedToCurBare,      // cur/<name>
    kNeverLinked,         // the kill came before the link: no file anywhere
    kOtherFileUnderName,  // a file of another size under its name
    kAlreadyRecorded,     // the kill came after the record line
    kJournalLineTorn,     // the journal's line lost its end
};

struct RecoverCase {
    const char* name;
    DeliveryJournal::Kind kind;
    Then then;
    bool recorded; // the next check finds the key recorded
};

const RecoverCase kRecoverCases[] = {
    {"in new", DeliveryJournal::Kind::kUidl, Then::kStaysInNew, true},
    {"moved to cur with flags", DeliveryJournal::Kind::kUidl, Then::kMovedToCurWithFlags, true},
    {"moved to cur bare", DeliveryJournal::Kind::kUidl, Then::kMovedToCurBare, true},
    {"never linked", DeliveryJournal::Kind::kUidl, Then::kNeverLinked, false},
    {"other file under its name", DeliveryJournal::Kind::kUidl, Then::kOtherFileUnderName, false},
    {"already recorded", DeliveryJournal::Kind::kUidl, Then::kAlreadyRecorded, true},
    {"journal line torn", DeliveryJournal::Kind::kUidl, Then::kJournalLineTorn, false},
    {"digest in new", DeliveryJournal::Kind::kDigest, Then::kStaysInNew, true},
    {"digest moved to cur", DeliveryJournal::Kind::kDigest, Then::kMovedToCurWithFlags, true},
    {"digest never linked", DeliveryJournal::Kind::kDigest, Then::kNeverLinked, false},
};

void PrintTo(const RecoverCase& c, std::ostream* os)
{
    *os << c.name;
}

class JournalRecovery : public ::testing::TestWithParam<RecoverCase> { };

TEST_P(JournalRecovery, TheNextCheckRecordsExactlyWhatIsInTheMaildir)
{
    const RecoverCase& c = GetParam();
    TempDir dir;
    const bool digest = c.kind == DeliveryJournal::Kind::kDigest;
    const std::string key = digest ? DigestKey(kText) : "uid-1";
    {
        // Entries from an earlier check, which must stay as they are.
        UidlLedger record(dir.File("state"), kAccount);
        ASSERT_EQ(record.Open(), 0);
        ASSERT_EQ(record.Append("earlier"), 0);
        if (c.then == Then::kAlreadyRecorded) {
            ASSERT_EQ(record.Append(key), 0);
        }
    }
    const std::string name = KilledInTheGap(dir, c.kind, key, kText);
    ASSERT_FALSE(name.empty());
    const std::string in_new = dir.File("Mail/new/" + name);
    ASSERT_TRUE(Exists(JournalPath(dir)));
    switch (c.then) {
    case Then::kStaysInNew:
    case Then::kAlreadyRecorded: break;
    case Then::kMovedToCurWithFlags:
        ASSERT_EQ(::rename(in_new.c_str(), dir.File("Mail/cur/" + name + ":2,S").c_str()), 0);
        break;
    case Then::kMovedToCurBare: ASSERT_EQ(::rename(in_new.c_str(), dir.File("Mail/cur/" + name).c_str()), 0); break;
    case Then::kNeverLinked: ASSERT_EQ(::unlink(in_new.c_str()), 0); break;
    case Then::kOtherFileUnderName: dir.Write("Mail/new/" + name, kOther); break;
    case Then::kJournalLineTorn: {
        struct stat st { };
        ASSERT_EQ(::stat(JournalPath(dir).c_str(), &st), 0);
        ASSERT_EQ(::truncate(JournalPath(dir).c_str(), st.st_size - 1), 0);
        break;
    }
    }
    {
        // The next check, as MailFetcher opens it.
        UidlLedger record(dir.File("state"), kAccount);
        UidlLedger digests(dir.File("state"), kDigests);
        ASSERT_EQ(record.Open(), 0);
        ASSERT_EQ(digests.Open(), 0);
        DeliveryJournal journal(record.path());
        ASSERT_EQ(journal.Recover(dir.File("Mail"), record, digests), 0);
        EXPECT_EQ(journal.recovered(), c.recorded && c.then != Then::kAlreadyRecorded ? 1u : 0u);
    }
    EXPECT_FALSE(Exists(JournalPath(dir))) << "the journal is left behind";
    // Read afresh: what the check after that sees on disk.
    UidlLedger record(dir.File("state"), kAccount);
    UidlLedger digests(dir.File("state"), kDigests);
    ASSERT_EQ(record.Open(), 0);
    ASSERT_EQ(digests.Open(), 0);
    EXPECT_TRUE(record.Contains("earlier"));
    EXPECT_EQ((digest ? digests : record).Contains(key), c.recorded);
    EXPECT_FALSE((digest ? record : digests).Contains(key));
    EXPECT_EQ(record.size(), 1u + (!digest && c.recorded ? 1u : 0u));
    EXPECT_EQ(digests.size(), digest && c.recorded ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalRecovery, ::testing::ValuesIn(kRecoverCases),
                         [](const ::testing::TestParamInfo<RecoverCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A journal the next check cannot finish with stays for the one after it.
TEST(JournalRecovery, AFailedRecoveryKeepsTheJournal)
{
    TempDir dir;
    const std::string name = KilledInTheGap(dir, DeliveryJournal::Kind::kUidl, "uid-1", kText);
    ASSERT_FALSE(name.empty());
    UidlLedger record(dir.File("state"), kAccount);
    UidlLedger digests(dir.File("state"), kDigests);
    ASSERT_EQ(record.Open(), 0);
    ASSERT_EQ(digests.Open(), 0);
    // The record cannot be appended to: its path is taken by a directory.
    ASSERT_EQ(::mkdir(record.path().c_str(), 0700), 0);
    DeliveryJournal journal(record.path());
    EXPECT_NE(journal.Recover(dir.File("Mail"), record, digests), 0);
    EXPECT_TRUE(Exists(journal.path()));
    ASSERT_EQ(::rmdir(record.path().c_str()), 0);
    EXPECT_EQ(journal.Recover(dir.File("Mail"), record, digests), 0);
    EXPECT_TRUE(record.Contains("uid-1"));
    EXPECT_FALSE(Exists(journal.path()));
}

// Delivery names each message in the journal before it links it into new/
// (a link that fails leaves the line), empties the journal once the
// batch's record lines are durable, and leaves no journal behind.
class JournalWrites : public ::testing::TestWithParam<size_t> { };

TEST_P(JournalWrites, EachMessageIsNamedBeforeItsLinkUntilItsRecordLineIsDurable)
{
    TempDir dir;
    MaildirWriter maildir(dir.File("Mail"));
    UidlLedger record(dir.File("state"), kAccount);
    UidlLedger digests(dir.File("state"), kDigests);
    ASSERT_EQ(maildir.Prepare(), 0);
    ASSERT_EQ(record.Open(), 0);
    ASSERT_EQ(digests.Open(), 0);
    const std::string journal = JournalPath(dir);
    {
        Delivery delivery(maildir, record, digests, GetParam());
        delivery.BeginListing();
        const Delivery::Ref uid1 = delivery.Listed("uid-1");
        const Delivery::Ref uid2 = delivery.Listed("uid-2");
        auto deliver = [&](Delivery::Token token, Delivery::Ref ref, const std::string& text) {
            int rc = delivery.Begin();
            if (rc == 0)
                rc = delivery.Write(text.data(), text.size());
            return rc != 0 ? rc : delivery.Deliver(token, ref);
        };
        ASSERT_EQ(deliver(1, uid1, kText), 0);
        ASSERT_EQ(deliver(2, Delivery::kNoUidl, kOther), 0);
        // With writers the lines come as they finish.
        ASSERT_TRUE(WaitUntil([&] { return Names(dir.File("Mail/new")).size() == 2; }));
        std::vector<std::string> want;
        for (const std::string& name : Names(dir.File("Mail/new"))) {
            const std::string text = TempDir::Read(dir.File("Mail/new/" + name));
            want.push_back(
                text == kText
                    ? DeliveryJournal::Line(DeliveryJournal::Kind::kUidl, "uid-1", text.size(), name)
                    : DeliveryJournal::Line(DeliveryJournal::Kind::kDigest, DigestKey(kOther), text.size(), name));
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Lines(TempDir::Read(journal)), want);

        std::vector<Delivery::Token> deletable;
        ASSERT_EQ(delivery.MakeDurable(&deletable), 0);
        EXPECT_EQ(deletable.size(), 2u);
        EXPECT_TRUE(Exists(journal));
        EXPECT_EQ(TempDir::Read(journal), "");

        // new/ gone (moved away): the link fails after the line was written.
        ASSERT_EQ(::rename(dir.File("Mail/new").c_str(), dir.File("Mail/held").c_str()), 0);
        int rc = deliver(3, uid2, kText);
        if (rc == 0)
            rc = delivery.MakeDurable(&deletable);
        EXPECT_EQ(rc, ENOENT);
        ASSERT_EQ(::rename(dir.File("Mail/held").c_str(), dir.File("Mail/new").c_str()), 0);
        EXPECT_EQ(Names(dir.File("Mail/new")).size(), 2u);
        const std::vector<std::string> left = Lines(TempDir::Read(journal));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind("u " + std::to_string(std::strlen(kText)) + " uid-2 ", 0), 0u) << left[0];
    }
    EXPECT_FALSE(Exists(journal)) << "the journal is left behind";
    EXPECT_EQ(Names(dir.File("state")).size(), 4u); // the two records and their locks
    for (const std::string& name : Names(dir.File("state")))
        EXPECT_TRUE(name.size() > 5 && (name.ends_with(".uidl") || name.ends_with(".lock"))) << name;
}

INSTANTIATE_TEST_SUITE_P(Writers, JournalWrites, ::testing::Values(0, Delivery::kWriters));

} // namespace
