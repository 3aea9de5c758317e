// The whole utility against the real service, a private Dovecot and a real
// SMTP server, all on 127.0.0.1. Each test compares whole standard output
// transcripts.

#include "Installation.h"
#include "MailService.h"

#include <DovecotServer.h>
#include <FreePort.h>
#include <LoopbackListener.h>
#include <SmtpServer.h>
#include <TempDir.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char* const kPasswords[] = {"alice-secret", "bob-secret", "carol-secret", "dave-secret", "erin-secret",
                                  "Wrong-Pass-1"};

std::string Message(int n)
{
    return "From: sender@example.test\r\nTo: someone@example.test\r\nSubject: message " + std::to_string(n) +
           "\r\nMessage-ID: <m" + std::to_string(n) + "@example.test>\r\n\r\nBody of message " +
           std::to_string(n) + "\r\n.line starting with a dot\r\n";
}

class PollCycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DovecotServer::Options options;
        options.users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}, {"carol", "carol-secret"},
                         {"dave", "dave-secret"}, {"erin", "erin-secret"}};
        dovecot = std::make_unique<DovecotServer>(options);
        ASSERT_TRUE(dovecot->ok()) << dovecot->error();
        host = "127.0.0.1:" + std::to_string(dovecot->pop3s_port());
        install = std::make_unique<Installation>(dir.path(), VX_VEXAMUND_BIN);
    }

    void StartService(const std::string& smtp = "")
    {
        MailService::Options options;
        options.caFile = dovecot->ca_file();
        options.smtp = smtp;
        service = std::make_unique<MailService>(dir.File("service"), options);
        service->Start();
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

    TempDir dir{"vx-e2e-"};
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<Installation> install;
    std::unique_ptr<MailService> service;
    std::string host;
};

TEST_F(PollCycleTest, EmptyAccountsDirectoryReportsNoSendingAccount)
{
    StartService();
    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, Header() + "No Account named 'Default' to send mail with..\n");
}

TEST_F(PollCycleTest, PollsEveryAccountThenSendsWithDefault)
{
    TempDir smtpDir{"vx-e2e-smtp-"};
    TestCa::Pair cert = dovecot->ca().Issue("smtp", "localhost");
    SmtpServer::Options smtpOptions;
    smtpOptions.cert = cert.cert;
    smtpOptions.key = cert.key;
    smtpOptions.user = "alice";
    smtpOptions.password = "alice-secret";
    SmtpServer smtp(smtpDir.path(), smtpOptions);
    StartService(smtp.Url());

    dovecot->AddMessage("alice", Message(1));
    dovecot->AddMessage("alice", Message(2));
    dovecot->AddMessage("bob", Message(3));
    install->AddAccount("Default", "alice", host, "alice-secret");
    install->AddAccount("work", "bob", host, "bob-secret");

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
    EXPECT_EQ(sent[0].rcpts, (std::vector<std::string>{"friend@example.test", "hidden@example.test"}));
    EXPECT_EQ(sent[0].data.find("hidden@"), std::string::npos) << "Bcc went out in the headers";
}

TEST_F(PollCycleTest, DefaultOfAnotherTypeIsNeitherPolledNorUsedForSending)
{
    StartService();
    install->AddAccount("Default", "alice", host, "alice-secret", "text/plain");
    install->AddAccount("work", "bob", host, "bob-secret");
    dovecot->AddMessage("alice", Message(1));

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, Header() + "Polling bob@" + host + "....\n" +
                              "No Account named 'Default' to send mail with..\n");
    EXPECT_EQ(dovecot->CountMessages("alice"), 1u);
}

TEST_F(PollCycleTest, LinksArePolledAndTheTargetsNameMarksTheSender)
{
    TempDir smtpDir{"vx-e2e-smtp-"};
    SmtpServer::Options smtpOptions;
    TestCa::Pair cert = dovecot->ca().Issue("smtp", "localhost");
    smtpOptions.cert = cert.cert;
    smtpOptions.key = cert.key;
    SmtpServer smtp(smtpDir.path(), smtpOptions);
    StartService(smtp.Url());

    std::filesystem::create_directories(dir.File("elsewhere"));
    install->AddAccount("", "carol", host, "carol-secret", "application/x-vnd.qel.vexamund.account",
                        dir.File("elsewhere/Default"));
    install->AddAccount("", "dave", host, "dave-secret", "application/x-vnd.qel.vexamund.account",
                        dir.File("elsewhere/other"));
    install->AddLink("personal", dir.File("elsewhere/Default"));
    install->AddLink("Default", dir.File("elsewhere/other"));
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

struct FailureCase {
    const char* name;
    const char* user;
    const char* password;
    bool closedPort;
    const char* report;   // with USER and HOST filled in
};

void PrintTo(const FailureCase& failure, std::ostream* out)
{
    *out << failure.name;
}

class PollFailureTest : public PollCycleTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PollFailureTest, ReportsTheServicesCodeAsItsLine)
{
    const FailureCase& failure = GetParam();
    StartService();
    std::string accountHost = host;
    if (failure.closedPort)
        accountHost = "127.0.0.1:" + std::to_string(FreePort::Get());
    install->AddAccount("account", failure.user, accountHost, failure.password);

