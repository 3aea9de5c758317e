// Account: reading account files, the placeholder, and turning statuses
// into reports on standard output and as status messages.

#include <app/Account.h>

#include <kit/app/BLooper.h>
#include <kit/app/BMessage.h>
#include <tests/support/StdoutProbe.h>
#include <tests/support/TempDir.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <new>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A looper that keeps a copy of every message it handles.
class Recorder : public BLooper {
public:
    Recorder() : BLooper("recorder") { }
    void MessageReceived(BMessage* message) override
    {
        // The looper handles messages on its own thread while the test waits on another, so both
        // sides touch fMessages only under fMutex.
        std::lock_guard<std::mutex> lock(fMutex);
        fMessages.push_back(*message);
        fChanged.notify_all();
    }
    std::vector<BMessage> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait_for(lock, std::chrono::seconds(10), [&] { return fMessages.size() >= count; });
        return fMessages;
    }
    // Everything posted before this call has been handled once it returns.
    std::vector<BMessage> Drain()
    {
        // The marker goes through the same queue as the reports and is handled after them, so once
        // it is the last message stored, everything posted earlier is stored too. It stays in
        // fMessages, so a Recorder is meant to be drained once, after the last report; an old
        // marker would satisfy a second wait.
        PostMessage('sync');
        std::vector<BMessage> all;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            // The empty check must come first, because back() on an empty vector is undefined.
            fChanged.wait_for(lock, std::chrono::seconds(10),
                              [&] { return !fMessages.empty() && fMessages.back().what == 'sync'; });
            all = fMessages;
        }
        // Removes the marker from the copy, so that callers can compare the size and the positions
        // with what they posted.
        all.pop_back();
        return all;
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<BMessage> fMessages;
};

// MailError and PollMessages are globals that outlive a test, so the fixture sets them before each
// one and puts them back afterwards. Tests that need another report target, or none, use plain
// TEST and manage the two themselves.
class AccountReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MailError = false;
        recorder.Run();
        // Set only once the looper runs, so that a report always finds a target that handles
        // messages.
        PollMessages = &recorder;
    }
    void TearDown() override
    {
        // Cleared before the looper quits, so that the global never points at a recorder that is
        // stopped or destroyed.
        PollMessages = nullptr;
        recorder.Quit();
        MailError = false;
    }
    Recorder recorder;
};

struct StatusCase {
    int32 status;
    uint32 what;
    // The text as posted. Standard output gets the same text followed by a full stop and a
    // newline.
    std::string text;
    bool setsMailError;
};

// Each status goes through Error once and is checked in both places it is reported. For example
// 0x80008002 must print "Wrong password for u@h." and a newline, post 'wrnM' with the same text
// less the full stop, and leave MailError false. Of these rows only 0x80008000 raises MailError,
// and the plain errno values take their text from strerror.
TEST_F(AccountReportTest, StatusTableSelectsTextAndKind)
{
    // The casts are needed because 0x80008000 is 2147516416, above the int32 maximum, and a braced
    // initializer rejects the narrowing.
    const StatusCase cases[] = {
        {0, 'infM', "All OK with u@h.", false},
        {static_cast<int32>(0x80008000), 'errM', "Mail Deamon apparently not running.", true},
        {static_cast<int32>(0x80008001), 'wrnM', "Unknown user 'u' on host 'h'", false},
        {static_cast<int32>(0x80008002), 'wrnM', "Wrong password for u@h", false},
        {static_cast<int32>(0x80008003), 'wrnM', "Host not found for u@h", false},
        {static_cast<int32>(0x80008004), 'wrnM', "General Error for u@h", false},
        {ENOSPC, 'infM', strerror(ENOSPC), false},
        {EACCES, 'infM', strerror(EACCES), false},
    };
    Account account("u", "p4ssw0rd", "h", "Real Name", "r@h");
    for (const StatusCase& c : cases) {
        // Cleared for each row, or the true left by the 0x80008000 row would fail the rows after
        // it.
        MailError = false;
        ::testing::internal::CaptureStdout();
        account.Error(c.status);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.text + ".\n") << std::hex << c.status;
        EXPECT_EQ(MailError.load(), c.setsMailError) << std::hex << c.status;
    }

    std::vector<BMessage> posted = recorder.Drain();
    // One message per Error call is required. As an assertion it also keeps the index into cases
    // below within bounds.
    ASSERT_EQ(posted.size(), std::size(cases));
    for (size_t i = 0; i < posted.size(); i++) {
        EXPECT_EQ(posted[i].what, cases[i].what);
        const char* text = nullptr;
        ASSERT_EQ(posted[i].FindString("message", &text), B_OK);
        EXPECT_EQ(std::string(text), cases[i].text);
        // One field, the text, and nothing that could carry the password.
        EXPECT_EQ(posted[i].CountNames(B_ANY_TYPE), 1);
    }
}

