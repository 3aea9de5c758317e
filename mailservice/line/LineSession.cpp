/*
 * Puts time limits, the stop request, transcript and error texts around one TlsStream. Send and
 * Read ask BudgetMs how long a wait may last and which bound set that length, and on failure leave
 * the reason in error_. Read also judges the server's rate from two counters that ReadOnce adds to
 * as well and AnswerEnded clears. Begin comes before Connect, so that a stop can interrupt the
 * connecting too. Once Stopping has seen the stop, a grace deadline takes the place of the stop
 * descriptor.
 */
#include <mailservice/line/LineSession.h>

#include <mailservice/common/SecretCut.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/line/SessionTranscript.h>
#include <mailservice/sasl/SaslClient.h>

#include <kit/mailwire/MailDefs.h>

#include <algorithm>

LineSession::LineSession(const FetchOptions& options, const PopLogin& login, int stop_grace_ms)
    : options_(options), login_(login), stop_grace_ms_(stop_grace_ms)
{
}

void LineSession::Begin()
{
    if (options_.check_timeout_s > 0)
        check_deadline_ = Clock::now() + std::chrono::seconds(options_.check_timeout_s);
    if (options_.stop != nullptr)
        stream_.SetCancel(options_.stop->fd());
}

Result<void> LineSession::Connect(const std::string& name, uint16_t port)
{
    if (options_.stop != nullptr && options_.stop->raised())
        return Result<void>::Fail(B_MAIL_ACCESS_ERROR, kStopped);
    Result<void> connected = stream_.Connect(name, port, options_.connect_timeout_s);
    if (!connected.ok() && stream_.failure() == TlsStream::Failure::kCancelled)
        return Result<void>::Fail(B_MAIL_ACCESS_ERROR, kStopped);
    if (!connected.ok())
        return connected;
    if (options_.transcript != nullptr)
        options_.transcript->Connected(stream_.peer_address());
    return connected;
}

Result<void> LineSession::StartTls(const std::string& name, bool is_ip)
{
    Result<void> started = stream_.StartTls(name, is_ip, options_.ca_file, options_.connect_timeout_s);
    if (options_.transcript != nullptr)
        options_.transcript->Tls(stream_.peer());
    return started;
}

bool LineSession::PlaintextAllowed() const
{
    // Judged by the peer actually connected, not by the host's name, so it means something only
    // after Connect.
    return options_.allow_plaintext && stream_.peer_is_loopback();
}

// Starts from io_timeout and takes the smallest limit that applies. With io_timeout 60 s, 100 s
// left for the check and 45 s already waited for this answer, a read gets 15000 ms and kRate. Zero
// means a limit is used up: Send and Read then skip the stream call and report a timeout.
int LineSession::BudgetMs(bool reading, Bound* bound) const
{
    const auto now = Clock::now();
    int64_t ms = static_cast<int64_t>(options_.io_timeout_s) * 1000;
    *bound = Bound::kIo;
    auto limit = [&](int64_t candidate, Bound which) {
        candidate = std::max<int64_t>(0, candidate);
        // On a tie the earlier bound stays: with nothing waited yet, the rate limit equals
        // io_timeout and the bound remains kIo.
        if (candidate < ms) {
            ms = candidate;
            *bound = which;
        }
    };
    auto left = [&](Clock::time_point deadline) {
        // Rounded up, so that a wait that ends has reached the deadline.
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        return (us + 999) / 1000;
    };
    if (check_deadline_ != Clock::time_point::max())
        limit(left(check_deadline_), Bound::kCheck);
    if (stopping_)
        limit(left(stop_deadline_), Bound::kStop);
    if (reading && options_.min_rate > 0)
        limit(static_cast<int64_t>(options_.io_timeout_s) * 1000 - rate_waited_ms_, Bound::kRate);
    return static_cast<int>(ms);
}

std::string LineSession::TimedOut(Bound bound) const
{
    switch (bound) {
    case Bound::kStop: return kStopped;
    case Bound::kCheck:
        return "timed out: the check took longer than check_timeout (" + std::to_string(options_.check_timeout_s) +
               " s)";
    case Bound::kRate:
    case Bound::kIo: break;
    }
    return "timed out: no answer for io_timeout (" + std::to_string(options_.io_timeout_s) + " s)";
}

bool LineSession::Stopping()
{
    if (!stopping_ && options_.stop != nullptr && options_.stop->raised()) {
        // Set before on_stop_ runs, so a callback that gets back here does not start the grace
        // period again.
        stopping_ = true;
        stop_deadline_ = Clock::now() + std::chrono::milliseconds(stop_grace_ms_);
        // The stop descriptor stays readable now; the grace period bounds
        // the waits instead.
        stream_.SetCancel(-1);
        if (on_stop_)
            on_stop_();
    }
    return stopping_;
}

void LineSession::LimitCheckTo(int ms)
{
    // Can only bring the deadline forward; a later one has no effect.
    check_deadline_ = std::min(check_deadline_, Clock::now() + std::chrono::milliseconds(ms));
}

// One read that counts towards the rate but neither judges it nor sets error_; the caller handles
// the Result.
Result<size_t> LineSession::ReadOnce(char* space, size_t size, int timeout_ms)
{
    const auto start = Clock::now();
    Result<size_t> n = stream_.Read(space, size, timeout_ms);
    rate_waited_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (n.ok())
        rate_bytes_ += n.value();
    return n;
}

// Like StartTls, but with the caller's time limit and nothing told to the transcript; TellTls does
// that separately.
Result<void> LineSession::ProbeTls(const std::string& name, bool is_ip, int seconds)
{
    return stream_.StartTls(name, is_ip, options_.ca_file, seconds);
}

