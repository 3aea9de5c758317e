// Fault runs for IMAP fetching, as Pop3FaultTest's for POP3: the real
// Dovecot's imap behind a FaultProxy, a real vexamund-maild in front, and
// the mail calls of this process. Each run puts fresh messages in INBOX,
// breaks one check (the service SIGKILLed, or the connection closed, at a
// random byte; or the Maildir's file system full), then checks again
// without faults until the check settles, and counts what arrived: every
// message exactly once, byte for byte. Each fault runs with and without
// keep_on_server; kept mail stays on the server from run to run, so each
// later check must also not deliver any earlier run's mail again, and a
// last clean check at the end must deliver nothing.
//
// Longer runs for the figures: VX_FAULT_RUNS=500 (see docs/robustness.md).
#include <tests/faults/FaultMaild.h>
#include <tests/faults/FaultPlan.h>
#include <tests/faults/MessageTally.h>
#include <tests/faults/SettleChecks.h>
#include <tests/support/FaultProxy.h>

#include <kit/mail/MailKit.h>
#include <tests/support/Crlf.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <set>

namespace {

using Fault = FaultProxy::Fault;
using Action = FaultProxy::Action;
using Direction = FaultProxy::Direction;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "alice-secret";

// How a run reaches the server: plain IMAP (its commands readable in the
// transcript, so the phase a fault hit has a name), STARTTLS, implicit TLS.
enum class Mode { kPlain, kStartTls, kImplicitTls };
constexpr Mode kModes[] = {Mode::kPlain, Mode::kStartTls, Mode::kImplicitTls};
const char* ModeName(Mode mode)
{
    return mode == Mode::kPlain ? "plain" : mode == Mode::kStartTls ? "STARTTLS" : "imaps";
}

// The phase of an IMAP session a client line ("tag COMMAND ...") belongs to.
std::string PhaseOfLine(const std::string& line)
{
    if (line.empty())
        return "greeting";
    const size_t space = line.find(' ');
    if (space == std::string::npos)
        return "SASL response";
    std::string command = line.substr(space + 1);
    for (char& c : command)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* known : {"CAPABILITY", "STARTTLS", "AUTHENTICATE", "LOGIN", "SELECT", "EXAMINE", "UID STORE",
                              "UID EXPUNGE", "EXPUNGE", "LOGOUT"})
        if (command.rfind(known, 0) == 0)
            return known;
    if (command.rfind("UID FETCH 1:*", 0) == 0)
        return "listing";
    if (command.rfind("UID FETCH", 0) == 0)
        return "mid-FETCH";
    return "SASL response";
}

struct Case {
    bool keep_on_server;
};
void PrintTo(const Case& c, std::ostream* out)
{
    *out << (c.keep_on_server ? "KeepOnServer" : "Delete");
}