// The full stop belongs to the printed line alone: "Polling %s@%s..." is posted with three dots
// and printed with four, and "Finished." is printed with two.
TEST_F(AccountReportTest, MessageFillsUserAndHostAndPrintsAFullStop)
{
    Account account("user", "secret", "pop.example.test", "R", "A");
    ::testing::internal::CaptureStdout();
    account.Message("Polling %s@%s...", 'infM');
    // A format without placeholders has to come through unchanged.
    account.Message("Finished.", 'infM');
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Polling user@pop.example.test....\nFinished..\n");
    std::vector<BMessage> posted = recorder.Drain();
    ASSERT_EQ(posted.size(), 2u);
    const char* text = nullptr;
    posted[0].FindString("message", &text);
    EXPECT_STREQ(text, "Polling user@pop.example.test...");
    posted[1].FindString("message", &text);
    EXPECT_STREQ(text, "Finished.");
}

// The text is composed in full, whichever of user name and host is longer.
TEST_F(AccountReportTest, MessageTextIsWholeForAnyLengths)
{
    // 31 and 63 are the longest user name and host an Account keeps (see
    // ConstructorsCutTextsToTheirFields). With both at full length the posted text has 8 + 31 + 1
    // + 63 + 3 = 106 characters.
    const std::string longUser(31, 'u'), longHost(63, 'h');
    struct {
        std::string user, host;
    } const cases[] = {{longUser, "h"}, {"u", longHost}, {longUser, longHost}};
    for (const auto& c : cases) {
        Account account(c.user.c_str(), "p", c.host.c_str(), "", "");
        ::testing::internal::CaptureStdout();
        account.Message("Polling %s@%s...", 'infM');
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Polling " + c.user + "@" + c.host + "....\n");
    }
    // The accounts are gone by now, so each posted message must carry its own text and not refer
    // to theirs.
    std::vector<BMessage> posted = recorder.Drain();
    ASSERT_EQ(posted.size(), std::size(cases));
    for (size_t i = 0; i < posted.size(); i++) {
        const char* text = nullptr;
        ASSERT_EQ(posted[i].FindString("message", &text), B_OK);
        EXPECT_EQ(std::string(text), "Polling " + cases[i].user + "@" + cases[i].host + "...");
    }
}

TEST(AccountTest, MailErrorIsSetOnlyAfterTheReport)
{
    MailError = false;
    Account account("u", "p", "h", "", "");
    std::vector<bool> atOutput;
    std::string text;
    {
        // The callback runs while the report is being written and notes MailError at that moment,
        // which a check after Error returns could not show.
        StdoutProbe output([&](const std::string&) { atOutput.push_back(MailError.load()); });
        account.Error(static_cast<int32>(0x80008000));
        // Read inside the block, because the probe ends with it.
        text = output.Text();
    }
    EXPECT_EQ(text, "Mail Deamon apparently not running..\n");
    // Without any sample the loop below would pass having checked nothing.
    ASSERT_FALSE(atOutput.empty());
    for (bool set : atOutput)
        EXPECT_FALSE(set) << "MailError was set before the report was made";
    EXPECT_TRUE(MailError.load());
    MailError = false;
}

// Set reports a failed install after it has given the lock back; Poll
// holds it to the end, its reports included. Without a service every
// install fails (as "not running").
TEST(AccountTest, SetReportsOutsideTheLockAndPollInside)
{
    TempDir dir("vx-account-lock-");
    const char* saved = getenv("VEXAMUND_MAIL_SOCKET");
    // Copied before setenv, which may invalidate the text getenv points to. After that, saved is
    // only tested for null, which tells an unset variable from an empty one.
    const std::string previous = saved ? saved : "";
    // Names a socket that is never created in the fresh directory, so neither call can reach a
    // service.
    setenv("VEXAMUND_MAIL_SOCKET", dir.File("none.sock").c_str(), 1);
    Account account("u", "p", "h", "", "");
    struct {
        const char* name;
        std::function<status_t()> call;
        int32 depth; // of the lock while the report is written
    } const cases[] = {
        {"Set", [&] { return account.Set(0); }, 0},
        {"Poll", [&] { return account.Poll(); }, 1},
    };
    for (const auto& c : cases) {
        MailError = false;
        std::vector<int32> depths;
        std::string text;
        status_t status;
        {
            // Samples the depth of Pollock during the report itself: 0 when Set has already
            // released it, 1 while Poll still holds it.
            StdoutProbe output([&](const std::string&) { depths.push_back(Account::Pollock.CountLocks()); });
            status = c.call();
            text = output.Text();
        }
        EXPECT_EQ(status, static_cast<status_t>(0x80008000)) << c.name;
        EXPECT_EQ(text, "Mail Deamon apparently not running..\n") << c.name;
        // Comparing the whole vector also requires that output arrives exactly once per call.
        EXPECT_EQ(depths, std::vector<int32> {c.depth}) << c.name;
        // Whichever way the report was made, a failed call must leave the lock free.
        EXPECT_EQ(Account::Pollock.CountLocks(), 0) << c.name;
    }
    MailError = false;
    if (saved)
        setenv("VEXAMUND_MAIL_SOCKET", previous.c_str(), 1);
    else
        unsetenv("VEXAMUND_MAIL_SOCKET");
}

