// The rules of the poll cycle that show in the transcript alone: which
// entries are account files, which one is the sending account, what a
// failed install or check leaves out, and what the sending step does when
// the mail service is missing. Some cases run without any service (each
// install then finds none), some with the real service and accounts that
// point at a closed port (so no POP3 server is needed), and one with a
// stand-in service that refuses installs, which the real one never does.

#include <tests/e2e/Installation.h>
#include <tests/support/MailService.h>

#include <kit/mailwire/MailWire.h>
#include <tests/support/FreePort.h>
#include <tests/support/TempDir.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string kAccountType = "application/x-vnd.qel.vexamund.account";

std::string Header(const Installation& install)
{
    return "Accounts Path is: " + install.AccountsPath() + "\n";
}

const std::string kNoService = "Mail Deamon apparently not running..\n";
const std::string kNoSender = "No Account named 'Default' to send mail with..\n";

struct EntryCase {
    const char* name; // of the test case
    std::string file; // the one entry of the Accounts directory
    std::string type;
    bool polled;
    bool sends;
};

void PrintTo(const EntryCase& c, std::ostream* out)
{
    *out << c.name;
}

class PollEntryTest : public ::testing::TestWithParam<EntryCase> { };

// One entry and no mail service: an account file is polled (its install
// finds no service), and a sending account is installed once more at the
// end even though the service is known to be missing, without sending.
TEST_P(PollEntryTest, OnlyTheExactTypeIsPolledAndOnlyTheExactNameSends)
{
    const EntryCase& c = GetParam();
    TempDir dir("vx-e2e-rules-");
    Installation install(dir.path(), VX_VEXAMUND_BIN);
    ASSERT_TRUE(install.AddAccount(c.file, "alice", "127.0.0.1:1", "alice-secret", c.type));

    ProgramResult result = install.Run(dir.File("none.sock"), 60);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    std::string expected = Header(install);
    if (c.polled)
        expected += kNoService;
    expected += c.sends ? kNoService + "Finished..\n" : kNoSender;
    EXPECT_EQ(result.out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PollEntryTest,
    ::testing::Values(EntryCase {"Default", "Default", kAccountType, true, true},
                      EntryCase {"OtherName", "work", kAccountType, true, false},
                      EntryCase {"LowerCaseName", "default", kAccountType, true, false},
                      EntryCase {"UpperCaseName", "DEFAULT", kAccountType, true, false},
                      EntryCase {"NameWithSuffix", "Default.old", kAccountType, true, false},
                      EntryCase {"NameWithTrailingSpace", "Default ", kAccountType, true, false},
                      EntryCase {"NameWithPrefix", "xDefault", kAccountType, true, false},
                      EntryCase {"TypeWithSuffix", "Default", kAccountType + "2", false, false},
                      EntryCase {"TypeCutShort", "Default", kAccountType.substr(0, kAccountType.size() - 1), false,
                                 false},
                      EntryCase {"TypeInCapitals", "Default", "Application/X-Vnd.Qel.Vexamund.Account", false, false},
                      EntryCase {"TypeWithTrailingSpace", "Default", kAccountType + " ", false, false},
                      EntryCase {"ApplicationType", "Default", "application/x-vnd.qel.vexamund", false, false},
                      EntryCase {"EmptyType", "Default", "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With a service, every install succeeds: each check fails on the closed
// port and the cycle goes on to the next entry. Of several entries that
// resolve to files named "Default", the last one the directory yields is
// the account queued mail is sent with.
TEST(PollRulesTest, TheLastEntryNamedDefaultSendsAndFailedChecksDoNotStopTheCycle)
{
    TempDir dir("vx-e2e-rules-");
    MailService service(dir.File("service"), MailService::Options {});
    ASSERT_TRUE(service.Start());
    const std::string host = "127.0.0.1:" + std::to_string(FreePort::Get());

    Installation install(dir.path(), VX_VEXAMUND_BIN);
    ASSERT_TRUE(install.AddAccount("Default", "alice", host, "alice-secret"));
    std::filesystem::create_directories(dir.File("one"));
    std::filesystem::create_directories(dir.File("two"));
    ASSERT_TRUE(install.AddAccount("", "bob", host, "bob-secret", kAccountType, dir.File("one/Default")));
    ASSERT_TRUE(install.AddAccount("", "carol", host, "carol-secret", kAccountType, dir.File("two/Default")));
    ASSERT_TRUE(install.AddLink("link-one", dir.File("one/Default")));
    ASSERT_TRUE(install.AddLink("link-two", dir.File("two/Default")));
    ASSERT_TRUE(install.AddAccount("work", "dave", host, "dave-secret"));

    auto userOf = [](const std::string& entry) {
        return entry == "Default" ? "alice" : entry == "link-one" ? "bob" : entry == "link-two" ? "carol" : "dave";
    };
    std::string expected = Header(install);
    std::string sender;
    for (const std::string& entry : install.DirectoryOrder()) {
        std::string user = userOf(entry);
        expected += "Polling " + user + "@" + host + "....\n";
        expected += "Host not found for " + user + "@" + host + ".\n";
        if (entry != "work")
            sender = user;
    }
    ASSERT_FALSE(sender.empty());
    // No SMTP server is configured: the send of the queued message fails,
    // and that is reported for the sending account before the closing report.
    expected += "Sending queued mail with " + sender + "@" + host + ".\n";
    expected += "General Error for " + sender + "@" + host + ".\n";
    expected += "Finished..\n";

    ProgramResult queued = ProgramRun({VX_ENQUEUE_BIN, "--outbox", service.Outbox(), "friend@example.test"})
                               .Input("From: alice@example.test\nTo: friend@example.test\nSubject: hi\n\nhi\n")
                               .Wait(30);
    ASSERT_EQ(queued.status, 0) << queued.err;

    ProgramResult result = install.Run(service.Socket(), 60);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected) << TempDir::Read(service.Log());
}

// The path line comes first whatever the Accounts directory is; when it
// cannot be read as a directory nothing is polled.
TEST(PollRulesTest, AnAccountsDirectoryThatCannotBeReadPollsNothing)
{
    TempDir dir("vx-e2e-rules-");
    for (const char* what : {"missing", "a file"}) {
        Installation install(dir.File(what), VX_VEXAMUND_BIN);
        std::filesystem::remove_all(install.AccountsPath());
        if (std::string(what) == "a file")
            dir.Write(std::string(what) + "/bin/Accounts", "not a directory");
        ProgramResult result = install.Run(dir.File("none.sock"), 60);
        EXPECT_FALSE(result.timedOut) << what;
        EXPECT_EQ(result.status, 0) << what << ": " << result.err;
        EXPECT_EQ(result.out, Header(install) + kNoSender) << what;
    }
}

// Entries that are not account files are passed over without a report,
// and the account files among them are all polled.
TEST(PollRulesTest, EntriesThatAreNotAccountFilesAreSkippedWithoutAReport)
{
    TempDir dir("vx-e2e-rules-");
    MailService service(dir.File("service"), MailService::Options {});
    ASSERT_TRUE(service.Start());
    const std::string host = "127.0.0.1:" + std::to_string(FreePort::Get());

    Installation install(dir.path(), VX_VEXAMUND_BIN);
    ASSERT_TRUE(install.AddAccount("one", "alice", host, "alice-secret"));
    ASSERT_TRUE(install.AddAccount("two", "bob", host, "bob-secret"));
    std::filesystem::create_directories(install.AccountsPath() + "/folder");
    ASSERT_TRUE(install.AddLink("broken", dir.File("nowhere")));
    ASSERT_TRUE(install.AddLink("to-folder", install.AccountsPath() + "/folder"));
    dir.Write("bin/Accounts/notes", "no file type");
    ASSERT_TRUE(install.AddAccount("Default", "carol", host, "carol-secret", "text/plain"));

    std::string expected = Header(install);
    for (const std::string& entry : install.DirectoryOrder()) {
        if (entry == "one" || entry == "two") {
            std::string user = entry == "one" ? "alice" : "bob";
            expected += "Polling " + user + "@" + host + "....\n";
            expected += "Host not found for " + user + "@" + host + ".\n";
        }
    }
    expected += kNoSender;

    ProgramResult result = install.Run(service.Socket(), 60);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

// A mail service that answers every install with one status and every
// other call with 0, and keeps the order of the calls it was asked. The
// real service fails an install only when it is not there; this one
// stands for a service that refuses one.
class RefusingMailService {
public:
    RefusingMailService(const std::string& socketPath, int32_t setStatus) : fSetStatus(setStatus)
    {
        fListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (fListener < 0 || bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fListener, 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << socketPath << ": " << strerror(errno);
            return;
        }
        fThread = std::thread([this] { Serve(); });
    }
    ~RefusingMailService()
    {
        fStop = true;
        if (fThread.joinable())
            fThread.join();
        if (fListener >= 0)
            close(fListener);
    }
    std::vector<uint16_t> Calls()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fCalls;
    }

private:
    // Bounded waits: each read waits at most a second, and the whole
    // service stops with the object.
    bool ReadAll(int fd, uint8_t* data, size_t size)
    {
        while (size > 0 && !fStop) {
            pollfd ready {fd, POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0)
                continue;
            ssize_t n = read(fd, data, size);
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return size == 0;
    }
    void Serve()
    {
        while (!fStop) {
            pollfd ready {fListener, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0)
                continue;
            int client = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            for (;;) {
                uint8_t header[mailwire::kHeaderSize];
                mailwire::Header h;
                if (!ReadAll(client, header, sizeof header) ||
                    mailwire::DecodeRequestHeader(header, sizeof header, &h) != mailwire::WireError::kNone)
                    break;
                std::vector<uint8_t> payload(h.length);
                mailwire::Request request;
                if (!ReadAll(client, payload.data(), payload.size()) ||
                    mailwire::DecodeRequestPayload(h, payload.data(), payload.size(), &request) !=
                        mailwire::WireError::kNone)
                    break;
                mailwire::Wipe(payload);
                {
                    std::lock_guard<std::mutex> lock(fMutex);
                    fCalls.push_back(request.op);
                }
                mailwire::Reply reply;
                reply.op = request.op;
                reply.status = request.op == mailwire::kSet ? fSetStatus : 0;
                std::vector<uint8_t> frame = mailwire::EncodeReply(reply);
                if (write(client, frame.data(), frame.size()) != ssize_t(frame.size()))
                    break;
            }
            close(client);
        }
    }

    int32_t fSetStatus;
    int fListener = -1;
    std::atomic<bool> fStop {false};
    std::mutex fMutex;
    std::vector<uint16_t> fCalls;
    std::thread fThread;
};

// Every install is refused with the service's general error: each poll
// reports it and skips its check; the sending account's refused install is
// reported too, and queued mail is still sent.
TEST(PollRulesTest, ARefusedInstallSkipsTheCheckButNotTheSend)
{
    TempDir dir("vx-e2e-rules-");
    const std::string socketPath = dir.File("mail.sock");
    RefusingMailService service(socketPath, static_cast<int32_t>(0x80008004));
    const std::string host = "pop.example.test";

    Installation install(dir.path(), VX_VEXAMUND_BIN);
    ASSERT_TRUE(install.AddAccount("Default", "alice", host, "alice-secret"));
    ASSERT_TRUE(install.AddAccount("work", "bob", host, "bob-secret"));

    std::string expected = Header(install);
    for (const std::string& entry : install.DirectoryOrder())
        expected += "General Error for " + std::string(entry == "Default" ? "alice" : "bob") + "@" + host + ".\n";
    expected += "General Error for alice@" + host + ".\n";
    expected += "Sending queued mail with alice@" + host + ".\n";
    expected += "Finished..\n";

    ProgramResult result = install.Run(socketPath, 60);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    using namespace mailwire;
    EXPECT_EQ(service.Calls(), (std::vector<uint16_t> {kSet, kSet, kSet, kSend}));
}

} // namespace
