// The whole utility against the real service, a private Dovecot and a real
// SMTP server, all on 127.0.0.1. Each test compares whole standard output
// transcripts.

#include <tests/e2e/Installation.h>
#include <tests/support/MailService.h>

#include <tests/e2e/FirstWordTrap.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/FreePort.h>
#include <tests/support/LoopbackListener.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* const kPasswords[] = {"alice-secret", "bob-secret",  "carol-secret",
                                  "dave-secret",  "erin-secret", "Wrong-Pass-1"};

std::string Message(int n)
{
    return "From: sender@example.test\r\nTo: someone@example.test\r\nSubject: message " + std::to_string(n) +
           "\r\nMessage-ID: <m" + std::to_string(n) + "@example.test>\r\n\r\nBody of message " + std::to_string(n) +
           "\r\n.line starting with a dot\r\n";
}

// The end of the line that tells how to start the mail service.
const char kStartService[] = "; start it with: vexamund-maild (or, with its user unit installed: systemctl --user "
                             "start vexamund-maild)\n";

class PollCycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DovecotServer::Options options;
        options.users = {{"alice", "alice-secret"},
                         {"bob", "bob-secret"},
                         {"carol", "carol-secret"},
                         {"dave", "dave-secret"},
                         {"erin", "erin-secret"}};
        options.imap = withImap;
        dovecot = std::make_unique<DovecotServer>(options);
        ASSERT_TRUE(dovecot->ok()) << dovecot->error();
        host = "127.0.0.1:" + std::to_string(dovecot->pop3s_port());
        install = std::make_unique<Installation>(dir.path(), VX_VEXAMUND_BIN);
    }

    [[nodiscard]] ::testing::AssertionResult StartService(const std::string& smtp = "")
    {
        MailService::Options options;
        options.caFile = dovecot->ca_file();
        options.smtp = smtp;
        service = std::make_unique<MailService>(dir.File("service"), options);
        return service->Start();
    }

    // A STARTTLS SMTP server for the service to send through, its
    // certificate from Dovecot's CA; with `user` set, that login is required.
    // It goes with the test.
    SmtpServer& StartSmtp(const std::string& user = "", const std::string& password = "")
    {
        smtpDir = std::make_unique<TempDir>("vx-e2e-smtp-");
        smtpServer = std::make_unique<SmtpServer>(smtpDir->path(), SmtpServer::Starttls(dovecot->ca(), user, password));
        return *smtpServer;
    }

    std::string Header() const { return "Accounts Path is: " + install->AccountsPath() + "\n"; }

    // The utility's run, with the checks that hold for every run.
    ProgramResult RunUtility()
    {
        ProgramResult result = install->Run(service ? service->Socket() : dir.File("none.sock"));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0) << result.err;
        for (const char* password : kPasswords) {
            EXPECT_EQ(result.out.find(password), std::string::npos) << "password on standard output";
            EXPECT_EQ(result.err.find(password), std::string::npos) << "password on standard error";
        }
        if (service) {
            std::string log = TempDir::Read(service->Log());
            for (const char* password : kPasswords)
                EXPECT_EQ(log.find(password), std::string::npos) << "password in the service's log";
        }
        return result;
    }

    TempDir dir {"vx-e2e-"};
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<Installation> install;
    std::unique_ptr<MailService> service;
    std::string host;
    bool withImap = false; // Dovecot serves IMAP too (set before SetUp)
    // Last: the SMTP server stops first, as a test's own would.
    std::unique_ptr<TempDir> smtpDir;
    std::unique_ptr<SmtpServer> smtpServer;
};

TEST_F(PollCycleTest, EmptyAccountsDirectoryReportsNoSendingAccount)
{
    ASSERT_TRUE(StartService());
    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, Header() + "No Account named 'Default' to send mail with..\n");
}

