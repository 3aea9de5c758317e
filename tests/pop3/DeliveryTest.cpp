// Delivery: the order in which a message becomes deletable, and what each
// failure along the way leaves on disk, in the records, and to delete.
#include <Delivery.h>

#include <HeaderDigest.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kText[] = "Subject: hello\n\nbody\n";
const char kAccount[] = "alice@127.0.0.1:995";
const char kDigests[] = "alice@127.0.0.1:995 header digests";

std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    return out;
}

std::string DigestOf(const std::string& text)
{
    HeaderDigest digest;
    digest.Feed(text.data(), text.size());
    return digest.Hex();
}

// What is on disk once the session's objects are gone: the records read
// afresh, as the next session would.
struct OnDisk {
    std::vector<std::string> fresh; // new/
    std::vector<std::string> tmp;
    bool recorded = false; // "uid-1" in the UIDL record
    size_t digests = 0;    // entries in the digest record
};

OnDisk Read(const TempDir& dir)
{
    OnDisk d;
    d.fresh = Names(dir.File("Mail/new"));
    d.tmp = Names(dir.File("Mail/tmp"));
    UidlLedger record(dir.File("state"), kAccount);
    EXPECT_EQ(record.Open(), 0);
    d.recorded = record.Contains("uid-1");
    UidlLedger digests(dir.File("state"), kDigests);
    EXPECT_EQ(digests.Open(), 0);
    d.digests = digests.size();
    return d;
}

// Ways a step of Deliver() fails, each made real on the file system.
enum class Fault {
    kNone,
    kRecordUnusable,  // the record's path is a directory: it cannot be made ready
    kNewGone,         // new/ vanished after the message was begun: no link into it
    kRecordFull,      // the record cannot grow (file size limit) once the message is in new/
    kDigestsUnusable, // the digest record's path is a directory
};

struct Case {
    const char* name;
    bool keyed; // the message has a usable UIDL ("uid-1")
    Fault fault;
    int rc;           // Deliver's answer
    const char* step; // failed_step() when rc != 0
    bool in_new;      // the message is in new/ afterwards
    bool recorded;    // its UIDL is in the record
    size_t digests;   // digests recorded
    bool deletable;   // MakeDurable hands its token back
};