class ImapFaults : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        DovecotServer::Options options;
        options.imap = true;
        dovecot_ = std::make_unique<DovecotServer>(options);
        ASSERT_TRUE(dovecot_->ok()) << dovecot_->error();
        proxies_[0] = std::make_unique<FaultProxy>(DovecotServer::plain_address(), dovecot_->imap_plain_port());
        proxies_[1] = std::make_unique<FaultProxy>("127.0.0.1", dovecot_->imap_port());
        proxies_[2] = std::make_unique<FaultProxy>("127.0.0.1", dovecot_->imaps_port());
    }

    bool keep() const { return GetParam().keep_on_server; }
    std::string Name(const char* fault) const
    {
        return std::string("imap-") + fault + (keep() ? "-keep-on-server" : "");
    }

    std::unique_ptr<FaultMaild> StartMaild(FaultMaild::Options options)
    {
        options.ca_file = dovecot_->ca_file();
        options.keep_on_server = keep();
        auto maild = std::make_unique<FaultMaild>(dir_.path(), options);
        EXPECT_TRUE(maild->Start()) << maild->error();
        return maild;
    }

    FaultProxy& Proxy(Mode mode) { return *proxies_[static_cast<int>(mode)]; }

    // Makes the session of the next check go through the proxy of `mode`.
    void Install(Mode mode)
    {
        mail_pop_account a = PopAccount(kUser, kPassword,
                                        std::string(mode == Mode::kImplicitTls ? "imaps" : "imap") +
                                            "://localhost:" + std::to_string(Proxy(mode).port()));
        a.interval = 900;
        ASSERT_EQ(set_pop_account(&a, 0, true), 0);
    }

    // Bytes an empty session moves each way, per mode: the base of the
    // estimate from which fault positions are drawn.
    void Calibrate()
    {
        for (Mode mode : kModes) {
            ASSERT_NO_FATAL_FAILURE(Install(mode));
            Proxy(mode).Arm(Fault {});
            int32_t count = 0;
            ASSERT_EQ(check_for_mail(&count), 0);
            FaultProxy::Transcript t = Proxy(mode).transcript();
            base_to_client_[mode] = t.to_client.size();
            base_to_server_[mode] = t.to_server.size();
        }
    }

    // Puts 1 to 4 new messages of random size in INBOX; returns the
    // estimated length of a session fetching them, per direction.
    std::pair<size_t, size_t> AddMessages(std::mt19937_64& rng, MessageTally& tally, int run, Mode mode)
    {
        const bool tls = mode != Mode::kPlain;
        const int n = std::uniform_int_distribution<int>(1, 4)(rng);
        // The listing's and (without keep_on_server) the deletion's answers
        // that an empty session does not have, in TLS records with it; the
        // listing line of each message kept on the server by earlier runs.
        size_t to_client = base_to_client_[mode] + (keep() ? 90 : 220) + (tls ? 200 : 0) + kept_ * 52;
        size_t to_server = base_to_server_[mode] + (keep() ? 0 : 75) + (tls ? 400 : 0);
        for (int i = 0; i < n; ++i) {
            const size_t size = std::uniform_int_distribution<size_t>(200, 60000)(rng);
            const std::string crlf = ToCrlf(tally.Make(rng, MessageTally::Tag('i', run, i, 's', rng() % 100000), size));
            dovecot_->AddMessage(kUser, crlf);
            // The literal and its FETCH response, the listing line, the
            // EXPUNGE response; TLS adds a record header per 16 KiB and per
            // response. (Measured against Dovecot: within a few hundred
            // bytes of the real session.)
            to_client += crlf.size() + (keep() ? 110 : 130) + (tls ? 24 * (crlf.size() / 16384 + 3) : 0);
            to_server += tls ? 70 : 40;
        }
        return {to_client, to_server};
    }

    // The way run `run` of `runs` reaches the server. With keep_on_server
    // the runs keep to one way (one account: the delivery record is the
    // host's) in three blocks; between blocks the kept mail is taken off
    // the server by hand, as a user moving the account would.
    Mode RunMode(std::mt19937_64& rng, int run, int runs)
    {
        const Mode drawn = kModes[rng() % 3];
        if (!keep())
            return drawn;
        const Mode block = kModes[std::min(2, run * 3 / std::max(runs, 1))];
        if (run > 0 && block != kModes[std::min(2, (run - 1) * 3 / std::max(runs, 1))]) {
            for (const char* sub : {"/new", "/cur"})
                MessageTally::ReadFiles(dovecot_->maildir(kUser) + sub, true);
            kept_ = 0;
            earlier_.clear();
        }
        return block;
    }

    // A check that brings nothing new and leaves the server as it should be
    // (empty, or with keep_on_server everything put there).
    bool Settled(int32_t status, int32_t count) const
    {
        if (status != 0)
            return false;
        return keep() ? count == 0 && dovecot_->CountMessages(kUser) == kept_ : dovecot_->CountMessages(kUser) == 0;
    }

    // Checks without faults until one settles; false when that does not
    // happen within a few checks. The delivered mail is added to *delivered.
    bool Recover(FaultMaild& maild, Mode mode, std::string* statuses, std::vector<std::string>* delivered)
    {
        Proxy(mode).Arm(Fault {});
        SettleChecks checks;
        checks.settled = [this](int32_t status, int32_t count) { return Settled(status, count); };
        checks.after_check = [&] { TakeInto(maild, delivered); };
        checks.restart = SettleChecks::StartAgain(maild, [&] { ASSERT_NO_FATAL_FAILURE(Install(mode)); });
        checks.back_off = true;
        return checks.Run(statuses);
    }

    // Every delivered message, taken out of the Maildir and added to *delivered.
    static void TakeInto(const FaultMaild& maild, std::vector<std::string>* delivered)
    {
        for (std::string& text : maild.TakeDelivered())
            delivered->push_back(std::move(text));
    }

    // Counts one run's mail; copies of an earlier run's mail are duplicates.
    MessageTally::Counts Count(const MessageTally& tally, std::vector<std::string>& delivered, std::string* why)
    {
        std::vector<std::string> ours;
        MessageTally::Counts again;
        for (std::string& text : delivered) {
            const std::string id = MessageTally::IdOf(text);
            if (earlier_.count(id) != 0) {
                ++again.duplicated;
                *why += " delivered again from an earlier run:" + id;
            } else {
                ours.push_back(std::move(text));
            }
        }
        MessageTally::Counts counts = tally.Count(ours);
        counts += again;
        if (!counts.clean())
            *why += tally.Explain(ours);
        for (const std::string& text : ours)
            earlier_.insert(MessageTally::IdOf(text));
        return counts;
    }

    std::string Phase(Mode mode, const Fault& fault)
    {
        if (!Proxy(mode).fired())
            return "past the end";
        FaultProxy::Transcript t = Proxy(mode).transcript();
        if (mode == Mode::kImplicitTls)
            return "TLS";
        if (mode == Mode::kStartTls)
            for (const FaultProxy::ClientLine& line : t.lines) {
                if (PhaseOfLine(line.text) != "STARTTLS")
                    continue;
                // Past the STARTTLS answer, only TLS records travel.
                const size_t reply = fault.direction == Direction::kToClient
                                         ? t.to_client.find("\r\n", line.to_client_offset)
                                         : line.to_server_offset + line.text.size() + 2;
                if (reply != std::string::npos && fault.at >= reply)
                    return "TLS";
            }
        return PhaseOfLine(FaultProxy::LineAt(t, fault.direction, fault.at));
    }

    // The last clean check of a test: nothing new, nothing delivered.
    void FinalCheck(FaultMaild& maild, Mode mode)
    {
        ASSERT_NO_FATAL_FAILURE(Install(mode));
        Proxy(mode).Arm(Fault {});
        int32_t count = 0;
        EXPECT_EQ(check_for_mail(&count), 0) << maild.error();
        EXPECT_EQ(count, 0);
        std::vector<std::string> delivered = maild.TakeDelivered();
        std::string why;
        EXPECT_TRUE(Count(MessageTally {}, delivered, &why).clean()) << "the last clean check:" << why;
        EXPECT_EQ(dovecot_->CountMessages(kUser), kept_);
    }

    // One whole fault run after another: messages in, one broken check,
    // recovery, count.
    void RunConnectionFault(FaultPlan& plan, Action action, FaultMaild& maild, const std::function<void()>& call)
    {
        ASSERT_NO_FATAL_FAILURE(Calibrate());
        Mode mode = Mode::kImplicitTls;
        for (int run = 0; run < plan.runs(); ++run) {
            std::mt19937_64 rng = plan.Generator(run);
            mode = RunMode(rng, run, plan.runs());
            MessageTally tally;
            auto [to_client, to_server] = AddMessages(rng, tally, run, mode);
            // Anywhere in the session; or among the commands before the
            // first message (greeting to the listing); or near the end (the
            // last literal, STORE, EXPUNGE, LOGOUT and their answers).
            const Fault fault = FaultPlan::DrawFetchFault(rng, action, {to_client, to_server},
                                                          {base_to_client_[mode], base_to_server_[mode]}, {300, 120});
            ASSERT_NO_FATAL_FAILURE(Install(mode));
            const int32_t faulted = FaultedCheck(Proxy(mode), fault, call);
            const std::string phase = std::string(ModeName(mode)) + "/" + Phase(mode, fault);
            if (keep())
                kept_ += tally.size();
            std::vector<std::string> delivered = maild.TakeDelivered();
            std::string statuses;
            const bool recovered = Recover(maild, mode, &statuses, &delivered);
            std::string why;
            const MessageTally::Counts counts = Count(tally, delivered, &why);
            plan.Record(counts, phase);
            EXPECT_TRUE(recovered) << plan.Where(run) << ": checks did not settle; faulted check " << faulted
                                   << ", then" << statuses << "\n"
                                   << maild.error();
            EXPECT_TRUE(counts.clean()) << plan.Where(run) << " (" << phase << ", " << FaultPlan::At(fault)
                                        << "):" << why;
            if (!recovered || !counts.clean())
                return;
        }
        ASSERT_NO_FATAL_FAILURE(FinalCheck(maild, mode));
    }

    TempDir dir_ {"vx-fault-imap-"};
    std::unique_ptr<DovecotServer> dovecot_;
    std::unique_ptr<FaultProxy> proxies_[3];
    std::map<Mode, size_t> base_to_client_, base_to_server_;
    size_t kept_ = 0;               // messages kept on the server by the runs so far
    std::set<std::string> earlier_; // ids of the mail delivered so far
};

