// Delivery: the order in which a message becomes deletable, and what each
// failure along the way leaves on disk, in the records, and to delete.
#include <mailservice/delivery/Delivery.h>

#include <tests/pop3/DeliveryFiles.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace delivery_files;

// One session's objects over the account's files in dir: the Maildir, the
// UIDL record, the digest record, and the Delivery that joins them (made
// last, so it goes first). Open() prepares the Maildir and opens both
// records: 0 or an errno value; nothing else touches the disk before it.
struct Session {
    Session(const TempDir& dir, size_t writers)
        : maildir(dir.File("Mail")), record(dir.File("state"), kAccount), digests(dir.File("state"), kDigests),
          delivery(maildir, record, digests, writers)
    {
    }
    int Open()
    {
        int rc = maildir.Prepare();
        if (rc == 0)
            rc = record.Open();
        if (rc == 0)
            rc = digests.Open();
        return rc;
    }
    // The server's listing of these UIDLs, in order; what the record holds
    // and the server no longer lists is forgotten.
    std::vector<Delivery::Ref> List(std::initializer_list<const char*> uidls)
    {
        std::vector<Delivery::Ref> refs;
        delivery.BeginListing();
        for (const char* uidl : uidls)
            refs.push_back(delivery.Listed(uidl));
        delivery.RetainListed();
        return refs;
    }

    MaildirWriter maildir;
    UidlLedger record;
    UidlLedger digests;
    Delivery delivery;
};

