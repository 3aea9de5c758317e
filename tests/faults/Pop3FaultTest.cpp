// Fault runs for fetching: a real Dovecot behind a FaultProxy, a real
// vexamund-maild in front, and the mail calls of this process. Each run
// puts fresh messages on the server, breaks one check at a random point,
// then checks again (no fault) until the mailbox is empty and counts what
// arrived: every message exactly once, byte for byte.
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
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>

namespace {

using Fault = FaultProxy::Fault;
using Action = FaultProxy::Action;
using Direction = FaultProxy::Direction;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "alice-secret";

// The phase of a POP3 session a client line belongs to.
std::string PhaseOfLine(const std::string& line)
{
    if (line.empty())
        return "greeting";
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb == "USER" || verb == "PASS" || verb == "AUTH" || verb == "APOP")
        return "login";
    if (verb == "UIDL" || verb == "LIST" || verb == "STAT")
        return "LIST/UIDL";
    if (verb == "RETR")
        return "mid-RETR";
    if (verb == "DELE")
        return "after DELE";
    if (verb == "QUIT")
        return "before QUIT reply";
    return verb;
}

// Inside a TLS stream that starts at `start`: the kind of record holding `at`.
std::string TlsPhase(const std::string& stream, size_t start, size_t at)
{
    size_t p = start;
    while (p + 5 <= stream.size()) {
        const unsigned char type = static_cast<unsigned char>(stream[p]);
        const size_t length =
            (static_cast<unsigned char>(stream[p + 3]) << 8) | static_cast<unsigned char>(stream[p + 4]);
        if (at < p + 5 + length)
            return type == 23 ? "TLS session" : "STLS handshake";
        p += 5 + length;
    }
    return "TLS session";
}

