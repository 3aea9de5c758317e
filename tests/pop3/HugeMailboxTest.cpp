// A mailbox of a million messages: the listing, the record of what was
// delivered and the DELEs for all of it fit in a bounded amount of memory.
// The session runs in a child process of its own, so that its peak
// resident size (getrusage) is the session's alone.
#include <tests/pop3/HugeListing.h>
#include <tests/pop3/ScriptedPop3Server.h>

#include <mailservice/common/Pop3Host.h>
#include <mailservice/delivery/UidlLedger.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/pop3/Pop3Session.h>
#include <tests/support/SanitizerBuild.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kMessages = Pop3Session::kMaxMessages; // the longest listing taken
constexpr long kMaxPeakKb = 64 * 1024;

struct ChildResult {
    int32_t status = -1;
    int32_t delivered = -1;
    long peak_kb = 0;
    char detail[200] = {};
};

} // namespace

// Every message was delivered by an earlier session whose DELEs the server
// never committed: the record names all of them, the session sends a DELE
// for each and, once QUIT is answered, saves an empty record.
TEST(HugeMailbox, MillionMessageListingInBoundedMemory)
{
    TempDir dir("vx-huge-");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const std::string state = dir.File("state");

    // The child is forked before the server's answers exist, so none of
    // their tens of megabytes are counted in its resident size.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ChildResult result;
        uint16_t port = 0;
        if (::read(ready[0], &port, sizeof port) == sizeof port) {
            FetchOptions o;
            o.maildir = dir.File("Maildir");
            o.state_dir = state;
            o.allow_plaintext = true;
            o.io_timeout_s = 60;
            FetchReport report =
                MailFetcher(o).Fetch({"alice", SecretString("pw"), "pop3://127.0.0.1:" + std::to_string(port)});
            rusage usage {};
            ::getrusage(RUSAGE_SELF, &usage);
            result.status = report.status;
            result.delivered = report.delivered;
            result.peak_kb = usage.ru_maxrss;
            std::snprintf(result.detail, sizeof result.detail, "%s", report.detail.c_str());
        }
        (void)!::write(done[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(ready[0]);
    ::close(done[1]);

    ScriptedPop3Server server("+OK ready\r\n", HugeListing::Answers(kMessages));

    // The record of a session that delivered everything and broke before
    // QUIT.
    Result<Pop3Host> host = Pop3Host::Parse("pop3://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(host.ok()) << host.message();
    ASSERT_EQ(HugeListing::WriteRecord(state, "alice@" + host.value().Canonical(), kMessages), 0);

    const uint16_t port = server.port();
    ASSERT_EQ(::write(ready[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[1]);
    ChildResult result;
    ssize_t got = ::read(done[0], &result, sizeof result);
    ::close(done[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    EXPECT_EQ(result.status, 0) << result.detail;
    EXPECT_EQ(result.delivered, 0);
    // In a sanitizer build (freed memory in quarantine, shadow memory several
    // times the size of what the session touches) the resident size says
    // nothing about the session; the rest still holds.
    if (!InSanitizerBuild()) {
        EXPECT_LT(result.peak_kb, kMaxPeakKb) << "peak resident size of the session";
    }
    std::printf("peak resident size of the session: %.1f MB\n", static_cast<double>(result.peak_kb) / 1024);

    // Nothing is left to record: the server committed every DELE.
    UidlLedger after(state, "alice@" + host.value().Canonical());
    ASSERT_EQ(after.Open(), 0);
    EXPECT_EQ(after.size(), 0u);
}