const Case kCases[] = {
    {"keyed", true, Fault::kNone, 0, "", true, true, 0, true},
    {"without uidl", false, Fault::kNone, 0, "", true, false, 1, true},
    {"record not ready", true, Fault::kRecordUnusable, EISDIR, "cannot update the delivery record", false, false, 0,
     false},
    {"no new/ to link into", true, Fault::kNewGone, ENOENT, "cannot write to the Maildir", false, false, 0, false},
    {"no new/ without uidl", false, Fault::kNewGone, ENOENT, "cannot write to the Maildir", false, false, 0, false},
    {"record append fails: retracted", true, Fault::kRecordFull, EFBIG, "cannot update the delivery record", false,
     false, 0, false},
    // A digest is best effort: without one the message may come twice, but
    // it is delivered and deleted.
    {"digest record unusable", false, Fault::kDigestsUnusable, 0, "", true, false, 0, true},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Each case on this thread (no writers) and with writers, where a
// writer's failure shows at MakeDurable instead of Deliver.
class DeliveryOrder : public ::testing::TestWithParam<std::tuple<Case, size_t>> { };

TEST_P(DeliveryOrder, LeavesOnDiskInTheRecordsAndToDeleteWhatEachStepAllows)
{
    const Case& c = std::get<0>(GetParam());
    const size_t writers = std::get<1>(GetParam());
    TempDir dir;
    std::string record_path;
    std::string digests_path;
    {
        MaildirWriter maildir(dir.File("Mail"));
        ASSERT_EQ(maildir.Prepare(), 0);
        UidlLedger record(dir.File("state"), kAccount);
        ASSERT_EQ(record.Open(), 0);
        UidlLedger digests(dir.File("state"), kDigests);
        ASSERT_EQ(digests.Open(), 0);
        record_path = record.path();
        digests_path = digests.path();
        if (c.fault == Fault::kRecordFull) {
            // Entries from earlier checks, so the record is larger than the
            // message, which still fits under the limit.
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ(record.Append("earlier-" + std::to_string(i)), 0);
        }
        Delivery delivery(maildir, record, digests, writers);
        delivery.BeginListing();
        const Delivery::Ref ref = delivery.Listed("uid-1");
        ASSERT_NE(ref, Delivery::kNoUidl);
        delivery.RetainListed();

        ASSERT_EQ(delivery.Begin(), 0);
        ASSERT_EQ(delivery.Write(kText, std::strlen(kText)), 0);
        if (c.fault == Fault::kRecordUnusable) {
            ASSERT_EQ(::mkdir(record_path.c_str(), 0700), 0);
        }
        if (c.fault == Fault::kDigestsUnusable) {
            ASSERT_EQ(::mkdir(digests_path.c_str(), 0700), 0);
        }
        if (c.fault == Fault::kNewGone) {
            ASSERT_EQ(::rmdir(dir.File("Mail/new").c_str()), 0);
        }
        rlimit saved {};
        struct stat st { };
        if (c.fault == Fault::kRecordFull) {
            ASSERT_EQ(::stat(record_path.c_str(), &st), 0);
            ASSERT_GT(static_cast<size_t>(st.st_size), std::strlen(kText));
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            rlimit limit = saved;
            limit.rlim_cur = static_cast<rlim_t>(st.st_size);
            std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        int rc = delivery.Deliver(7, c.keyed ? ref : Delivery::kNoUidl);
        EXPECT_EQ(delivery.pending(), rc == 0 ? 1u : 0u);
        std::vector<Delivery::Token> deletable;
        if (rc == 0)
            rc = delivery.MakeDurable(&deletable); // a writer's failure shows here
        if (c.fault == Fault::kRecordFull) {
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
            std::signal(SIGXFSZ, SIG_DFL);
        }
        if (c.fault == Fault::kNewGone) {
            ASSERT_EQ(::mkdir(dir.File("Mail/new").c_str(), 0700), 0);
        }
        EXPECT_EQ(rc, c.rc) << std::strerror(rc);
        if (rc != 0) {
            EXPECT_STREQ(delivery.failed_step(), c.step);
            EXPECT_TRUE(deletable.empty());
            EXPECT_EQ(delivery.pending(), 0u);
            EXPECT_EQ(delivery.MakeDurable(&deletable), 0);
        }
        EXPECT_EQ(deletable, c.deletable ? std::vector<Delivery::Token> {7} : std::vector<Delivery::Token> {});
        EXPECT_EQ(delivery.pending(), 0u);
    }
    if (c.fault == Fault::kRecordUnusable) {
        ASSERT_EQ(::rmdir(record_path.c_str()), 0);
    }
    if (c.fault == Fault::kDigestsUnusable) {
        ASSERT_EQ(::rmdir(digests_path.c_str()), 0);
    }
    OnDisk d = Read(dir);
    EXPECT_TRUE(d.tmp.empty());
    ASSERT_EQ(d.fresh.size(), c.in_new ? 1u : 0u);
    if (c.in_new) {
        EXPECT_EQ(TempDir::Read(dir.File("Mail/new/" + d.fresh[0])), kText);
    }
    EXPECT_EQ(d.recorded, c.recorded);
    EXPECT_EQ(d.digests, c.digests);
}

INSTANTIATE_TEST_SUITE_P(Steps, DeliveryOrder,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0, Delivery::kWriters)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, size_t>>& info) {
                             std::string name;
                             for (const char* p = std::get<0>(info.param).name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name + (std::get<1>(info.param) > 0 ? "_with_writers" : "");
                         });

// Nothing is handed back before MakeDurable, and then in delivery order,
// a message too large for a writer's memory among them; a message dropped
// halfway is never handed back.
class DeliveryModes : public ::testing::TestWithParam<size_t> { };

TEST_P(DeliveryModes, HandsBackOnlyWhatIsDurableInDeliveryOrder)
{
    TempDir dir;
    MaildirWriter maildir(dir.File("Mail"));
    ASSERT_EQ(maildir.Prepare(), 0);
    UidlLedger record(dir.File("state"), kAccount);
    ASSERT_EQ(record.Open(), 0);
    UidlLedger digests(dir.File("state"), kDigests);
    ASSERT_EQ(digests.Open(), 0);
    Delivery delivery(maildir, record, digests, GetParam());
    delivery.BeginListing();
    const Delivery::Ref a = delivery.Listed("uid-a");
    const Delivery::Ref b = delivery.Listed("uid-b");
    const Delivery::Ref c = delivery.Listed("uid-c");
    delivery.RetainListed();

    std::string big = "Subject: big\n\n";
    while (big.size() <= Delivery::kPooledBytes + 1000)
        big += "a line of the body of a large message\n";
    const std::pair<Delivery::Token, Delivery::Ref> order[] = {{5, b}, {9, c}, {2, a}};
    for (auto [token, ref] : order) {
        const std::string& text = token == 9 ? big : std::string(kText);
        ASSERT_EQ(delivery.Begin(), 0);
        for (size_t at = 0; at < text.size(); at += 4096) // in pieces, as from the server
            ASSERT_EQ(delivery.Write(text.data() + at, std::min<size_t>(4096, text.size() - at)), 0);
        EXPECT_EQ(delivery.message_bytes(), text.size());
        ASSERT_EQ(delivery.Deliver(token, ref), 0);
    }
    ASSERT_EQ(delivery.Begin(), 0); // dropped halfway: too large, say
    ASSERT_EQ(delivery.Write(kText, std::strlen(kText)), 0);
    delivery.Abort();
    EXPECT_EQ(delivery.pending(), 3u);

    std::vector<Delivery::Token> deletable;
    ASSERT_EQ(delivery.MakeDurable(&deletable), 0);
    EXPECT_EQ(deletable, (std::vector<Delivery::Token> {5, 9, 2}));
    EXPECT_TRUE(delivery.Recorded(a));
    EXPECT_TRUE(delivery.Recorded(b));
    EXPECT_TRUE(delivery.Recorded(c));
    deletable.clear();
    ASSERT_EQ(delivery.MakeDurable(&deletable), 0); // nothing twice
    EXPECT_TRUE(deletable.empty());
    std::multiset<std::string> texts;
    for (const std::string& name : Names(dir.File("Mail/new")))
        texts.insert(TempDir::Read(dir.File("Mail/new/" + name)));
    EXPECT_EQ(texts, (std::multiset<std::string> {kText, kText, big}));
    EXPECT_TRUE(Names(dir.File("Mail/tmp")).empty());
}

// The records keep a delivered message until QUIT's +OK commits its DELE:
// a session broken before that leaves them for the next one, which finds
// a digest's message by its header block once per recorded copy.
TEST_P(DeliveryModes, RecordsForgetOnlyWhatTheServerCommitted)
{
    TempDir dir;
    MaildirWriter maildir(dir.File("Mail"));
    ASSERT_EQ(maildir.Prepare(), 0);
    const std::string hex = DigestOf(kText);
    ASSERT_FALSE(hex.empty());
    {
        // First session: uid-1 and a message without UIDL delivered and
        // deleted, but QUIT never answered.
        UidlLedger record(dir.File("state"), kAccount);
        ASSERT_EQ(record.Open(), 0);
        UidlLedger digests(dir.File("state"), kDigests);
        ASSERT_EQ(digests.Open(), 0);
        Delivery delivery(maildir, record, digests, GetParam());
        delivery.BeginListing();
        const Delivery::Ref ref = delivery.Listed("uid-1");
        delivery.RetainListed();
        EXPECT_FALSE(delivery.LoadRecordedDigests());
        for (Delivery::Ref r : {ref, Delivery::kNoUidl}) {
            ASSERT_EQ(delivery.Begin(), 0);
            ASSERT_EQ(delivery.Write(kText, std::strlen(kText)), 0);
            ASSERT_EQ(delivery.Deliver(r == ref ? 0 : 1, r), 0);
        }
        std::vector<Delivery::Token> deletable;
        ASSERT_EQ(delivery.MakeDurable(&deletable), 0);
        ASSERT_EQ(deletable.size(), 2u);
        delivery.Deleted(0, ref);
        delivery.Deleted(1, Delivery::kNoUidl);
        EXPECT_TRUE(delivery.NeedsCommit());
    }
    OnDisk broken = Read(dir);
    EXPECT_TRUE(broken.recorded);
    EXPECT_EQ(broken.digests, 1u);
    {
        // Second session: both still listed; the DELEs are committed.
        UidlLedger record(dir.File("state"), kAccount);
        ASSERT_EQ(record.Open(), 0);
        UidlLedger digests(dir.File("state"), kDigests);
        ASSERT_EQ(digests.Open(), 0);
        Delivery delivery(maildir, record, digests, GetParam());
        delivery.BeginListing();
        const Delivery::Ref ref = delivery.Listed("uid-1");
        delivery.RetainListed();
        EXPECT_FALSE(delivery.NeedsCommit());
        EXPECT_TRUE(delivery.Recorded(ref));
        ASSERT_TRUE(delivery.LoadRecordedDigests());
        EXPECT_FALSE(delivery.MatchRecorded(8, DigestOf("Subject: other\n\n")));
        EXPECT_TRUE(delivery.MatchRecorded(9, hex));
        EXPECT_FALSE(delivery.MatchRecorded(10, hex)); // one copy recorded, one match
        delivery.Deleted(0, ref);
        delivery.Deleted(9, Delivery::kNoUidl);
        delivery.Committed();
    }
    OnDisk done = Read(dir);
    EXPECT_FALSE(done.recorded);
    EXPECT_EQ(done.digests, 0u);
    EXPECT_EQ(done.fresh.size(), 2u); // what was delivered stays delivered
}

// A UIDL the server no longer lists is forgotten, and saved, on commit.
TEST_P(DeliveryModes, PrunedEntriesAreSavedOnCommit)
{
    TempDir dir;
    MaildirWriter maildir(dir.File("Mail"));
    ASSERT_EQ(maildir.Prepare(), 0);
    {
        UidlLedger record(dir.File("state"), kAccount);
        ASSERT_EQ(record.Open(), 0);
        ASSERT_EQ(record.Append("uid-1"), 0);
    }
    UidlLedger record(dir.File("state"), kAccount);
    ASSERT_EQ(record.Open(), 0);
    UidlLedger digests(dir.File("state"), kDigests);
    ASSERT_EQ(digests.Open(), 0);
    {
        Delivery delivery(maildir, record, digests, GetParam());
        delivery.BeginListing();
        delivery.Listed("uid-2");
        delivery.RetainListed();
        EXPECT_TRUE(delivery.NeedsCommit());
        delivery.Committed();
        EXPECT_FALSE(delivery.NeedsCommit());
    }
    EXPECT_EQ(TempDir::Read(record.path()).find("uid-1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Writers, DeliveryModes, ::testing::Values(0, Delivery::kWriters));

} // namespace