TEST_F(PollCycleTest, PollsEveryAccountThenSendsWithDefault)
{
    SmtpServer& smtp = StartSmtp("alice", "alice-secret");
    ASSERT_TRUE(StartService(smtp.Url()));

    dovecot->AddMessage("alice", Message(1));
    dovecot->AddMessage("alice", Message(2));
    dovecot->AddMessage("bob", Message(3));
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, "alice-secret"));
    ASSERT_TRUE(install->AddAccount("work", "bob", host, "bob-secret"));

    ProgramResult queued = ProgramRun({VX_ENQUEUE_BIN, "--outbox", service->Outbox(), "-t"})
                               .Input("From: alice@example.test\nTo: friend@example.test\n"
                                      "Bcc: hidden@example.test\nSubject: hello\n\nHello there.\n")
                               .Wait(30);
    ASSERT_EQ(queued.status, 0) << queued.err;

    std::string expected = Header();
    for (const std::string& name : install->DirectoryOrder())
        expected += "Polling " + std::string(name == "Default" ? "alice" : "bob") + "@" + host + "....\n";
    expected += "Sending queued mail with alice@" + host + ".\n";
    expected += "Finished..\n";

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, expected);

    EXPECT_EQ(service->CountDelivered(), 3);
    EXPECT_EQ(dovecot->CountMessages("alice"), 0u);
    EXPECT_EQ(dovecot->CountMessages("bob"), 0u);
    auto sent = smtp.Messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rcpts, (std::vector<std::string> {"friend@example.test", "hidden@example.test"}));
    EXPECT_EQ(sent[0].data.find("hidden@"), std::string::npos) << "Bcc went out in the headers";
}

// The same cycle with the sending account on IMAP and the other on POP3,
// both on one Dovecot: the report lines are those of POP3 accounts, the
// mail of both is delivered as it was sent, and both servers are emptied.
class ImapPollCycleTest : public PollCycleTest {
protected:
    ImapPollCycleTest() { withImap = true; }
};

TEST_F(ImapPollCycleTest, AnImapAccountBesideAPop3AccountReportsAlike)
{
    SmtpServer& smtp = StartSmtp("alice", "alice-secret");
    ASSERT_TRUE(StartService(smtp.Url()));

    const std::string imapHost = "imaps://127.0.0.1:" + std::to_string(dovecot->imaps_port());
    for (int n : {1, 2})
        dovecot->AddMessage("alice", Message(n));
    dovecot->AddMessage("bob", Message(3));
    ASSERT_TRUE(install->AddAccount("Default", "alice", imapHost, "alice-secret"));
    ASSERT_TRUE(install->AddAccount("work", "bob", host, "bob-secret"));
    ProgramResult queued = ProgramRun({VX_ENQUEUE_BIN, "--outbox", service->Outbox(), "-t"})
                               .Input("From: alice@example.test\nTo: friend@example.test\nSubject: hello\n\nHello.\n")
                               .Wait(30);
    ASSERT_EQ(queued.status, 0) << queued.err;

    std::string expected = Header();
    for (const std::string& name : install->DirectoryOrder())
        expected += name == "Default" ? "Polling alice@" + imapHost + "....\n" : "Polling bob@" + host + "....\n";
    expected += "Sending queued mail with alice@" + imapHost + ".\n";
    expected += "Finished..\n";

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, expected);

    std::vector<std::string> delivered;
    for (const std::string& name : TempDir::Names(service->Maildir() + "/new"))
        delivered.push_back(TempDir::Read(service->Maildir() + "/new/" + name));
    std::sort(delivered.begin(), delivered.end());
    std::vector<std::string> sent;
    for (int n : {1, 2, 3}) {
        std::string lf = Message(n);
        for (size_t at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at))
            lf.erase(at, 1);
        sent.push_back(lf);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(delivered, sent);
    EXPECT_EQ(dovecot->CountMessages("alice"), 0u);
    EXPECT_EQ(dovecot->CountMessages("bob"), 0u);
    EXPECT_EQ(smtp.Messages().size(), 1u);
    const std::string log = TempDir::Read(service->Log());
    EXPECT_NE(log.find("check alice@" + imapHost + ": status 0x00000000, 2 delivered"), std::string::npos) << log;
    EXPECT_NE(log.find("check bob@" + host + ": status 0x00000000, 1 delivered"), std::string::npos) << log;
}