void LineSession::TellTls() const
{
    if (options_.transcript != nullptr)
        options_.transcript->Tls(stream_.peer());
}

// The check deadline, a running grace period and the kept secrets carry over, so a second
// connection gets no fresh time for the whole check.
void LineSession::Restart()
{
    stream_.Close();
    AnswerEnded();
}

// The rate belongs to one answer: without this, time waited for earlier answers would count
// against the next.
void LineSession::AnswerEnded()
{
    rate_bytes_ = 0;
    rate_waited_ms_ = 0;
}

void LineSession::KeepSecret(std::string& sent)
{
    // Scrub knows the password and its AUTH PLAIN form by itself; any other secret form that is
    // sent must be kept here to be cut as well.
    sent_secrets_.emplace_back().Assign(sent);
}

std::string LineSession::Scrub(std::string text) const
{
    // A hostile server could echo what it was sent; never let the password
    // (plain or in its AUTH PLAIN form) reach a log through the detail.
    SecretCut::From(text, login_.password.View());
    for (const SecretString& sent : sent_secrets_)
        SecretCut::From(text, sent.View());
    const SecretString plain =
        SecretString::Join({std::string_view("\0", 1), login_.user, std::string_view("\0", 1), login_.password.View()});
    std::string encoded = SaslClient::Base64(plain.View());
    SecretCut::From(text, encoded);
    // Base64 is easily reversed, so this copy is as secret as the password.
    WipeSecret(encoded);
    return text;
}

bool LineSession::Send(std::string_view text, const char* shown)
{
    if (options_.transcript != nullptr) {
        // With `shown` given, nothing of the real text reaches the transcript. Lines are told
        // before the write, so a command that fails to go out is listed too.
        std::string_view lines = shown != nullptr ? std::string_view(shown) : text;
        while (!lines.empty()) {
            size_t end = lines.find('\n');
            std::string_view line = lines.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            options_.transcript->Sent(std::string(line));
            // A last line without '\n' needs its own case: npos + 1 wraps to 0 and the loop would
            // never end.
            lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        }
    }
    Bound bound;
    const int budget = BudgetMs(false, &bound);
    Result<void> written =
        budget > 0 ? stream_.WriteAll(text.data(), text.size(), budget) : Result<void>::Fail(B_MAIL_ACCESS_ERROR, "");
    if (written.ok())
        return true;
    // With a budget of 0 no write was tried, so failure() may still speak of an earlier call; that
    // is why the budget is tested with it.
    if (budget > 0 && stream_.failure() == TlsStream::Failure::kCancelled)
        error_ = kStopped;
    else if (budget == 0 || stream_.failure() == TlsStream::Failure::kTimeout)
        error_ = bound == Bound::kIo ? "timed out: the server took no data for io_timeout (" +
                                           std::to_string(options_.io_timeout_s) + " s)"
                                     : TimedOut(bound);
    else
        error_ = written.message();
    return false;
}

// Returns at least one byte or -1 with error_ set; a closed connection counts as an error, so 0 is
// never returned.
ssize_t LineSession::Read(char* space, size_t size, bool grace)
{
    const int64_t window_ms = static_cast<int64_t>(options_.io_timeout_s) * 1000;
    for (;;) {
        // Progress is the rate over io_timeout seconds spent waiting for
        // this answer (time spent writing the Maildir does not count).
        if (options_.min_rate > 0 && rate_waited_ms_ >= window_ms) {
            if (rate_bytes_ == 0) {
                error_ = "timed out: no answer for io_timeout (" + std::to_string(options_.io_timeout_s) + " s)";
                return -1;
            }
            // With min_rate 1024 and io_timeout 60, a window must bring 61440 bytes.
            if (rate_bytes_ < static_cast<uint64_t>(options_.min_rate) * static_cast<uint64_t>(options_.io_timeout_s)) {
                error_ = "timed out: fewer than " + std::to_string(options_.min_rate) + " bytes/s (min_rate) for " +
                         std::to_string(options_.io_timeout_s) + " s (io_timeout): " + std::to_string(rate_bytes_) +
                         " bytes in that time";
                return -1;
            }
            // Each window is judged alone, so a fast start cannot make up for a later stall.
            rate_bytes_ = 0;
            rate_waited_ms_ = 0;
        }
        Bound bound;
        const int budget = BudgetMs(true, &bound);
        const auto start = Clock::now();
        Result<size_t> n =
            budget > 0 ? stream_.Read(space, size, budget) : Result<size_t>::Fail(B_MAIL_ACCESS_ERROR, "");
        rate_waited_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (n.ok() && n.value() > 0) {
            rate_bytes_ += n.value();
            return static_cast<ssize_t>(n.value());
        }
        if (n.ok()) {
            error_ = "connection closed by server";
            return -1;
        }
        const bool timed_out = budget == 0 || stream_.failure() == TlsStream::Failure::kTimeout;
        if (stream_.failure() == TlsStream::Failure::kCancelled && budget > 0) {
            // Once logged in, answers in flight are still worth reading
            // for a moment; before that, the session just ends.
            if (grace && Stopping())
                continue;
            error_ = kStopped;
            return -1;
        }
        if (timed_out && bound == Bound::kRate) {
            // Waits are counted in whole milliseconds, rounded down, and may add up to just under
            // the window; raising the count makes sure the top judges it on the next pass.
            rate_waited_ms_ = std::max(rate_waited_ms_, window_ms);
            continue; // the rate is judged at the top
        }
        if (timed_out) {
            error_ = TimedOut(bound);
            return -1;
        }
        error_ = n.message();
        return -1;
    }
}