TEST_P(ImapFaults, ServiceKilledDuringAFetch)
{
    auto maild = StartMaild({});
    FaultPlan plan(Name("maild-sigkill-fetch").c_str(), 30);
    ASSERT_NO_FATAL_FAILURE(RunConnectionFault(plan, Action::kCall, *maild, maild->SignalCall(SIGKILL)));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

TEST_P(ImapFaults, ConnectionClosedAtARandomByte)
{
    auto maild = StartMaild({});
    FaultPlan plan(Name("close").c_str(), 30);
    ASSERT_NO_FATAL_FAILURE(RunConnectionFault(plan, Action::kClose, *maild, {}));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

// The Maildir on a 1 MiB tmpfs: checks fill it, the user then takes the
// delivered mail away (freeing the space) and checks again. Whatever did
// not fit stays on the server (and, kept or not, comes in a later check),
// nothing half-written stays in tmp/.
TEST_P(ImapFaults, MaildirFileSystemFull)
{
    std::string why;
    if (!FaultMaild::CanUsePrivateFs(&why))
        GTEST_SKIP() << "skipped: the Maildir file system test " << why;
    auto maild = StartMaild(FaultMaild::PrivateMaildir("1m"));
    FaultPlan plan(Name("maildir-full").c_str(), 30);
    Mode mode = Mode::kImplicitTls;
    for (int run = 0; run < plan.runs(); ++run) {
        std::mt19937_64 rng = plan.Generator(run);
        mode = RunMode(rng, run, plan.runs());
        MessageTally tally;
        const int n = std::uniform_int_distribution<int>(2, 6)(rng);
        for (int i = 0; i < n; ++i)
            dovecot_->AddMessage(kUser, ToCrlf(tally.Make(rng, MessageTally::Tag('f', run, i, 's', rng() % 100000),
                                                          std::uniform_int_distribution<size_t>(100000, 450000)(rng))));
        if (keep())
            kept_ += tally.size();
        ASSERT_NO_FATAL_FAILURE(Install(mode));
        Proxy(mode).Arm(Fault {});
        std::vector<std::string> delivered;
        std::string statuses;
        SettleChecks checks;
        checks.attempts = 3 * n + 3;
        checks.settled = [this](int32_t status, int32_t count) { return Settled(status, count); };
        checks.after_check = [&] { TakeInto(*maild, &delivered); };
        const bool settled = checks.Run(&statuses);
        const std::string enospc = std::string(" ").append(std::to_string(ENOSPC)).append("/");
        const bool hit_full = statuses.find(enospc) != std::string::npos;
        const size_t leftovers = MessageTally::ReadFiles(maild->MaildirView() + "/tmp", true).size();
        std::string explained;
        const MessageTally::Counts counts = Count(tally, delivered, &explained);
        plan.Record(counts, std::string(ModeName(mode)) + (hit_full ? "/ENOSPC reported" : "/fitted"));
        EXPECT_TRUE(settled) << plan.Where(run) << ": checks did not settle; statuses" << statuses << "\n"
                             << maild->error();
        EXPECT_EQ(leftovers, 0u) << plan.Where(run) << ": partial files left in the Maildir's tmp/";
        EXPECT_TRUE(counts.clean()) << plan.Where(run) << ":" << explained;
        if (!settled || !counts.clean())
            break;
    }
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
    if (plan.total().clean()) {
        ASSERT_NO_FATAL_FAILURE(FinalCheck(*maild, mode));
    }
}

INSTANTIATE_TEST_SUITE_P(Imap, ImapFaults, ::testing::Values(Case {false}, Case {true}), [](const auto& info) {
    return std::string(info.param.keep_on_server ? "KeepOnServer" : "Delete");
});

} // namespace
