// Fault runs for sending: a real SMTP server (aiosmtpd) behind a
// FaultProxy, the real vexamund-maild sending its outbox through it. Each
// run queues fresh messages, breaks one send, then sends again (no fault)
// until the outbox is empty and counts what the server kept: every message
// exactly once, byte for byte, and every one of them moved to sent/.
//
// Longer runs for the figures: VX_FAULT_RUNS=500 (see docs/robustness.md).
#include <tests/faults/FaultMaild.h>
#include <tests/faults/FaultPlan.h>
#include <tests/faults/MessageTally.h>
#include <tests/support/FaultProxy.h>

#include <kit/mail/MailKit.h>
#include <mailservice/outbox/Envelope.h>
#include <mailservice/outbox/Outbox.h>
#include <tests/support/Crlf.h>
#include <tests/support/PopAccount.h>
#include <tests/support/SmtpServer.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using Fault = FaultProxy::Fault;
using Action = FaultProxy::Action;
using Direction = FaultProxy::Direction;

// The SMTP phase of byte `at` of the client's stream.
std::string SmtpPhase(const FaultProxy::Transcript& t, size_t at)
{
    std::string phase = "greeting";
    bool in_data = false;
    for (const FaultProxy::ClientLine& line : t.lines) {
        if (line.to_server_offset > at)
            break;
        if (in_data) {
            phase = line.text == "." ? "end of DATA" : "mid-DATA";
            if (line.text == ".")
                in_data = false;
            continue;
        }
        std::string verb = line.text.substr(0, line.text.find_first_of(" :"));
        for (char& c : verb)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        phase = verb;
        if (verb == "DATA")
            in_data = true;
    }
    return phase;
}

class SendFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        SmtpServer::Options smtp;
        smtp.mode = "plain";
        smtp.refuseDataFile = RefuseFile();
        server_ = std::make_unique<SmtpServer>(server_dir_.path(), smtp);
        port_ = server_->port();
        proxy_ = std::make_unique<FaultProxy>("127.0.0.1", port_);
        FaultMaild::Options options;
        options.smtp = "smtp://127.0.0.1:" + std::to_string(proxy_->port());
        options.io_timeout_s = 2;
        maild_ = std::make_unique<FaultMaild>(dir_.path(), options);
        ASSERT_TRUE(maild_->Start()) << maild_->error();
        ASSERT_NO_FATAL_FAILURE(InstallSender());
    }

    std::string RefuseFile() const { return server_dir_.File("refuse"); }

    static void InstallSender()
    {
        mail_pop_account a = PopAccount("alice", "alice-secret", "pop3://127.0.0.1:1");
        std::strcpy(a.real_name, "Alice");
        std::strcpy(a.reply_to, "alice@vx.test");
        a.interval = 900;
        ASSERT_EQ(set_pop_account(&a, 0, true), 0);
    }

    // Queues `text` for bob@vx.test, as vexamund-enqueue would.
    void Queue(const std::string& text)
    {
        Envelope envelope;
        envelope.AddRecipient("bob@vx.test");
        std::string source = dir_.Write("queued.eml", text);
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Outbox outbox(maild_->OutboxView());
        ASSERT_EQ(outbox.Prepare(), 0);
        bool input_error = false;
        Outbox::AddResult added = outbox.Add(envelope.Serialize(), fd, input_error);
        ::close(fd);
        ASSERT_EQ(added.error, 0);
    }

    // 1 to 3 new queued messages; sets `length` (when given) to the
    // estimated length of the client's side of a session sending them.
    void QueueMessages(std::mt19937_64& rng, MessageTally& tally, int run, size_t* length_out = nullptr)
    {
        const int n = std::uniform_int_distribution<int>(1, 3)(rng);
        size_t length = base_to_server_;
        for (int i = 0; i < n; ++i) {
            std::string text = tally.Make(rng, MessageTally::Tag('s', run, i, 'r', rng() % 100000),
                                          std::uniform_int_distribution<size_t>(200, 40000)(rng), false);
            ASSERT_NO_FATAL_FAILURE(Queue(text));
            length += ToCrlf(text).size() + per_message_;
        }
        if (length_out != nullptr)
            *length_out = length;
    }

    // The client's bytes for an empty-ish session, and per message.
    void Calibrate()
    {
        MessageTally tally;
        std::mt19937_64 rng(1);
        std::string one = tally.Make(rng, "calibrate1", 500, false), two = tally.Make(rng, "calibrate2", 500, false);
        ASSERT_NO_FATAL_FAILURE(Queue(one));
        proxy_->Arm(Fault {});
        ASSERT_EQ(send_queued_mail(), 0) << maild_->error() << "\nserver said:\n"
                                         << proxy_->transcript().to_client << "\nclient said:\n"
                                         << proxy_->transcript().to_server;
        size_t first = proxy_->transcript().to_server.size();
        size_t first_replies = proxy_->transcript().to_client.size();
        ASSERT_NO_FATAL_FAILURE(Queue(one));
        ASSERT_NO_FATAL_FAILURE(Queue(two));
        proxy_->Arm(Fault {});
        ASSERT_EQ(send_queued_mail(), 0) << maild_->error();
        size_t both = proxy_->transcript().to_server.size();
        size_t both_replies = proxy_->transcript().to_client.size();
        replies_per_message_ = both_replies > first_replies ? both_replies - first_replies : 0;
        base_replies_ = first_replies > replies_per_message_ ? first_replies - replies_per_message_ : 0;
        const size_t crlf = ToCrlf(one).size();
        per_message_ = both - first > crlf ? both - first - crlf : 0;
        base_to_server_ = first > crlf + per_message_ ? first - crlf - per_message_ : 0;
        TakeKept();
        MessageTally::ReadFiles(maild_->Sent() + "/new", true);
    }

    // Sends without faults until the outbox is empty and a send succeeds.
    bool Recover(std::string* statuses)
    {
        proxy_->Arm(Fault {});
        for (int attempt = 0; attempt < 6; ++attempt) {
            int32_t status = send_queued_mail();
            *statuses += ' ';
            *statuses += std::to_string(status);
            if (status == B_MAIL_NO_DAEMON) {
                if (!maild_->Start())
                    return false;
                // As the next poll cycle does: a crash can come before the
                // service has saved the account.
                InstallSender();
                if (HasFatalFailure())
                    return false;
            }
            std::vector<std::string> queued;
            Outbox(maild_->Outbox()).List(queued);
            if (status == 0 && queued.empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // What the server kept (the data of each message), taken away.
    std::vector<std::string> TakeKept()
    {
        std::vector<std::string> data;
        for (const std::string& file : MessageTally::ReadFiles(server_->MailDir(), true)) {
            size_t at = file.find("\n\n");
            data.push_back(at == std::string::npos ? file : file.substr(at + 2));
        }
        return data;
    }

    // `plan.runs()` runs of one fault: queue, break one send, recover, count.
    void RunFault(FaultPlan& plan, Action action, const std::function<void()>& call)
    {
        for (int run = 0; run < plan.runs(); ++run) {
            std::mt19937_64 rng = plan.Generator(run);
            MessageTally tally;
            size_t length = 0;
            ASSERT_NO_FATAL_FAILURE(QueueMessages(rng, tally, run, &length));
            const size_t replies = base_replies_ + tally.size() * replies_per_message_;
            Fault fault;
            fault.action = action;
            fault.direction = rng() % 4 == 0 ? Direction::kToClient : Direction::kToServer;
            // Anywhere; or among the commands before the first DATA; or at
            // the end (the last ".", its reply, QUIT).
            const size_t total = fault.direction == Direction::kToServer ? length : replies;
            const size_t head = fault.direction == Direction::kToServer ? base_to_server_ : base_replies_;
            const size_t tail = std::min<size_t>(total, fault.direction == Direction::kToServer ? 16 : 40);
            switch (rng() % 4) {
            case 0:
            case 1: fault.at = std::uniform_int_distribution<size_t>(0, total - 1)(rng); break;
            case 2: fault.at = std::uniform_int_distribution<size_t>(0, head - 1)(rng); break;
            default: fault.at = std::uniform_int_distribution<size_t>(total - tail, total - 1)(rng); break;
            }
            proxy_->Arm(fault, call);
            const int32_t faulted = send_queued_mail();
            FaultProxy::Transcript t = proxy_->transcript();
            std::string phase = "past the end";
            if (proxy_->fired() && fault.direction == Direction::kToServer) {
                phase = SmtpPhase(t, fault.at);
            } else if (proxy_->fired()) {
                std::string line = FaultProxy::LineAt(t, Direction::kToClient, fault.at);
                phase =
                    "reply to " + (line.empty() ? std::string("connect") : line.substr(0, line.find_first_of(" :")));
            }
            CheckRun(plan, run, tally, phase, faulted, proxy_->fired() && InAcceptanceWindow(t, fault));
        }
    }

    // True when `fault` hit after the server had a whole message (its
    // final ".") and before the server's reply to it reached the sender
    // (or, when the service is killed, before the sender could act on it).
    static bool InAcceptanceWindow(const FaultProxy::Transcript& t, const Fault& fault)
    {
        const FaultProxy::ClientLine* last = nullptr;
        bool in_data = false, dot = false;
        for (const FaultProxy::ClientLine& line : t.lines) {
            size_t offset = fault.direction == Direction::kToServer ? line.to_server_offset : line.to_client_offset;
            if (offset > fault.at)
                break;
            dot = in_data && line.text == ".";
            if (line.text == "DATA" && !in_data)
                in_data = true;
            else if (dot)
                in_data = false;
            last = &line;
        }
        if (last == nullptr || !dot)
            return false;
        if (fault.direction == Direction::kToServer)
            return fault.at >= last->to_server_offset + 3;
        size_t reply_end = t.to_client.find("\r\n", last->to_client_offset);
        return fault.action == Action::kCall || reply_end == std::string::npos || fault.at < reply_end + 2;
    }

    void CheckRun(FaultPlan& plan, int run, const MessageTally& tally, const std::string& phase, int32_t faulted,
                  bool acceptance_unheard = false)
    {
        std::string statuses;
        const bool recovered = Recover(&statuses);
        std::vector<std::string> kept = TakeKept();
        const size_t sent = MessageTally::ReadFiles(maild_->Sent() + "/new", true).size();
        const size_t parked = MessageTally::ReadFiles(maild_->Outbox() + "/cur", true).size();
        MessageTally::Counts counts = tally.Count(kept);
        if (acceptance_unheard && counts.duplicated == 1) { // the one message in flight
            plan.RecordResent(1);
            counts.duplicated = 0;
        }
        plan.Record(counts, phase);
        EXPECT_TRUE(recovered) << plan.Where(run) << ": outbox not emptied; faulted send " << faulted << ", then"
                               << statuses << "\n"
                               << maild_->error();
        EXPECT_EQ(sent + parked, tally.size()) << plan.Where(run) << ": messages missing from sent/";
        if (!counts.clean())
            ADD_FAILURE() << plan.Where(run) << " (" << phase << "):" << tally.Explain(kept);
    }

    TempDir dir_ {"vx-fault-send-"};
    TempDir server_dir_ {"vx-fault-smtp-"};
    std::unique_ptr<SmtpServer> server_;
    uint16_t port_ = 0;
    std::unique_ptr<FaultProxy> proxy_;
    std::unique_ptr<FaultMaild> maild_;
    size_t base_to_server_ = 0, per_message_ = 0, base_replies_ = 0, replies_per_message_ = 0;
};

TEST_F(SendFaults, ServerGoneMidSession)
{
    ASSERT_NO_FATAL_FAILURE(Calibrate());
    FaultPlan plan("smtp-server-gone", 30);
    ASSERT_NO_FATAL_FAILURE(RunFault(plan, Action::kClose, {}));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

// The server stops answering (the proxy holds both sockets open): the
// service's I/O timeout (2 s here) must end the send, and the message must
// stay queued.
TEST_F(SendFaults, ServerStalledMidSession)
{
    ASSERT_NO_FATAL_FAILURE(Calibrate());
    FaultPlan plan("smtp-stall", 15);
    ASSERT_NO_FATAL_FAILURE(RunFault(plan, Action::kStall, {}));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

TEST_F(SendFaults, ServerRefusesAfterData)
{
    ASSERT_NO_FATAL_FAILURE(Calibrate());
    FaultPlan plan("smtp-refused-after-data", 30);
    for (int run = 0; run < plan.runs(); ++run) {
        std::mt19937_64 rng = plan.Generator(run);
        MessageTally tally;
        ASSERT_NO_FATAL_FAILURE(QueueMessages(rng, tally, run));
        const int refusals = std::uniform_int_distribution<int>(1, static_cast<int>(tally.size()))(rng);
        const char* code = rng() % 2 == 0 ? "554" : "451";
        std::ofstream(RefuseFile()) << refusals << " " << code;
        proxy_->Arm(Fault {});
        const int32_t faulted = send_queued_mail();
        std::vector<std::string> queued;
        Outbox(maild_->Outbox()).List(queued);
        EXPECT_NE(faulted, 0) << plan.Where(run) << ": a refused message reported as sent";
        if (code[0] == '4') {
            EXPECT_EQ(queued.size(), static_cast<size_t>(refusals))
                << plan.Where(run) << ": the refused messages are not all kept";
        } else {
            // Refused for good: in failed/, with the reply; queued again
            // here (without that line) as a user would after mending it.
            EXPECT_TRUE(queued.empty()) << plan.Where(run) << ": a message refused for good stayed queued";
            std::vector<std::string> failed = MessageTally::ReadFiles(maild_->dir() + "/failed/new", true);
            EXPECT_EQ(failed.size(), static_cast<size_t>(refusals)) << plan.Where(run);
            const std::string line = "X-Vexamund-Refused: 554 5.0.0 refused after DATA (test server)\n";
            for (std::string& text : failed) {
                size_t at = text.find(line);
                EXPECT_NE(at, std::string::npos) << plan.Where(run) << ": " << text.substr(0, 300);
                if (at != std::string::npos)
                    text.erase(at, line.size());
                bool input_error = false;
                EXPECT_EQ(Outbox(maild_->Outbox()).Add(text, -1, input_error).error, 0);
            }
        }
        CheckRun(plan, run, tally,
                 std::string(code) + " to " + std::to_string(refusals) + " of " + std::to_string(tally.size()),
                 faulted);
    }
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

TEST_F(SendFaults, ServiceKilledMidSend)
{
    ASSERT_NO_FATAL_FAILURE(Calibrate());
    FaultPlan plan("maild-sigkill-send", 30);
    ASSERT_NO_FATAL_FAILURE(RunFault(plan, Action::kCall, maild_->SignalCall(SIGKILL)));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

// An outbox on a file system that turns read-only: first in the middle of
// a send (after the check that the outbox can be changed, before the first
// message's 250), then for whole runs. The server must get each message at
// most once over three runs, and exactly once after the outbox can be
// changed again; the message sent while it could not leave the outbox is
// not sent again.
TEST_F(SendFaults, ReadOnlyOutboxNeverSendsAMessageTwice)
{
    std::string why;
    if (!FaultMaild::CanUsePrivateFs(&why))
        GTEST_SKIP() << why;
    maild_->Kill();
    FaultMaild::Options options;
    options.smtp = "smtp://127.0.0.1:" + std::to_string(proxy_->port());
    options.io_timeout_s = 2;
    options.private_outbox_fs = true;
    maild_ = std::make_unique<FaultMaild>(dir_.path(), options);
    ASSERT_TRUE(maild_->Start()) << maild_->error();
    ASSERT_NO_FATAL_FAILURE(InstallSender()); // the killed service may not have saved it

    MessageTally tally;
    std::mt19937_64 rng(17);
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(Queue(tally.Make(rng, "ro" + std::to_string(i), 2000, false)));
    std::vector<std::string> queued;
    ASSERT_EQ(Outbox(maild_->OutboxView()).List(queued), 0);
    ASSERT_EQ(queued.size(), 3u);

    std::vector<std::string> received;
    auto take = [&] {
        for (std::string& data : TakeKept())
            received.push_back(std::move(data));
    };
    auto copies = [&] {
        std::map<std::string, int> n;
        for (const std::string& data : received)
            ++n[MessageTally::IdOf(data)];
        int most = 0;
        for (const auto& [id, count] : n)
            most = std::max(most, count);
        return most;
    };

    // Run 1: read-only from the first byte the service sends.
    FaultMaild* m = maild_.get();
    std::atomic<int> remounted {-1}; // written on the proxy's thread
    proxy_->Arm(Fault {Action::kCallThenRelay, Direction::kToServer, 1},
                [m, &remounted] { remounted = m->SetOutboxReadOnly(true); });
    const int32_t first = send_queued_mail();
    ASSERT_EQ(remounted, 0) << "cannot remount the outbox read-only";
    take();
    std::printf("read-only outbox, run 1 (turns read-only mid-send): status %d, server got %zu\n", first,
                received.size());
    EXPECT_EQ(first, EROFS) << maild_->error();
    EXPECT_EQ(received.size(), 1u) << "the queue goes on after a sent message that cannot leave the outbox";
    EXPECT_NE(TempDir::Read(maild_->StateView() + "/outbox-sent").find(queued[0] + "\n"), std::string::npos);

    // Runs 2 and 3: read-only throughout.
    for (int run = 2; run <= 3; ++run) {
        proxy_->Arm(Fault {});
        const int32_t status = send_queued_mail();
        take();
        std::printf("read-only outbox, run %d: status %d, server got %zu in all, at most %d of one message\n", run,
                    status, received.size(), copies());
        EXPECT_EQ(status, EROFS) << maild_->error();
        EXPECT_EQ(received.size(), 1u) << "run " << run;
    }
    EXPECT_NE(TempDir::Read(maild_->Log()).find("cannot be changed (Read-only file system)"), std::string::npos)
        << maild_->error();

    // Writable again: the rest go once, the one sent earlier moves on unsent.
    ASSERT_EQ(maild_->SetOutboxReadOnly(false), 0);
    proxy_->Arm(Fault {});
    const int32_t last = send_queued_mail();
    take();
    std::printf("outbox writable again: status %d, server got %zu in all, at most %d of one message\n", last,
                received.size(), copies());
    EXPECT_EQ(last, 0) << maild_->error();
    EXPECT_EQ(copies(), 1);
    MessageTally::Counts counts = tally.Count(received);
    EXPECT_TRUE(counts.clean()) << tally.Explain(received);
    std::vector<std::string> left;
    Outbox(maild_->OutboxView()).List(left);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(MessageTally::ReadFiles(maild_->Sent() + "/new", false).size(), 3u);
    EXPECT_EQ(TempDir::Read(maild_->StateView() + "/outbox-sent"), "");
}

} // namespace