TEST_F(PollCycleTest, DefaultOfAnotherTypeIsNeitherPolledNorUsedForSending)
{
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, "alice-secret", "text/plain"));
    ASSERT_TRUE(install->AddAccount("work", "bob", host, "bob-secret"));
    dovecot->AddMessage("alice", Message(1));

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out,
              Header() + "Polling bob@" + host + "....\n" + "No Account named 'Default' to send mail with..\n");
    EXPECT_EQ(dovecot->CountMessages("alice"), 1u);
}

TEST_F(PollCycleTest, LinksArePolledAndTheTargetsNameMarksTheSender)
{
    SmtpServer& smtp = StartSmtp();
    ASSERT_TRUE(StartService(smtp.Url()));

    std::filesystem::create_directories(dir.File("elsewhere"));
    ASSERT_TRUE(install->AddAccount("", "carol", host, "carol-secret", "application/x-vnd.qel.vexamund.account",
                                    dir.File("elsewhere/Default")));
    ASSERT_TRUE(install->AddAccount("", "dave", host, "dave-secret", "application/x-vnd.qel.vexamund.account",
                                    dir.File("elsewhere/other")));
    ASSERT_TRUE(install->AddLink("personal", dir.File("elsewhere/Default")));
    ASSERT_TRUE(install->AddLink("Default", dir.File("elsewhere/other")));
    dovecot->AddMessage("carol", Message(1));

    std::string expected = Header();
    for (const std::string& name : install->DirectoryOrder())
        expected += "Polling " + std::string(name == "personal" ? "carol" : "dave") + "@" + host + "....\n";
    expected += "Sending queued mail with carol@" + host + ".\n";
    expected += "Finished..\n";

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(service->CountDelivered(), 1);
}

TEST_F(PollCycleTest, AClosedStandardOutputDoesNotStopTheCycle)
{
    // As `vexamund | head -1`: the reader has gone before the first line.
    SmtpServer& smtp = StartSmtp("alice", "alice-secret");
    ASSERT_TRUE(StartService(smtp.Url()));
    dovecot->AddMessage("alice", Message(1));
    dovecot->AddMessage("bob", Message(2));
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, "alice-secret"));
    ASSERT_TRUE(install->AddAccount("work", "bob", host, "bob-secret"));
    ProgramResult queued = ProgramRun({VX_ENQUEUE_BIN, "--outbox", service->Outbox(), "-t"})
                               .Input("From: alice@example.test\nTo: friend@example.test\nSubject: hi\n\nHi.\n")
                               .Wait(30);
    ASSERT_EQ(queued.status, 0) << queued.err;

    ProgramResult result = install->Command(service->Socket()).ClosedOutput().Wait(120);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << "128 + 13 is SIGPIPE; " << result.err;
    // Every account was polled and the queue was sent all the same.
    EXPECT_EQ(service->CountDelivered(), 2);
    EXPECT_EQ(dovecot->CountMessages("alice"), 0u);
    EXPECT_EQ(dovecot->CountMessages("bob"), 0u);
    EXPECT_EQ(smtp.Messages().size(), 1u);
}

struct FailureCase {
    const char* name;
    const char* user;
    const char* password;
    bool closedPort;
    const char* report; // with USER and HOST filled in
    const char* logged; // the service's log line for the check: its cause and fix, with PORT filled in
};

void PrintTo(const FailureCase& failure, std::ostream* out)
{
    *out << failure.name;
}

class PollFailureTest : public PollCycleTest, public ::testing::WithParamInterface<FailureCase> { };