class Pop3Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        DovecotServer::Options options;
        options.uidl_from_header = true; // only messages with an X-UIDL header (shared_uidl_) are affected
        dovecot_ = std::make_unique<DovecotServer>(options);
        ASSERT_TRUE(dovecot_->ok()) << dovecot_->error();
        tls_proxy_ = std::make_unique<FaultProxy>("127.0.0.1", dovecot_->pop3_port());
        plain_proxy_ = std::make_unique<FaultProxy>(DovecotServer::plain_address(), dovecot_->plain_port());
    }

    std::unique_ptr<FaultMaild> StartMaild(FaultMaild::Options options)
    {
        options.ca_file = dovecot_->ca_file();
        auto maild = std::make_unique<FaultMaild>(dir_.path(), options);
        EXPECT_TRUE(maild->Start()) << maild->error();
        return maild;
    }

    // Makes the session of the next check go through `proxy` (STLS or plain).
    void Install(bool tls)
    {
        mail_pop_account a = PopAccount(kUser, kPassword, "pop3://127.0.0.1:" + std::to_string(Proxy(tls).port()));
        a.interval = 900;
        ASSERT_EQ(set_pop_account(&a, 0, true), 0);
    }
    FaultProxy& Proxy(bool tls) { return tls ? *tls_proxy_ : *plain_proxy_; }

    // Bytes an empty session moves each way, per mode: the base of the
    // estimate from which fault positions are drawn.
    void Calibrate()
    {
        for (bool tls : {false, true}) {
            ASSERT_NO_FATAL_FAILURE(Install(tls));
            Proxy(tls).Arm(Fault {});
            int32_t count = 0;
            ASSERT_EQ(check_for_mail(&count), 0);
            FaultProxy::Transcript t = Proxy(tls).transcript();
            base_to_client_[tls] = t.to_client.size();
            base_to_server_[tls] = t.to_server.size();
        }
    }

    // Puts 1 to 4 new messages of random size on the server; returns the
    // estimated length of a session fetching them, per direction.
    std::pair<size_t, size_t> AddMessages(std::mt19937_64& rng, MessageTally& tally, int run, bool tls,
                                          size_t max_size = 60000)
    {
        const int n = std::uniform_int_distribution<int>(1, 4)(rng);
        size_t to_client = base_to_client_[tls], to_server = base_to_server_[tls];
        for (int i = 0; i < n; ++i) {
            size_t size = std::uniform_int_distribution<size_t>(200, max_size)(rng);
            // With shared_uidl_, every message of the run has one UIDL: none
            // of them can be told apart by it.
            const std::string header = shared_uidl_ ? "X-UIDL: shared-by-run-" + std::to_string(run) + "\n" : "";
            std::string crlf =
                ToCrlf(tally.Make(rng, MessageTally::Tag('r', run, i, 's', rng() % 100000), size, true, header));
            dovecot_->AddMessage(kUser, crlf);
            size_t stuffed = crlf.size() + (crlf[0] == '.');
            for (size_t at = crlf.find("\n."); at != std::string::npos; at = crlf.find("\n.", at + 1))
                ++stuffed;
            // RETR reply and end line, UIDL and LIST lines, the DELE reply;
            // TLS adds a record header per 16 KiB and per reply.
            to_client += stuffed + 95 + (tls ? 24 * (stuffed / 16384 + 4) : 0);
            to_server += tls ? 80 : 20;
        }
        return {to_client, to_server};
    }

    // Checks without faults until the server holds nothing and a check
    // succeeds; false when that does not happen within a few checks.
    bool Recover(FaultMaild& maild, bool tls, std::string* statuses)
    {
        Proxy(tls).Arm(Fault {});
        SettleChecks checks;
        checks.settled = [this](int32_t status, int32_t) { return status == 0 && dovecot_->CountMessages(kUser) == 0; };
        checks.restart = SettleChecks::StartAgain(maild, [&] { ASSERT_NO_FATAL_FAILURE(Install(tls)); });
        checks.back_off = true;
        return checks.Run(statuses);
    }

    std::string Phase(bool tls, const Fault& fault)
    {
        FaultProxy::Transcript t = Proxy(tls).transcript();
        if (!Proxy(tls).fired())
            return "past the end";
        const std::string& stream = fault.direction == Direction::kToClient ? t.to_client : t.to_server;
        if (tls) {
            for (const FaultProxy::ClientLine& line : t.lines) {
                if (line.text != "STLS")
                    continue;
                size_t reply = fault.direction == Direction::kToClient ? stream.find("\r\n", line.to_client_offset)
                                                                       : line.to_server_offset + 6;
                if (reply == std::string::npos || fault.at < reply)
                    break;
                size_t start = fault.direction == Direction::kToClient ? reply + 2 : reply;
                return fault.at < start ? "STLS" : TlsPhase(stream, start, fault.at);
            }
        }
        return PhaseOfLine(FaultProxy::LineAt(t, fault.direction, fault.at));
    }

    // One whole fault run: messages in, one broken check, recovery, count.
    void RunConnectionFault(FaultPlan& plan, Action action, FaultMaild& maild, const std::function<void()>& call)
    {
        ASSERT_NO_FATAL_FAILURE(Calibrate());
        for (int run = 0; run < plan.runs(); ++run) {
            std::mt19937_64 rng = plan.Generator(run);
            const bool tls = rng() % 2 == 0;
            MessageTally tally;
            auto [to_client, to_server] = AddMessages(rng, tally, run, tls);
            // Anywhere in the session; or among the commands before the
            // first message (greeting to LIST/UIDL); or near the end
            // (the last DELE, QUIT and its reply).
            const Fault fault = FaultPlan::DrawFetchFault(rng, action, {to_client, to_server},
                                                          {base_to_client_[tls], base_to_server_[tls]}, {160, 40});
            ASSERT_NO_FATAL_FAILURE(Install(tls));
            const int32_t faulted = FaultedCheck(Proxy(tls), fault, call);
            const std::string phase = (tls ? "STLS/" : "plain/") + Phase(tls, fault);
            std::string statuses;
            const bool recovered = Recover(maild, tls, &statuses);
            std::vector<std::string> delivered = maild.TakeDelivered();
            MessageTally::Counts counts = tally.Count(delivered);
            plan.Record(counts, phase);
            EXPECT_TRUE(recovered) << plan.Where(run) << ": mailbox not emptied; faulted check " << faulted << ", then"
                                   << statuses << "\n"
                                   << maild.error();
            EXPECT_TRUE(counts.clean()) << plan.Where(run) << " (" << phase << ", " << FaultPlan::At(fault)
                                        << "):" << tally.Explain(delivered);
            if (!recovered || !counts.clean())
                return;
        }
    }

    // With VX_FAULT_CAPTURE_DIR set: what Dovecot says in one clean plain
    // session with messages (and before TLS in an STLS one), written as
    // seeds for the POP3 reader's fuzz target (control bytes first: the
    // reply kind each command expects). Only the server's side is written.
    void CaptureSessions(FaultMaild& maild)
    {
        const char* dir = std::getenv("VX_FAULT_CAPTURE_DIR");
        if (dir == nullptr || dir[0] == '\0')
            return;
        for (bool tls : {false, true}) {
            std::mt19937_64 rng(7);
            MessageTally tally;
            AddMessages(rng, tally, 0, tls, 3000);
            ASSERT_NO_FATAL_FAILURE(Install(tls));
            Proxy(tls).Arm(Fault {});
            int32_t count = 0;
            ASSERT_EQ(check_for_mail(&count), 0);
            FaultProxy::Transcript t = Proxy(tls).transcript();
            std::string plan_kinds = "s"; // the greeting
            size_t plain_end = t.to_client.size();
            for (const FaultProxy::ClientLine& line : t.lines) {
                std::string verb = line.text.substr(0, line.text.find(' '));
                if (verb == "STLS") {
                    plain_end = t.to_client.find("\r\n", line.to_client_offset) + 2;
                    plan_kinds += 's';
                    break;
                }
                bool list = verb == "CAPA" || ((verb == "UIDL" || verb == "LIST") && line.text == verb);
                plan_kinds += list ? 'l' : (verb == "RETR" || verb == "TOP") ? 'd' : 's';
            }
            std::string plan;
            for (size_t i = 0; i < plan_kinds.size() && i < 64; ++i) {
                if (i % 4 == 0)
                    plan += '\0';
                unsigned v = plan_kinds[i] == 'l' ? 1 : plan_kinds[i] == 'd' ? 2 : 0;
                plan.back() = static_cast<char>(static_cast<unsigned char>(plan.back()) | (v << (2 * (i % 4))));
            }
            std::string seed =
                std::string(1, '\x11') + static_cast<char>(plan.size()) + plan + t.to_client.substr(0, plain_end);
            std::FILE* f = std::fopen(
                (std::string(dir) + (tls ? "/dovecot-stls-before-tls.bin" : "/dovecot-plain-session.bin")).c_str(),
                "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(seed.data(), 1, seed.size(), f);
            std::fclose(f);
            maild.TakeDelivered();
        }
    }

    TempDir dir_ {"vx-fault-pop3-"};
    std::unique_ptr<DovecotServer> dovecot_;
    std::unique_ptr<FaultProxy> tls_proxy_, plain_proxy_;
    std::map<bool, size_t> base_to_client_, base_to_server_;
    bool shared_uidl_ = false;
};