// A report target that takes no more messages: the report is still
// printed, and the failed posting changes nothing else.
TEST(AccountTest, AFailedPostingStillPrints)
{
    Recorder gone;
    gone.Run();
    gone.Quit();
    // Confirms the precondition: a looper that has quit refuses messages. Otherwise the test would
    // exercise ordinary posting.
    ASSERT_NE(gone.PostMessage('test'), B_OK);
    PollMessages = &gone;
    MailError = false;
    Account account("u", "p", "h", "", "");
    ::testing::internal::CaptureStdout();
    account.Message("Polling %s@%s...", 'infM');
    account.Error(static_cast<int32>(0x80008002));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Polling u@h....\nWrong password for u@h.\n");
    EXPECT_FALSE(MailError.load());
    // Cleared before gone is destroyed at the end of the scope; WithoutReportTargetOnlyPrints also
    // relies on finding it null.
    PollMessages = nullptr;
}

TEST(AccountTest, WithoutReportTargetOnlyPrints)
{
    // Relies on every earlier test having put the global back.
    ASSERT_EQ(PollMessages, nullptr);
    Account account("u", "p", "h", "", "");
    ::testing::internal::CaptureStdout();
    account.Error(static_cast<int32>(0x80008003));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Host not found for u@h.\n");
}

// The default constructor fills the texts with bracketed placeholders. The four numbers are the
// same ones the other two constructors give, as ConstructorsCutTextsToTheirFields checks.
TEST(AccountTest, PlaceholderValues)
{
    Account account;
    EXPECT_STREQ(account.pop_name, "[username]");
    EXPECT_STREQ(account.pop_password, "[password]");
    EXPECT_STREQ(account.pop_host, "[host]");
    EXPECT_STREQ(account.real_name, "[real name]");
    EXPECT_STREQ(account.reply_to, "[reply-to address]");
    EXPECT_EQ(account.days, 0);
    EXPECT_EQ(account.interval, 900);
    EXPECT_EQ(account.port, 0);
    EXPECT_EQ(account.auth_method, 0);
}

struct FieldCase {
    const char* name;
    char letter;  // the field's text is made of it
    size_t given; // characters offered
    size_t kept;  // by Account(char*, ...)
    size_t keptFromFile;
};

// Each field gets a text of its own letter, so that a value that lands in
// the wrong field, or is cut at the wrong width, shows.
TEST(AccountTest, ConstructorsCutTextsToTheirFields)
{
    // Each row offers more than its field keeps, so every value is cut. The rows follow the order
    // of the constructor's arguments and of the list that fields returns, since all three are
    // matched by index.
    const FieldCase cases[] = {
        {"username", 'u', 40, 31, 31},    {"password", 'p', 40, 31, 31},   {"host", 'h', 80, 63, 63},
        {"real_name", 'r', 200, 127, 64}, {"reply_to", 'a', 150, 127, 64},
    };
    auto text = [](const FieldCase& c, size_t length) { return std::string(length, c.letter); };
    auto fields = [](const Account& a) {
        return std::vector<std::string> {a.pop_name, a.pop_password, a.pop_host, a.real_name, a.reply_to};
    };

    Account given(text(cases[0], 40).c_str(), text(cases[1], 40).c_str(), text(cases[2], 80).c_str(),
                  text(cases[3], 200).c_str(), text(cases[4], 150).c_str());
    TempDir dir("vx-account-");
    std::string file = dir.Write("acct", "");
    for (const FieldCase& c : cases) {
        std::string value = text(c, c.given);
        // The value is stored without a terminating NUL, so the reader has to end the text itself.
        ASSERT_EQ(setxattr(file.c_str(), (std::string("user.") + c.name).c_str(), value.data(), value.size(), 0), 0);
    }
    entry_ref ref;
    ASSERT_EQ(get_ref_for_path(file.c_str(), &ref), B_OK);
    Account fromFile(&ref);

    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(fields(given)[i], text(cases[i], cases[i].kept)) << cases[i].name;
        EXPECT_EQ(fields(fromFile)[i], text(cases[i], cases[i].keptFromFile)) << cases[i].name << " from a file";
    }
    for (const Account* account : {&given, &fromFile}) {
        EXPECT_EQ(account->days, 0);
        EXPECT_EQ(account->interval, 900);
        EXPECT_EQ(account->port, 0);
        EXPECT_EQ(account->auth_method, 0);
    }

    // A real name of 100 characters is kept whole when given, and cut to 64
    // when it comes from a file.
    std::string hundred(100, 'r');
    Account whole("u", "p", "h", hundred.c_str(), "a");
    EXPECT_EQ(std::string(whole.real_name), hundred);
    // With flags of 0, setxattr replaces the 200-character value written above. The file is then
    // read afresh by a new Account.
    ASSERT_EQ(setxattr(file.c_str(), "user.real_name", hundred.data(), hundred.size(), 0), 0);
    Account cut(&ref);
    EXPECT_EQ(std::string(cut.real_name), hundred.substr(0, 64));
}