TEST_P(PollFailureTest, ReportsTheServicesCodeAsItsLine)
{
    const FailureCase& failure = GetParam();
    ASSERT_TRUE(StartService());
    std::string accountHost = host;
    if (failure.closedPort)
        accountHost = "127.0.0.1:" + std::to_string(FreePort::Get());
    ASSERT_TRUE(install->AddAccount("account", failure.user, accountHost, failure.password));

    std::string report = failure.report;
    for (const auto& [from, to] : {std::pair<std::string, std::string> {"USER", failure.user}, {"HOST", accountHost}})
        report.replace(report.find(from), from.size(), to);

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, Header() + "Polling " + failure.user + "@" + accountHost + "....\n" + report + ".\n" +
                              "No Account named 'Default' to send mail with..\n");

    std::string logged = failure.logged;
    if (size_t at = logged.find("PORT"); at != std::string::npos)
        logged.replace(at, 4, accountHost.substr(accountHost.rfind(':') + 1));
    std::string log = TempDir::Read(service->Log());
    EXPECT_NE(log.find("check " + std::string(failure.user) + "@" + accountHost + ": status 0x"), std::string::npos)
        << log;
    EXPECT_NE(log.find(logged + "\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PollFailureTest,
    ::testing::Values(FailureCase {"WrongPassword", "alice", "Wrong-Pass-1", false, "Wrong password for USER@HOST",
                                   "login refused: server said: -ERR [AUTH] Authentication failed."},
                      // Dovecot takes any USER and refuses at the password, so an
                      // unknown user reads as a wrong password there.
                      FailureCase {"UnknownUser", "nobody-here", "Wrong-Pass-1", false, "Wrong password for USER@HOST",
                                   "login refused: server said: -ERR [AUTH] Authentication failed."},
                      FailureCase {"ClosedPort", "alice", "alice-secret", true, "Host not found for USER@HOST",
                                   "connection refused by 127.0.0.1 port PORT: no server listens there; check the "
                                   "port in the account's host (995 for TLS, pop3://name for STLS on 110)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A POP3 server address that kills the mail service when a check starts
// talking to it, as if the service had crashed in the middle of the check.
// A connection is only made ahead when the account is installed; the kill
// waits for the first bytes (the TLS hello), which only the check sends.
class ServiceKiller {
public:
    explicit ServiceKiller(MailService* service) : fTrap([service] { service->Kill(); }) { }
    std::string Host() const { return fTrap.Host(); }

private:
    FirstWordTrap fTrap;
};

TEST_F(PollCycleTest, ServiceGoneDuringTheSecondOfFiveStopsTheCycle)
{
    ASSERT_TRUE(StartService());
    ServiceKiller killer(service.get());
    const char* users[] = {"alice", "bob", "carol", "dave", "erin"};
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(install->AddAccount("account" + std::to_string(i), users[i], host, kPasswords[i]));
    std::vector<std::string> order = install->DirectoryOrder();
    ASSERT_EQ(order.size(), 5u);
    // The second account polled is the one whose server is the trap.
    int second = order[1].back() - '0';
    ASSERT_TRUE(install->SetAttribute(install->AccountsPath() + "/" + order[1], "host", killer.Host()));
    int first = order[0].back() - '0';
    // Everyone has mail: only the first account's is fetched.
    for (int i = 0; i < 5; i++)
        dovecot->AddMessage(users[i], Message(i + 1));

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, Header() + "Polling " + users[first] + "@" + host + "....\n" + "Polling " + users[second] +
                              "@" + killer.Host() + "....\n" + "Mail Deamon apparently not running..\n" +
                              "No Account named 'Default' to send mail with..\n");
    EXPECT_EQ(result.err, "vexamund: no mail service answers at " + service->Socket() + kStartService);
    EXPECT_EQ(service->CountDelivered(), 1);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(dovecot->CountMessages(users[i]), i == first ? 0u : 1u) << users[i];
}

// A POP3 server address that, once a check starts talking to it, sends
// `signo` to the utility (*pid) and then holds the connection open.
class SignalTrap {
public:
    SignalTrap(std::atomic<int>* pid, int signo)
    {
        fThread = std::thread([this, pid, signo] {
            int client = accept(fListener.Socket(), nullptr, nullptr);
            if (client < 0)
                return;
            pollfd ready {client, POLLIN, 0};
            char byte;
            if (poll(&ready, 1, 10000) == 1 && recv(client, &byte, 1, MSG_PEEK) == 1 && pid->load() > 0)
                kill(pid->load(), signo);
            // Held until the service gives up on it (its I/O timeout) or we go.
            pollfd done {fListener.Socket(), POLLIN, 0};
            poll(&done, 1, 30000);
            close(client);
        });
    }
    ~SignalTrap()
    {
        fListener.Shutdown();
        fThread.join();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(fListener.Port()); }

private:
    LoopbackListener fListener;
    std::thread fThread;
};

// SIGTERM, SIGINT or SIGHUP in the middle of a check: the utility's last
// line says that the cycle was stopped, and the status tells the signal;
// its launch lock and report socket do not stay behind.
// The service goes on: each later run in the table still reaches it.
TEST_F(PollCycleTest, AStopSignalDuringACycleEndsWithALineSayingSo)
{
    ASSERT_TRUE(StartService());
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        std::atomic<int> pid {0};
        SignalTrap trap(&pid, signo);
        TempDir runDir("vx-e2e-stop-");
        TempDir runtime("vx-e2e-runtime-");
        Installation stopped(runDir.path(), VX_VEXAMUND_BIN);
        ASSERT_TRUE(stopped.AddAccount("Default", "alice", trap.Host(), "alice-secret"));
        ProgramResult result = ProgramRun({stopped.Executable()})
                                   .Env("XDG_RUNTIME_DIR", runtime.path())
                                   .Env("VEXAMUND_MAIL_SOCKET", service->Socket())
                                   .Env("VEXAMUND_HEADLESS", "1")
                                   .Unset("DISPLAY")
                                   .Unset("WAYLAND_DISPLAY")
                                   .Pid(&pid)
                                   .Wait(60);
        const std::string name = signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : "SIGHUP";
        EXPECT_FALSE(result.timedOut) << name;
        EXPECT_EQ(result.status, 128 + signo) << name << ": " << result.err;
        EXPECT_EQ(result.out, "Accounts Path is: " + stopped.AccountsPath() + "\nPolling alice@" + trap.Host() +
                                  "....\nPoll cycle stopped by " + name + ".\n")
            << name;
        std::error_code error;
        ASSERT_TRUE(std::filesystem::is_directory(runtime.File("vexamund"), error)) << name;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(runtime.File("vexamund"), error))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string> {}) << name;
    }
}