TEST_F(Pop3Faults, ConnectionClosedAtARandomByte)
{
    auto maild = StartMaild({});
    FaultPlan plan("pop3-close", 30);
    ASSERT_NO_FATAL_FAILURE(RunConnectionFault(plan, Action::kClose, *maild, {}));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
    ASSERT_NO_FATAL_FAILURE(CaptureSessions(*maild));
}

// The same with mail whose UIDLs cannot tell it apart (each run's messages
// share one, as copies of one mail do where the server makes UIDLs from a
// header): such mail is recorded by its header block until QUIT is
// answered, so a break anywhere still delivers every message once.
TEST_F(Pop3Faults, ConnectionClosedAtARandomByteWithSharedUidls)
{
    shared_uidl_ = true;
    auto maild = StartMaild({});
    FaultPlan plan("pop3-close-shared-uidl", 30);
    ASSERT_NO_FATAL_FAILURE(RunConnectionFault(plan, Action::kClose, *maild, {}));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

TEST_F(Pop3Faults, ConnectionStalledAtARandomByte)
{
    FaultMaild::Options options;
    options.io_timeout_s = 2;
    auto maild = StartMaild(options);
    FaultPlan plan("pop3-stall", 30);
    ASSERT_NO_FATAL_FAILURE(RunConnectionFault(plan, Action::kStall, *maild, {}));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

TEST_F(Pop3Faults, ServiceKilledDuringAFetch)
{
    auto maild = StartMaild({});
    FaultPlan plan("maild-sigkill-fetch", 30);
    ASSERT_NO_FATAL_FAILURE(RunConnectionFault(plan, Action::kCall, *maild, maild->SignalCall(SIGKILL)));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

// SIGTERM at a random byte of a session, the connection going on: the
// service ends the check and exits (no new DELE after the request), and
// the checks of the service started again bring every message once.
TEST_F(Pop3Faults, ServiceStoppedDuringAFetch)
{
    auto maild = StartMaild({});
    FaultPlan plan("maild-sigterm-fetch", 30);
    ASSERT_NO_FATAL_FAILURE(RunConnectionFault(plan, Action::kCallThenRelay, *maild, maild->SignalCall(SIGTERM)));
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

// The Maildir on a 1 MiB tmpfs: checks fill it, the user then takes the
// delivered mail away (freeing the space) and checks again. Whatever did
// not fit stays on the server, nothing half-written stays in tmp/.
TEST_F(Pop3Faults, MaildirFileSystemFull)
{
    std::string why;
    if (!FaultMaild::CanUsePrivateFs(&why))
        GTEST_SKIP() << "skipped: the Maildir file system test " << why;
    auto maild = StartMaild(FaultMaild::PrivateMaildir("1m"));
    ASSERT_NO_FATAL_FAILURE(Calibrate());
    FaultPlan plan("maildir-full", 30);
    for (int run = 0; run < plan.runs(); ++run) {
        std::mt19937_64 rng = plan.Generator(run);
        const bool tls = rng() % 2 == 0;
        MessageTally tally;
        const int n = std::uniform_int_distribution<int>(2, 6)(rng);
        for (int i = 0; i < n; ++i)
            dovecot_->AddMessage(kUser, ToCrlf(tally.Make(rng,
                                                          "full" + std::to_string(run) + "m" + std::to_string(i) + "s" +
                                                              std::to_string(rng() % 100000),
                                                          std::uniform_int_distribution<size_t>(100000, 450000)(rng))));
        ASSERT_NO_FATAL_FAILURE(Install(tls));
        Proxy(tls).Arm(Fault {});
        std::vector<std::string> delivered;
        std::string statuses;
        bool empty = false;
        for (int attempt = 0; attempt < 3 * n + 3 && !empty; ++attempt) {
            int32_t count = 0;
            int32_t status = check_for_mail(&count);
            statuses += " " + std::to_string(status);
            for (std::string& text : maild->TakeDelivered())
                delivered.push_back(std::move(text));
            empty = status == 0 && dovecot_->CountMessages(kUser) == 0;
        }
        const bool hit_full = statuses.find(" " + std::to_string(ENOSPC)) != std::string::npos;
        const size_t leftovers = MessageTally::ReadFiles(maild->MaildirView() + "/tmp", true).size();
        MessageTally::Counts counts = tally.Count(delivered);
        plan.Record(counts, hit_full ? "ENOSPC reported" : "fitted");
        EXPECT_TRUE(empty) << plan.Where(run) << ": mailbox not emptied; statuses" << statuses << "\n"
                           << maild->error();
        EXPECT_EQ(leftovers, 0u) << plan.Where(run) << ": partial files left in the Maildir's tmp/";
        EXPECT_TRUE(counts.clean()) << plan.Where(run) << ":" << tally.Explain(delivered);
        if (!empty || !counts.clean())
            break;
    }
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

// The Maildir's file system turns read-only at a random byte of a
// session (the proxy holds the session while it is remounted). The kernel
// refuses that while a message file is open for writing; then the Maildir
// is made read-only before the next check instead. Either way one check
// meets a read-only Maildir, must say so and delete nothing, and the
// Maildir is made writable again before the recovery checks.
TEST_F(Pop3Faults, MaildirMadeReadOnly)
{
    std::string why;
    if (!FaultMaild::CanUsePrivateFs(&why))
        GTEST_SKIP() << "skipped: the read-only Maildir test " << why;
    auto maild = StartMaild(FaultMaild::PrivateMaildir("8m"));
    ASSERT_NO_FATAL_FAILURE(Calibrate());
    FaultPlan plan("maildir-read-only", 30);
    FaultMaild* m = maild.get();
    for (int run = 0; run < plan.runs(); ++run) {
        std::mt19937_64 rng = plan.Generator(run);
        const bool tls = rng() % 2 == 0;
        MessageTally tally;
        auto [to_client, to_server] = AddMessages(rng, tally, run, tls);
        (void)to_server;
        Fault fault;
        fault.action = Action::kCallThenRelay;
        fault.direction = Direction::kToClient;
        fault.at = std::uniform_int_distribution<size_t>(0, to_client - 1)(rng);
        ASSERT_NO_FATAL_FAILURE(Install(tls));
        std::atomic<int> remounted {-1}; // written on the proxy's thread
        Proxy(tls).Arm(fault, [m, &remounted] { remounted = m->SetMaildirReadOnly(true); });
        int32_t count = 0;
        int32_t faulted = check_for_mail(&count);
        std::string phase = (tls ? "STLS/" : "plain/") + Phase(tls, fault);
        if (remounted != 0) {
            phase = "before a check";
            ASSERT_EQ(maild->SetMaildirReadOnly(true), 0) << "cannot remount the Maildir read-only";
            dovecot_->AddMessage(
                kUser,
                ToCrlf(tally.Make(rng, "ro" + std::to_string(run) + "s" + std::to_string(rng() % 100000), 5000)));
            const size_t waiting = dovecot_->CountMessages(kUser);
            faulted = check_for_mail(&count);
            EXPECT_NE(faulted, 0) << plan.Where(run) << ": a check into a read-only Maildir reports success";
            EXPECT_EQ(dovecot_->CountMessages(kUser), waiting)
                << plan.Where(run) << ": mail deleted that could not be kept";
        }
        ASSERT_EQ(maild->SetMaildirReadOnly(false), 0);
        std::string statuses;
        const bool recovered = Recover(*maild, tls, &statuses);
        std::vector<std::string> delivered = maild->TakeDelivered();
        MessageTally::Counts counts = tally.Count(delivered);
        plan.Record(counts, phase + (faulted == EROFS ? " (EROFS)" : ""));
        EXPECT_TRUE(recovered) << plan.Where(run) << ": mailbox not emptied; faulted check " << faulted << ", then"
                               << statuses << "\n"
                               << maild->error();
        EXPECT_TRUE(counts.clean()) << plan.Where(run) << " (" << phase << "):" << tally.Explain(delivered);
        if (!recovered || !counts.clean())
            break;
    }
    plan.Figure();
    EXPECT_TRUE(plan.total().clean());
}

// The state directory (the UIDL record) on a full file system, with and
// without keep_on_server: a message the record cannot take must not stay
// delivered, or the next check delivers it again. Space is freed after the
// first check; later checks must deliver what is missing, once.
TEST_F(Pop3Faults, StateFileSystemFull)
{
    std::string why;
    if (!FaultMaild::CanUsePrivateFs(&why))
        GTEST_SKIP() << "skipped: the state file system test " << why;
    for (bool keep : {true, false}) {
        TempDir home(keep ? "vx-fault-state-keep-" : "vx-fault-state-");
        FaultMaild::Options options;
        options.ca_file = dovecot_->ca_file();
        options.private_maildir_fs = true;
        options.private_state_fs = true;
        options.tmpfs_size = "4m";
        options.keep_on_server = keep;
        FaultMaild maild(home.path(), options);
        ASSERT_TRUE(maild.Start()) << maild.error();
        ASSERT_NO_FATAL_FAILURE(Calibrate());
        FaultPlan plan(keep ? "state-full-keep-on-server" : "state-full", 30);
        for (int run = 0; run < plan.runs(); ++run) {
            std::mt19937_64 rng = plan.Generator(run);
            const bool tls = rng() % 2 == 0;
            ASSERT_NO_FATAL_FAILURE(Install(tls));
            MessageTally tally;
            AddMessages(rng, tally, run, tls, 5000);
            // Fill the state file system to the last byte.
            const std::string filler = maild.StateView() + "/filler";
            std::FILE* f = std::fopen(filler.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::setvbuf(f, nullptr, _IONBF, 0);
            const std::string block(4096, 'f');
            while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) { }
            while (std::fwrite("f", 1, 1, f) == 1) { }
            std::fclose(f);
            int32_t count = 0;
            const int32_t full = check_for_mail(&count);
            ::unlink(filler.c_str());
            std::string statuses;
            SettleChecks checks;
            checks.attempts = 6;
            checks.settled = [](int32_t status, int32_t count) { return status == 0 && count == 0; };
            const bool settled = checks.Run(&statuses);
            std::vector<std::string> delivered = maild.TakeDelivered();
            MessageTally::Counts counts = tally.Count(delivered);
            plan.Record(counts, full == ENOSPC ? "ENOSPC reported" : "status " + std::to_string(full));
            EXPECT_TRUE(settled) << plan.Where(run) << ": checks did not settle:" << statuses << "\n" << maild.error();
            EXPECT_TRUE(counts.clean()) << plan.Where(run) << " (first check " << full << ", then" << statuses
                                        << "):" << tally.Explain(delivered);
            for (const char* sub : {"/new", "/cur"}) // what the server kept: take it away by hand
                MessageTally::ReadFiles(dovecot_->maildir(kUser) + sub, true);
            if (!settled || !counts.clean())
                break;
        }
        plan.Figure();
        EXPECT_TRUE(plan.total().clean());
    }
}

} // namespace