// Begins a message and writes `text` in pieces of at most 4 KiB, as they
// come from the server: 0 or the first errno value.
int Receive(Delivery& delivery, const std::string& text)
{
    int rc = delivery.Begin();
    for (size_t at = 0; rc == 0 && at < text.size(); at += 4096)
        rc = delivery.Write(text.data() + at, std::min<size_t>(4096, text.size() - at));
    return rc;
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

// Makes a Fault real on the file system around one session, step by step,
// and takes it away again. Each step returns 0 or an errno value. The file
// size limit and SIGXFSZ belong to the whole test process: the destructor
// gives them back whatever the case's checks found.
class FaultOnDisk {
public:
    FaultOnDisk(Fault fault, const TempDir& dir) : fault_(fault), new_(dir.File("Mail/new")) { }
    ~FaultOnDisk()
    {
        if (limited_)
            Lift();
    }

    // Before the listing. For kRecordFull: entries from earlier checks, so
    // the record is larger than the message, which still fits under the
    // limit.
    int Arrange(Session& s)
    {
        record_ = s.record.path();
        digests_ = s.digests.path();
        for (int i = 0; fault_ == Fault::kRecordFull && i < 200; ++i) {
            if (int rc = s.record.Append("earlier-" + std::to_string(i)))
                return rc;
        }
        return 0;
    }

    // With the message written, right before Deliver().
    int Inject()
    {
        switch (fault_) {
        case Fault::kNone: return 0;
        case Fault::kRecordUnusable: return ::mkdir(record_.c_str(), 0700) == 0 ? 0 : errno;
        case Fault::kDigestsUnusable: return ::mkdir(digests_.c_str(), 0700) == 0 ? 0 : errno;
        case Fault::kNewGone: return ::rmdir(new_.c_str()) == 0 ? 0 : errno;
        case Fault::kRecordFull: {
            struct stat st { };
            if (::stat(record_.c_str(), &st) != 0 || ::getrlimit(RLIMIT_FSIZE, &saved_) != 0)
                return errno;
            if (static_cast<size_t>(st.st_size) <= std::strlen(kText))
                return EINVAL; // the message would not fit where the record cannot grow
            rlimit limit = saved_;
            limit.rlim_cur = static_cast<rlim_t>(st.st_size);
            std::signal(SIGXFSZ, SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                int rc = errno;
                std::signal(SIGXFSZ, SIG_DFL);
                return rc;
            }
            limited_ = true;
            return 0;
        }
        }
        return EINVAL;
    }

    // Once MakeDurable has answered: the file size limit back, new/ back.
    int Lift()
    {
        if (limited_) {
            limited_ = false;
            int rc = ::setrlimit(RLIMIT_FSIZE, &saved_) == 0 ? 0 : errno;
            std::signal(SIGXFSZ, SIG_DFL);
            return rc;
        }
        if (fault_ == Fault::kNewGone)
            return ::mkdir(new_.c_str(), 0700) == 0 ? 0 : errno;
        return 0;
    }

    // Once the session's objects are gone: the records' paths free again.
    int Clear()
    {
        if (fault_ == Fault::kRecordUnusable)
            return ::rmdir(record_.c_str()) == 0 ? 0 : errno;
        if (fault_ == Fault::kDigestsUnusable)
            return ::rmdir(digests_.c_str()) == 0 ? 0 : errno;
        return 0;
    }

private:
    const Fault fault_;
    const std::string new_;
    std::string record_;
    std::string digests_;
    rlimit saved_ {};
    bool limited_ = false;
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
    FaultOnDisk fault(c.fault, dir);
    {
        Session s(dir, writers);
        ASSERT_EQ(s.Open(), 0);
        ASSERT_EQ(fault.Arrange(s), 0);
        const Delivery::Ref ref = s.List({"uid-1"})[0];
        ASSERT_NE(ref, Delivery::kNoUidl);

        ASSERT_EQ(Receive(s.delivery, kText), 0);
        ASSERT_EQ(fault.Inject(), 0);
        int rc = s.delivery.Deliver(7, c.keyed ? ref : Delivery::kNoUidl);
        EXPECT_EQ(s.delivery.pending(), rc == 0 ? 1u : 0u);
        std::vector<Delivery::Token> deletable;
        if (rc == 0)
            rc = s.delivery.MakeDurable(&deletable); // a writer's failure shows here
        ASSERT_EQ(fault.Lift(), 0);
        EXPECT_EQ(rc, c.rc) << std::strerror(rc);
        if (rc != 0) {
            EXPECT_STREQ(s.delivery.failed_step(), c.step);
            EXPECT_TRUE(deletable.empty());
            EXPECT_EQ(s.delivery.pending(), 0u);
            EXPECT_EQ(s.delivery.MakeDurable(&deletable), 0);
        }
        EXPECT_EQ(deletable, c.deletable ? std::vector<Delivery::Token> {7} : std::vector<Delivery::Token> {});
        EXPECT_EQ(s.delivery.pending(), 0u);
    }
    ASSERT_EQ(fault.Clear(), 0);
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
    Session s(dir, GetParam());
    ASSERT_EQ(s.Open(), 0);
    Delivery& delivery = s.delivery;
    const std::vector<Delivery::Ref> refs = s.List({"uid-a", "uid-b", "uid-c"});
    const Delivery::Ref a = refs[0], b = refs[1], c = refs[2];

    std::string big = "Subject: big\n\n";
    while (big.size() <= Delivery::kPooledBytes + 1000)
        big += "a line of the body of a large message\n";
    const std::pair<Delivery::Token, Delivery::Ref> order[] = {{5, b}, {9, c}, {2, a}};
    for (auto [token, ref] : order) {
        const std::string& text = token == 9 ? big : std::string(kText);
        ASSERT_EQ(Receive(delivery, text), 0);
        EXPECT_EQ(delivery.message_bytes(), text.size());
        ASSERT_EQ(delivery.Deliver(token, ref), 0);
    }
    ASSERT_EQ(Receive(delivery, kText), 0); // dropped halfway: too large, say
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
    const std::string hex = DigestOf(kText);
    ASSERT_FALSE(hex.empty());
    {
        // First session: uid-1 and a message without UIDL delivered and
        // deleted, but QUIT never answered.
        Session s(dir, GetParam());
        ASSERT_EQ(s.Open(), 0);
        Delivery& delivery = s.delivery;
        const Delivery::Ref ref = s.List({"uid-1"})[0];
        EXPECT_FALSE(delivery.LoadRecordedDigests());
        for (Delivery::Ref r : {ref, Delivery::kNoUidl}) {
            ASSERT_EQ(Receive(delivery, kText), 0);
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
        Session s(dir, GetParam());
        ASSERT_EQ(s.Open(), 0);
        Delivery& delivery = s.delivery;
        const Delivery::Ref ref = s.List({"uid-1"})[0];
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
    {
        UidlLedger record(dir.File("state"), kAccount);
        ASSERT_EQ(record.Open(), 0);
        ASSERT_EQ(record.Append("uid-1"), 0);
    }
    std::string record;
    {
        Session s(dir, GetParam());
        ASSERT_EQ(s.Open(), 0);
        record = s.record.path();
        s.List({"uid-2"});
        EXPECT_TRUE(s.delivery.NeedsCommit());
        s.delivery.Committed();
        EXPECT_FALSE(s.delivery.NeedsCommit());
    }
    EXPECT_EQ(TempDir::Read(record).find("uid-1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Writers, DeliveryModes, ::testing::Values(0, Delivery::kWriters));

} // namespace