// The state letter of /proc/PID/stat ('T' stopped, 'Z' exited), or 0 when
// the process is gone.
char ProcessState(pid_t pid)
{
    std::string stat = TempDir::Read("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A stop request once the closing report is out finds the cycle complete:
// status 0 and no stop line. The utility is held with SIGSTOP as soon as
// its closing line shows, so that the request lands before it could leave
// (a run that had already left is tried again).
TEST_F(PollCycleTest, AStopSignalAfterTheClosingReportEndsWithStatusZero)
{
    ASSERT_TRUE(StartService());
    const std::string expected = Header() + "No Account named 'Default' to send mail with..\n";
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; attempt++) {
        TempDir runtime("vx-e2e-runtime-");
        const std::string output = dir.File("after-closing-" + std::to_string(attempt));
        // Standard output alone (the hint on standard error about the empty
        // Accounts directory is not what this test is about); exec keeps the pid.
        Subprocess utility({"sh", "-c", "exec \"$@\" 2>/dev/null", "sh", "/usr/bin/env", "-u", "DISPLAY", "-u",
                            "WAYLAND_DISPLAY", "VEXAMUND_HEADLESS=1", "XDG_RUNTIME_DIR=" + runtime.path(),
                            "VEXAMUND_MAIL_SOCKET=" + service->Socket(), install->Executable()},
                           output);
        ASSERT_GT(utility.pid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return TempDir::Read(output) == expected || ProcessState(utility.pid()) == 'Z'; },
                              std::chrono::seconds(60)))
            << TempDir::Read(output);
        ASSERT_EQ(kill(utility.pid(), SIGSTOP), 0);
        char state = 0;
        ASSERT_TRUE(WaitUntil([&] {
            state = ProcessState(utility.pid());
            return state == 'T' || state == 'Z' || state == 0;
        }));
        caught = state == 'T';
        if (caught) {
            ASSERT_EQ(kill(utility.pid(), SIGTERM), 0);
        }
        ASSERT_EQ(kill(utility.pid(), SIGCONT), 0);
        int status = utility.Wait();
        EXPECT_EQ(status, 0) << "attempt " << attempt << (caught ? ", stopped after the closing line" : "");
        EXPECT_EQ(TempDir::Read(output), expected);
        std::error_code error;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(runtime.File("vexamund"), error))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string> {});
    }
    EXPECT_TRUE(caught) << "the utility always left before it could be stopped";
}