// An Account is its record's one owner: once it goes, nothing of the record
// (its password with it) stays where it was, whether the record was given or
// read from an account file. Each Account is made in storage of the test's
// own, which outlives it.
TEST(AccountTest, RecordIsWipedWhenTheAccountGoes)
{
    TempDir dir("vx-account-");
    std::string file = dir.Write("acct", "");
    const std::string user = "carol", password = "file-password-42";
    ASSERT_EQ(setxattr(file.c_str(), "user.username", user.data(), user.size(), 0), 0);
    ASSERT_EQ(setxattr(file.c_str(), "user.password", password.data(), password.size(), 0), 0);
    entry_ref ref;
    ASSERT_EQ(get_ref_for_path(file.c_str(), &ref), B_OK);

    struct Case {
        const char* name;
        // Builds the Account at the address it is given, so the test can still look at those bytes
        // after the destructor has run.
        std::function<Account*(void*)> make;
        const char* password;
    };
    const Case cases[] = {
        {"given", [](void* at) { return new (at) Account("alice", "given-password-42", "h", "R", "a"); },
         "given-password-42"},
        {"from a file", [&ref](void* at) { return new (at) Account(&ref); }, "file-password-42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Placement new needs storage aligned for Account, which a plain byte array does not
        // promise.
        alignas(Account) unsigned char storage[sizeof(Account)];
        Account* account = c.make(storage);
        // Shows that the password really was in the record, so that finding zeros afterwards means
        // it was wiped.
        ASSERT_STREQ(account->pop_password, c.password);
        // Called by hand, since the storage is a local array and must not be passed to delete.
        account->~Account();
        // Counts over the whole of sizeof(Account), not just the password field, so any non-zero
        // byte left anywhere in the object fails the test.
        size_t left = 0;
        for (unsigned char byte : storage)
            left += byte != 0;
        EXPECT_EQ(left, 0u) << "bytes of the record stayed behind the Account";
    }
}

TEST(AccountTest, PollLockIsNamedAndRecursive)
{
    EXPECT_STREQ(Account::Pollock.Name(), "Mail Poll Lock");
    ASSERT_TRUE(Account::Pollock.Lock());
    ASSERT_TRUE(Account::Pollock.Lock()); // the same thread again
    // Each Lock needs its own Unlock. The depth must return to 0, which
    // SetReportsOutsideTheLockAndPollInside takes as its starting point.
    Account::Pollock.Unlock();
    Account::Pollock.Unlock();
}

TEST(AccountTest, AccountFileValuesStopAtNulAndMissingOnesAreEmpty)
{
    TempDir dir("vx-account-");
    std::string file = dir.Write("acct", "");
    // The length is given because construction from the literal alone would stop at the NUL: 5 + 1
    // + 7 = 13 bytes, of which only "alice" may be kept.
    std::string withNul("alice\0ignored", 13);
    ASSERT_EQ(setxattr(file.c_str(), "user.username", withNul.data(), withNul.size(), 0), 0);
    std::string huge(1000, 'x');
    ASSERT_EQ(setxattr(file.c_str(), "user.host", huge.data(), huge.size(), 0), 0);
    entry_ref ref;
    ASSERT_EQ(get_ref_for_path(file.c_str(), &ref), B_OK);
    Account account(&ref);
    EXPECT_STREQ(account.pop_name, "alice");
    EXPECT_EQ(std::string(account.pop_host), huge.substr(0, 63));
    // No password or real name was written to this file. They come out empty, not as the
    // placeholders of the default constructor.
    EXPECT_STREQ(account.pop_password, "");
    EXPECT_STREQ(account.real_name, "");
}

} // namespace
