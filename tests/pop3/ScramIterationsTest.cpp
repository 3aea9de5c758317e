// The SCRAM iteration count is the server's to choose, and the client pays
// for it in CPU time: a scripted server answers AUTH SCRAM-* with a
// challenge that repeats the client's nonce and asks for a count above the
// documented bound (refused at once), or for one just under it (the key
// derivation then ends on the stop request and at check_timeout).

#include <tests/pop3/ScramChallenge.h>
#include <tests/pop3/ScriptedPop3Server.h>

#include <kit/mailwire/MailDefs.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/line/SessionTranscript.h>
#include <mailservice/sasl/SaslClient.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace {

constexpr char kCapa[] = "+OK\r\nUSER\r\nUIDL\r\nSASL SCRAM-SHA-256 SCRAM-SHA-1 PLAIN\r\n.\r\n";

// Tells `on_challenge` when a "+ " line arrives, on the session's thread.
class ChallengeWatch : public SessionTranscript {
public:
    std::function<void()> on_challenge;
    std::chrono::steady_clock::time_point connected;

    void Connected(const std::string&) override { connected = std::chrono::steady_clock::now(); }
    void Tls(const TlsPeer&) override { }
    void Sent(const std::string&) override { }
    void Received(const std::string& line) override
    {
        if (line.rfind("+ ", 0) == 0 && on_challenge)
            on_challenge();
    }
    void Capabilities(const std::set<std::string>&, const std::set<std::string>&) override { }
    void LoggedIn(const std::string&) override { }
    void Mailbox(uint64_t, uint64_t) override { }
};

class ScramIterationsTest : public ::testing::Test {
protected:
    FetchOptions Options() const
    {
        FetchOptions o;
        o.maildir = local_.File("Maildir");
        o.state_dir = local_.File("state");
        o.allow_plaintext = true;
        o.io_timeout_s = 10;
        return o;
    }

    // The fetch, on a thread of its own. A key derivation that has not
    // ended after two minutes would go on for hours, and nothing could end
    // that thread: the test process fails at once instead (a hang guard,
    // not a measure of speed).
    static FetchReport FetchOrGiveUp(const FetchOptions& options, uint16_t port)
    {
        auto done = std::make_shared<std::promise<FetchReport>>();
        std::future<FetchReport> report = done->get_future();
        std::thread session([options, port, done] {
            done->set_value(MailFetcher(options).Fetch(
                {"alice", SecretString("alice-secret"), "pop3://127.0.0.1:" + std::to_string(port)}));
        });
        if (report.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            std::fprintf(stderr, "the SCRAM login still runs after two minutes: giving up on this test process\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
        session.join();
        return report.get();
    }

    // Whether the client sent anything after its AUTH line but "*" (the
    // cancel) and QUIT: its client-final message would be that.
    static std::string AfterAuth(const ScriptedPop3Server& peer)
    {
        std::string all;
        for (const std::string& read : peer.reads())
            all += read;
        std::string rest = all.substr(std::min(all.size(), all.find("AUTH ")));
        rest = rest.substr(std::min(rest.size(), rest.find("\r\n") + 2));
        std::string out;
        for (size_t at = 0; at < rest.size();) {
            size_t end = rest.find("\r\n", at);
            std::string line = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line != "*" && line != "QUIT")
                out += line + "\n";
            at = end == std::string::npos ? rest.size() : end + 2;
        }
        return out;
    }

    TempDir local_ {"vx-scram-iterations-"};
};

TEST_F(ScramIterationsTest, ACountAboveTheBoundIsRefusedBeforeAnyWork)
{
    struct Case {
        const char* mechanism;
        const char* count;
    } cases[] = {
        {"scram-sha-256", "4294967295"},
        {"scram-sha-1", "1000001"},
        {"scram-sha-256", "18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mechanism) + " i=" + c.count);
        ScriptedPop3Server peer("+OK hi\r\n", {{"CAPA", kCapa}, {"QUIT", "+OK\r\n"}});
        const std::string count = c.count;
        peer.SetResponder("AUTH", [count](const std::string& line) { return ScramChallenge(line, count); });
        FetchOptions o = Options();
        o.auth = c.mechanism;
        FetchReport report = FetchOrGiveUp(o, peer.port());
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
        EXPECT_NE(report.detail.find(std::string("iteration count ") + c.count + " is above the limit of 1000000"),
                  std::string::npos)
            << report.detail;
        EXPECT_EQ(AfterAuth(peer), "") << "the client answered the challenge";
    }
}

// A count just under the bound takes a while; the stop request, or the end
// of check_timeout, ends the key derivation itself: no proof goes out.
TEST_F(ScramIterationsTest, TheKeyDerivationEndsOnAStopRequestAndAtCheckTimeout)
{
    struct Case {
        const char* name;
        int check_timeout_s;
        bool stop;         // the stop request comes with the challenge
        const char* cause; // in the detail
    } cases[] = {
        {"stop request", 0, true, "stopped: the service was asked to stop"},
        {"check_timeout", 1, false, "timed out: the check took longer than check_timeout (1 s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPop3Server peer("+OK hi\r\n", {{"CAPA", kCapa}, {"QUIT", "+OK\r\n"}});
        peer.SetResponder("AUTH", [](const std::string& line) { return ScramChallenge(line, "999999"); });
        StopSignal stop;
        ChallengeWatch watch;
        if (c.stop) {
            watch.on_challenge = [&stop] { stop.Raise(); };
        } else {
            // The check began before the connection: once this wait ends,
            // its check_timeout has passed, whatever the machine's speed.
            watch.on_challenge = [&watch, &c] {
                std::this_thread::sleep_until(watch.connected + std::chrono::seconds(c.check_timeout_s) +
                                              std::chrono::milliseconds(100));
            };
        }
        FetchOptions o = Options();
        o.stop = &stop;
        o.transcript = &watch;
        o.check_timeout_s = c.check_timeout_s;
        FetchReport report = FetchOrGiveUp(o, peer.port());
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
        EXPECT_NE(report.detail.find("AUTH SCRAM-SHA-256: the key derivation (999999 iterations) was cut short: " +
                                     std::string(c.cause)),
                  std::string::npos)
            << report.detail;
        EXPECT_EQ(AfterAuth(peer), "") << "the client answered the challenge";
    }
}

} // namespace