    std::string report = failure.report;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"USER", failure.user}, {"HOST", accountHost}})
        report.replace(report.find(from), from.size(), to);

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, Header() + "Polling " + failure.user + "@" + accountHost + "....\n" + report + ".\n" +
                              "No Account named 'Default' to send mail with..\n");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PollFailureTest,
    ::testing::Values(FailureCase{"WrongPassword", "alice", "Wrong-Pass-1", false, "Wrong password for USER@HOST"},
                      // Dovecot takes any USER and refuses at the password, so an
                      // unknown user reads as a wrong password there.
                      FailureCase{"UnknownUser", "nobody-here", "Wrong-Pass-1", false, "Wrong password for USER@HOST"},
                      FailureCase{"ClosedPort", "alice", "alice-secret", true, "Host not found for USER@HOST"}),
    [](const auto& info) { return std::string(info.param.name); });

// A POP3 server address that kills the mail service when a check starts
// talking to it, as if the service had crashed in the middle of the check.
// A connection is only made ahead when the account is installed; the kill
// waits for the first bytes (the TLS hello), which only the check sends.
class ServiceKiller {
public:
    explicit ServiceKiller(MailService* service) : fService(service)
    {
        fThread = std::thread([this] {
            for (;;) {
                int client = accept(fListener.Socket(), nullptr, nullptr);
                if (client < 0)
                    return;
                pollfd ready{client, POLLIN, 0};
                char byte;
                bool spoke = poll(&ready, 1, 10000) == 1 && recv(client, &byte, 1, MSG_PEEK) == 1;
                if (spoke)
                    fService->Kill();
                close(client);
                if (spoke)
                    return;
            }
        });
    }
    ~ServiceKiller()
    {
        fListener.Shutdown();
        fThread.join();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(fListener.Port()); }

private:
    MailService* fService;
    LoopbackListener fListener;
    std::thread fThread;
};

TEST_F(PollCycleTest, ServiceGoneDuringTheSecondOfFiveStopsTheCycle)
{
    StartService();
    ServiceKiller killer(service.get());
    const char* users[] = {"alice", "bob", "carol", "dave", "erin"};
    for (int i = 0; i < 5; i++)
        install->AddAccount("account" + std::to_string(i), users[i], host, kPasswords[i]);
    std::vector<std::string> order = install->DirectoryOrder();
    ASSERT_EQ(order.size(), 5u);
    // The second account polled is the one whose server is the trap.
    int second = order[1].back() - '0';
    install->SetAttribute(install->AccountsPath() + "/" + order[1], "host", killer.Host());
    int first = order[0].back() - '0';
    dovecot->AddMessage(users[first], Message(1));

    ProgramResult result = RunUtility();
    EXPECT_EQ(result.out, Header() + "Polling " + users[first] + "@" + host + "....\n" + "Polling " +
                              users[second] + "@" + killer.Host() + "....\n" +
                              "Mail Deamon apparently not running..\n" +
                              "No Account named 'Default' to send mail with..\n");
    EXPECT_EQ(service->CountDelivered(), 1);
    for (int i = 0; i < 5; i++) {
        if (i != first) {
            EXPECT_EQ(dovecot->CountMessages(users[i]), 0u);
        }
    }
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
            pollfd ready{client, POLLIN, 0};
            char byte;
            if (poll(&ready, 1, 10000) == 1 && recv(client, &byte, 1, MSG_PEEK) == 1 && pid->load() > 0)
                kill(pid->load(), signo);
            // Held until the service gives up on it (its I/O timeout) or we go.
            pollfd done{fListener.Socket(), POLLIN, 0};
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
// line says that the cycle was stopped, and the status tells the signal.
// The service goes on: each later run in the table still reaches it.
TEST_F(PollCycleTest, AStopSignalDuringACycleEndsWithALineSayingSo)
{
    StartService();
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        std::atomic<int> pid{0};
        SignalTrap trap(&pid, signo);
        TempDir runDir("vx-e2e-stop-");
        Installation stopped(runDir.path(), VX_VEXAMUND_BIN);
        stopped.AddAccount("Default", "alice", trap.Host(), "alice-secret");
        ProgramResult result = ProgramRun({stopped.Executable()})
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
    }
}

TEST_F(PollCycleTest, NoServiceStopsAtTheFirstAccount)
{
    install->AddAccount("Default", "alice", host, "alice-secret");
    install->AddAccount("work", "bob", host, "bob-secret");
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
}

}  // namespace