TEST_F(PollCycleTest, NoServiceStopsAtTheFirstAccount)
{
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, "alice-secret"));
    ASSERT_TRUE(install->AddAccount("work", "bob", host, "bob-secret"));
    ProgramResult result = RunUtility();
    // The first install finds no service; nothing else is started, and the
    // sending account's own install reports the same.
    std::string first = install->DirectoryOrder()[0] == "Default" ? "alice" : "bob";
    std::string expected = Header() + "Mail Deamon apparently not running..\n";
    if (first == "alice")
        expected += "Mail Deamon apparently not running..\nFinished..\n";
    else
        expected += "No Account named 'Default' to send mail with..\n";
    EXPECT_EQ(result.out, expected);
    // Standard error says, once, where the service was looked for and how
    // to start it.
    EXPECT_EQ(result.err, "vexamund: no mail service answers at " + dir.File("none.sock") + kStartService);
}

// A first run finds no Accounts directory, or one without account files:
// standard output is as ever, and standard error says where the utility
// looked and how to make an account.
TEST_F(PollCycleTest, NoAccountsSaysWhereTheUtilityLookedAndHowToMakeOne)
{
    ASSERT_TRUE(StartService());
    const std::string next = "; make an account with: vexamund-account add NAME --user USER --host HOST\n";
    ProgramResult empty = RunUtility();
    EXPECT_EQ(empty.out, Header() + "No Account named 'Default' to send mail with..\n");
    EXPECT_EQ(empty.err, "vexamund: no account files in " + install->AccountsPath() + next);

    // Only files of another type: none is an account.
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, "alice-secret", "text/plain"));
    ProgramResult other = RunUtility();
    EXPECT_EQ(other.out, Header() + "No Account named 'Default' to send mail with..\n");
    EXPECT_EQ(other.err, "vexamund: no account files in " + install->AccountsPath() + next);

    std::filesystem::remove_all(install->AccountsPath());
    ProgramResult missing = RunUtility();
    EXPECT_EQ(missing.out, Header() + "No Account named 'Default' to send mail with..\n");
    EXPECT_EQ(missing.err, "vexamund: there is no Accounts directory at " + install->AccountsPath() + next);
}

// A socket the mail kit refuses as not ours has its own line on standard
// error (the kit's, at each call it refuses), and the utility adds none
// that would tell to start a service.
TEST_F(PollCycleTest, ASocketRefusedAsNotOursGetsNoHintToStartAService)
{
    ASSERT_TRUE(install->AddAccount("Default", "alice", host, "alice-secret"));
    const std::string open_dir = dir.File("open");
    ASSERT_TRUE(std::filesystem::create_directories(open_dir));
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0); // others may write, no sticky bit
    ProgramResult result = install->Run(open_dir + "/mail.sock");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, Header() + "Mail Deamon apparently not running..\nMail Deamon apparently not running..\n"
                                     "Finished..\n");
    ASSERT_FALSE(result.err.empty());
    const std::string kits = "vexamund: not using the mail service at " + open_dir + "/mail.sock: ";
    for (size_t at = 0; at < result.err.size(); at = result.err.find('\n', at) + 1)
        EXPECT_EQ(result.err.compare(at, kits.size(), kits), 0) << result.err;
}

} // namespace

