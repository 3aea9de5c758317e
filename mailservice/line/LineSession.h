// LineSession: the line-protocol layer a mail protocol's state machine
// runs on (Pop3Session and ImapSession): one
// connection to the server (TCP, then TLS), the budget of every wait, the
// service's stop request, the transcript of what is sent, and the scrubbing
// of secrets out of anything meant for a log.
//
// It knows nothing of the protocol: the session parses what Read() brings
// with a reader of its own, and tells the layer when an answer ended
// (AnswerEnded), since the rate is measured per answer.
//
// Budgets (from FetchOptions): io_timeout per read or write; min_rate over
// io_timeout seconds of waiting within one answer; check_timeout for the
// whole session from Begin(); and, once the stop request is seen, the
// session's stop grace (given to the constructor) instead of the stop
// descriptor. Every wait ends on the first of them, and error() says which.
//
// Secrets: the login's password (plain, and in its SASL PLAIN base64 form)
// and every secret the session hands to KeepSecret (SASL responses, which
// may hold the password) are replaced by "***" in what Scrub() returns.
// Kept secrets wipe themselves when forgotten (ForgetSecrets) or when the
// layer goes. A command line holding a secret goes to the transcript only
// in the form the caller shows.
//
// Status codes (MailDefs.h) as TlsStream's: B_MAIL_UNKNOWN_HOST for a name
// that does not resolve or no address that answers, B_MAIL_ACCESS_ERROR for
// everything after, a stop included.
//
// Errors: the connection's steps (Connect, StartTls, ReadOnce, ProbeTls)
// give a Result. Send and Read, called once per command and per chunk of
// an answer, give bool and a count and leave the reason in error(), the
// one text a session ends with, which the session also sets itself (a
// protocol violation its reader found).
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/line/FetchOptions.h>
#include <mailservice/line/PopLogin.h>
#include <mailservice/tls/TlsStream.h>

#include <kit/support/Secret.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class LineSession {
public:
    // What a session ended by the stop request says.
    static constexpr const char* kStopped = StopSignal::kStopped;

    // `options` and `login` are not owned and outlive the layer.
    LineSession(const FetchOptions& options, const PopLogin& login, int stop_grace_ms);
    LineSession(const LineSession&) = delete;
    LineSession& operator=(const LineSession&) = delete;

    // Starts the check_timeout clock and watches the stop request.
    void Begin();
    // Called the first time the stop request is seen (by Stopping() or by a
    // read that allows the grace period).
    void OnStop(std::function<void()> first_seen) { on_stop_ = std::move(first_seen); }

    // A connection to name:port; a stop request that came first or during
    // the wait fails with B_MAIL_ACCESS_ERROR, kStopped. The transcript is
    // told where it connected.
    Result<void> Connect(const std::string& name, uint16_t port);
    // TLS on the connection, the certificate verified for `name`; the
    // transcript gets the server's TLS side, also when it fails.
    Result<void> StartTls(const std::string& name, bool is_ip);
    bool tls() const { return stream_.tls(); }
    bool answered_not_tls() const { return stream_.answered_not_tls(); }
    // Plaintext is allowed only with allow_plaintext and to a loopback peer.
    bool PlaintextAllowed() const;

    // One write of one or more command lines within the budget. The
    // transcript gets `shown` instead where it is given (a line with a
    // secret), each line on its own. false with error() on failure.
    bool Send(std::string_view text, const char* shown = nullptr);
    // Reads what comes (at most `size` bytes into `space`) for the answer
    // being read. > 0: bytes read; else the read failed, error() says why
    // (the server closed, a bound ran out, the stop request). With `grace`,
    // a stop request does not end the read: the grace period starts, and
    // answers in flight are still read until it is over.
    ssize_t Read(char* space, size_t size, bool grace);
    // The answer being read is complete: the next is measured afresh.
    void AnswerEnded();
    // Whether the stop request came (see OnStop).
    bool Stopping();
    bool stopping() const { return stopping_; }
    // Shortens the rest of the check to at most `ms` from now.
    void LimitCheckTo(int ms);
    std::chrono::steady_clock::time_point check_deadline() const { return check_deadline_; }

    // The bounds a wait may meet, and the budget for the next read or write
    // in ms (0 when a bound is spent).
    enum class Bound { kIo, kRate, kCheck, kStop };
    int BudgetMs(bool reading, Bound* bound) const;
    int BudgetMs(bool reading) const
    {
        Bound bound;
        return BudgetMs(reading, &bound);
    }
    std::string TimedOut(Bound bound) const; // the reason a wait that hit `bound` failed

    // For a session that looks at the connection before its protocol
    // begins (POP3's probe of a silent greeting): one read of at most
    // timeout_ms, counted in the rate, its result as TlsStream::Read's
    // (failure() tells a timeout from a stop);
    // a TLS handshake within `seconds` that tells the transcript nothing;
    // and a fresh start on a connection of its own.
    Result<size_t> ReadOnce(char* space, size_t size, int timeout_ms);
    TlsStream::Failure failure() const { return stream_.failure(); }
    Result<void> ProbeTls(const std::string& name, bool is_ip, int seconds);
    bool answered_tls() const { return stream_.answered_tls(); }
    void TellTls() const; // the transcript gets the server's TLS side
    void Restart();       // closes the connection; the next answer is measured afresh

    // Keeps a copy of `sent` for Scrub, then wipes `sent`.
    void KeepSecret(std::string& sent);
    std::string Scrub(std::string text) const;
    void ForgetSecrets() { sent_secrets_.clear(); } // each wipes itself

    // Why the last failing call failed; the session may put its own reason
    // there (a protocol violation its reader found).
    const std::string& error() const { return error_; }
    void SetError(std::string why) { error_ = std::move(why); }
    void Close() { stream_.Close(); }

private:
    using Clock = std::chrono::steady_clock;

    const FetchOptions& options_;
    const PopLogin& login_;
    const int stop_grace_ms_;
    TlsStream stream_;
    std::function<void()> on_stop_;
    std::vector<SecretString> sent_secrets_;
    bool stopping_ = false;
    Clock::time_point check_deadline_ = Clock::time_point::max();
    Clock::time_point stop_deadline_ = Clock::time_point::max();
    // Progress within the answer being read: bytes, and time spent waiting.
    uint64_t rate_bytes_ = 0;
    int64_t rate_waited_ms_ = 0;
    std::string error_;
};
