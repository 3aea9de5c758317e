// The whole service, not just its POP3 session, checks a mailbox of a
// million messages in bounded memory: a real vexamund-maild, driven through
// the mail calls, against a scripted server listing a million messages that
// were all delivered before. Everything the service holds for each message
// (the listing, the record, what each DELE leaves until QUIT commits it) is
// in its peak resident size, read from /proc while it still runs.
#include <tests/pop3/HugeListing.h>
#include <tests/pop3/ScriptedPop3Server.h>

#include <kit/mail/MailKit.h>
#include <mailservice/common/Pop3Host.h>
#include <mailservice/delivery/UidlLedger.h>
#include <mailservice/pop3/Pop3Session.h>
#include <tests/support/MailService.h>
#include <tests/support/PopAccount.h>
#include <tests/support/SanitizerBuild.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <future>
#include <optional>
#include <string>
#include <sys/prctl.h>

namespace {

constexpr size_t kMessages = Pop3Session::kMaxMessages; // the longest listing taken
constexpr long kMaxPeakKb = 64 * 1024;

// Entries of `dir` other than "." and "..", or -1 when it cannot be read.
int EntriesIn(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++n;
    }
    ::closedir(d);
    return n;
}

} // namespace

// Every listed message is in the record and was never deleted (an earlier
// check broke before QUIT): the check fetches nothing, sends a DELE for each
// and, once QUIT is answered, saves an empty record.
TEST(HugeListingService, MillionRecordedMessagesAreDeletedInBoundedMemory)
{
    if (*kSanitizerBuild != '\0') {
        // Shadow memory, the quarantine of freed blocks and the sanitizer's
        // runtime are all in the resident size; the session's handling of
        // such a listing is also run under the sanitizers by the POP3 tests.
        GTEST_SKIP() << "peak resident size says nothing under the " << kSanitizerBuild << " sanitizer";
    }
    TempDir dir("vx-huge-maild-");
    // Whatever the service looks up lives in the temporary directory.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
    setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
    setenv("XDG_STATE_HOME", dir.File("xdg-state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.File("runtime").c_str(), 1);

    ScriptedPop3Server server("+OK ready\r\n", HugeListing::Answers(kMessages));
    const std::string url = "pop3://127.0.0.1:" + std::to_string(server.port());
    Result<Pop3Host> host = Pop3Host::Parse(url);
    ASSERT_TRUE(host.ok()) << host.message();
    const std::string key = "alice@" + host.value().Canonical();

    MailService::Options options;
    options.allowPlaintext = true;
    MailService service(dir.path(), options);
    const std::string state = dir.File("state");
    ASSERT_EQ(HugeListing::WriteRecord(state, key, kMessages), 0);

    const std::string log = service.Log();
    // With transparent huge pages set to "always", the heap would be backed
    // in 2 MiB pieces and the resident size would measure the kernel's
    // setting, not the service. The flag is inherited by the service.
    ASSERT_EQ(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
    ASSERT_TRUE(service.Start());
    mail_pop_account account = PopAccount("alice", "pw", url);
    ASSERT_EQ(set_pop_account(&account, 0, false), 0);

    int32_t count = -1;
    auto check = std::async(std::launch::async, [&count] { return check_for_mail(&count); });
    if (check.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
        service.Kill(); // ends the call
    ASSERT_EQ(check.get(), 0) << TempDir::Read(log);
    EXPECT_EQ(count, 0);
    const long peak_kb = service.Process()->PeakResidentKb();
    ASSERT_GT(peak_kb, 0) << "VmHWM of the service";
    std::printf("peak resident size of the service: %.1f MB\n", static_cast<double>(peak_kb) / 1024);
    EXPECT_LT(peak_kb, kMaxPeakKb) << "peak resident size of the service, in KiB";
    service.Stop(); // expects exit code 0

    // Nothing was fetched, and the server committed every DELE: nothing is
    // left to record.
    EXPECT_EQ(EntriesIn(dir.File("Maildir/new")), 0);
    UidlLedger after(state, key);
    ASSERT_EQ(after.Open(), 0);
    EXPECT_EQ(after.size(), 0u);
}