// A POP3 server address that accepts and then says nothing, holding the
// utility inside its check until Release(); from then on it closes every
// connection at once.
class SilentServer {
public:
    SilentServer()
    {
        fThread = std::thread([this] {
            std::vector<int> clients; // not heard from yet
            std::vector<int> spoken;  // left unread, so no longer polled
            // Bounded: a broken test never holds the peer for long.
            for (int round = 0; round < 1200 && !fStopped; round++) {
                if (fReleased) {
                    for (int client : clients)
                        close(client);
                    for (int client : spoken)
                        close(client);
                    clients.clear();
                    spoken.clear();
                }
                std::vector<pollfd> fds {{fListener.Socket(), POLLIN, 0}};
                for (int client : clients)
                    fds.push_back({client, POLLIN, 0});
                if (poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
                if (fds[0].revents & POLLIN) {
                    int client = accept(fListener.Socket(), nullptr, nullptr);
                    if (client >= 0)
                        clients.push_back(client);
                }
                for (size_t i = fds.size() - 1; i >= 1; i--)
                    if (fds[i].revents & POLLIN) {
                        fSpoke = true; // the check's first bytes: it is waiting for us now
                        spoken.push_back(clients[i - 1]);
                        clients.erase(clients.begin() + static_cast<long>(i - 1));
                    }
            }
            for (int client : clients)
                close(client);
            for (int client : spoken)
                close(client);
        });
    }
    ~SilentServer()
    {
        fStopped = true;
        fThread.join();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(fListener.Port()); }
    bool WaitForCheck() const
    {
        return WaitUntil([this] { return fSpoke.load(); });
    }
    void Release() { fReleased = true; }

private:
    LoopbackListener fListener;
    std::atomic<bool> fSpoke {false};
    std::atomic<bool> fReleased {false};
    std::atomic<bool> fStopped {false};
    std::thread fThread;
};

// The launch lock files in a runtime directory.
int CountLaunchLocks(const std::string& runtime)
{
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime + "/vexamund", error))
        if (entry.path().filename().string().rfind("launch-", 0) == 0)
            count++;
    return count;
}

TEST_F(PollCycleTest, SecondLaunchDuringACycleSaysSoAndLeaves)
{
    ASSERT_TRUE(StartService());
    SilentServer server;
    ASSERT_TRUE(install->AddAccount("work", "bob", server.Host(), "bob-secret"));
    TempDir runtime("vx-e2e-runtime-");

    ProgramResult first;
    std::thread firstRun(
        [&] { first = install->Command(service->Socket()).Env("XDG_RUNTIME_DIR", runtime.path()).Wait(120); });
    bool checking = server.WaitForCheck();
    EXPECT_TRUE(checking) << "the first copy never started its check";

    ProgramResult second = install->Command(service->Socket()).Env("XDG_RUNTIME_DIR", runtime.path()).Wait(60);
    // The pid it names is the first copy's, still in its check.
    std::string named = second.err.substr(0, second.err.find(')'));
    named = named.substr(named.find_last_not_of("0123456789") + 1);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + named + "/exe", error).string(),
              std::filesystem::canonical(install->Executable()).string())
        << second.err;
    server.Release();
    firstRun.join();

    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "");
    const std::string prefix = "vexamund: already running (pid ";
    const std::string suffix = "); not starting a second poll cycle\n";
    ASSERT_GT(second.err.size(), prefix.size() + suffix.size()) << second.err;
    EXPECT_EQ(second.err.substr(0, prefix.size()), prefix) << second.err;
    EXPECT_EQ(second.err.substr(second.err.size() - suffix.size()), suffix) << second.err;
    std::string pid = second.err.substr(prefix.size(), second.err.size() - prefix.size() - suffix.size());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;

    // The first copy ran its whole cycle, and its lock went with it.
    EXPECT_FALSE(first.timedOut);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.substr(0, Header().size()), Header());
    EXPECT_NE(first.out.find("Polling bob@" + server.Host() + "....\n"), std::string::npos) << first.out;
    EXPECT_EQ(first.err.find("already running"), std::string::npos) << first.err;
    EXPECT_EQ(CountLaunchLocks(runtime.path()), 0);

    // Once it has ended, the next launch runs its cycle (with no account to
    // check, so that it ends at once).
    std::filesystem::remove(install->AccountsPath() + "/work");
    ProgramResult third = install->Command(service->Socket()).Env("XDG_RUNTIME_DIR", runtime.path()).Wait(60);
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.err.find("already running"), std::string::npos) << third.err;
    EXPECT_EQ(third.out, Header() + "No Account named 'Default' to send mail with..\n");
    EXPECT_EQ(CountLaunchLocks(runtime.path()), 0);
}
