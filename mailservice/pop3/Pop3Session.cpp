// POP3 client session.
//   RFC 1939  Post Office Protocol - Version 3
//   RFC 2449  POP3 Extension Mechanism (CAPA, PIPELINING, RESP-CODES)
//   RFC 3206  The SYS and AUTH POP Response Codes
//   RFC 2595  Using TLS with IMAP, POP3 and ACAP (STLS)
//   RFC 1939  section 7, APOP
//   RFC 5034  The POP3 SASL Authentication Mechanism (AUTH)
//   RFC 4616, 5802, 7677, 7628  PLAIN, SCRAM-SHA-1/-256, OAUTHBEARER (SaslClient)
//   RFC 8314  Cleartext Considered Obsolete (implicit TLS on 995)
#include <mailservice/pop3/Pop3Session.h>

#include <mailservice/common/Log.h>
#include <mailservice/line/SessionTranscript.h>
#include <mailservice/sasl/SaslClient.h>

#include <kit/mailwire/MailDefs.h>
#include <kit/support/Secret.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

namespace {

constexpr const char* kStopped = LineSession::kStopped;

constexpr size_t kMaxCapaLines = 1000;
// A UIDL is 1 to 70 characters (RFC 1939 7); notes show up to 80 of one.
constexpr size_t kMaxUidlLength = 70;
constexpr size_t kMaxUidlShown = 80;
// Each round of AUTH is one challenge; a SASL exchange that goes on longer
// is not one of the mechanisms offered.
constexpr int kMaxSaslRounds = 8;
// The unstuffed LF text of a message is never longer than the size LIST
// gave (CRLF octets); servers that count a little off get an eighth more
// and 64 KiB besides.
constexpr uint64_t kSizeSlackShare = 8;
constexpr uint64_t kSizeSlackBytes = 64 * 1024;
constexpr int kMsPerSecond = 1000;

// What UIDL said of a message, as bits.
enum : uint8_t { kGiven = 1, kTwice = 2 };

std::string Upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool ParseNumber(std::string_view s, uint64_t* value)
{
    if (s.empty())
        return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// "n rest" from a LIST or UIDL line.
bool SplitListing(std::string_view line, uint64_t* number, std::string_view* rest)
{
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return false;
    *rest = line.substr(sp + 1);
    while (!rest->empty() && rest->back() == ' ')
        rest->remove_suffix(1);
    return ParseNumber(line.substr(0, sp), number) && *number > 0 && !rest->empty();
}

// a + b, or UINT64_MAX where that would wrap.
uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// How many bytes the answer to RETR or TOP of a message LIST gave as
// `listed` bytes may carry.
uint64_t AnswerBound(uint64_t listed)
{
    return SaturatingAdd(SaturatingAdd(listed, listed / kSizeSlackShare), kSizeSlackBytes);
}

// `length` bytes as lower-case hex digits, appended to *out.
void AppendHex(const unsigned char* bytes, size_t length, std::string* out)
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        *out += kHex[bytes[i] >> 4];
        *out += kHex[bytes[i] & 15];
    }
}

// The record key of a message whose UIDL it shares with others, under
// keep_on_server: its UIDL, its header digest and how many before it in the
// listing had both, hashed into one printable UIDL of 65 characters ("~"
// and 64 hex digits), which the record holds as any other.
std::string SharedUidlKey(std::string_view uidl, const std::string& header_hex, size_t ordinal)
{
    std::string text = std::string(uidl) + '\n' + header_hex + '\n' + std::to_string(ordinal);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string key = "~";
    AppendHex(digest, length, &key);
    return key;
}

} // namespace

Pop3Session::Pop3Session(const FetchOptions& options, const PopLogin& login, const Pop3Host& host,
                         MaildirWriter& maildir, UidlLedger& ledger, UidlLedger& digests)
    : options_(options), login_(login), host_(host), delivery_(maildir, ledger, digests, Delivery::kWriters),
      line_(options, login, kStopGraceMs)
{
    line_.OnStop([this] { StopQueueing(); });
}

void Pop3Session::SetState(State next)
{
    state_ = next;
}

FetchReport Pop3Session::Run()
{
    line_.Begin();
    SetState(State::kConnect);
    while (state_ != State::kDone) {
        State next = State::kDone;
        switch (state_) {
        case State::kConnect: next = DoConnect(); break;
        case State::kGreeting: next = DoGreeting(); break;
        case State::kCapa: next = DoCapa(); break;
        case State::kStartTls: next = DoStartTls(); break;
        case State::kAuth: next = DoAuth(); break;
        case State::kList: next = DoList(); break;
        case State::kUidl: next = DoUidl(); break;
        case State::kPlan: next = DoPlan(); break;
        case State::kStat: next = DoStat(); break;
        case State::kTransfer: next = DoTransfer(); break;
        case State::kQuit: next = DoQuit(); break;
        case State::kDone: break;
        }
        SetState(next);
    }
    // A session that broke off after some deliveries: they and their record
    // are made durable; their DELEs go out next time.
    delivery_.Close();
    report_.delivered = static_cast<int>(delivery_.delivered());
    report_.bytes = delivery_.delivered_bytes();
    line_.Close();
    report_.CloseNotes();
    report_.detail = Scrub(report_.detail);
    for (std::string& note : report_.notes)
        note = Scrub(std::move(note));
    line_.ForgetSecrets();
    return report_;
}

void Pop3Session::LeaveOnServer(const Message& m, const std::string& why)
{
    report_.LeaveOnServer("message " + std::to_string(m.number) + " (UIDL " + UidlShown(m) + ", " +
                          std::to_string(m.size) + " bytes) left on the server: " + why);
}

void Pop3Session::StopQueueing()
{
    to_send_.clear();
    next_listed_ = messages_.size();
}

Pop3Session::State Pop3Session::Finish()
{
    if (line_.stopping())
        return Fail(B_MAIL_ACCESS_ERROR, std::string(kStopped) + "; the rest waits for the next check");
    if (report_.left_on_server() > 0)
        return Fail(B_MAIL_ACCESS_ERROR, report_.LeftOnServerDetail());
    return Succeeded();
}

Pop3Session::State Pop3Session::Fail(int32_t status, const std::string& detail)
{
    report_.status = status;
    report_.detail = detail;
    return State::kDone;
}

Pop3Session::State Pop3Session::IoFailed(std::string_view command)
{
    return Fail(B_MAIL_ACCESS_ERROR, std::string(command) + ": " + line_.error());
}

Pop3Session::State Pop3Session::SystemFailed(int rc, std::string_view step)
{
    return Fail(rc, std::string(step) + ": " + std::strerror(rc));
}

Pop3Session::State Pop3Session::Succeeded()
{
    report_.status = 0;
    report_.detail = "ok";
    return State::kDone;
}

Pop3Session::State Pop3Session::ServerRefused(int32_t status, const char* what, std::string_view text)
{
    return Fail(status, std::string(what) + ": server said: -ERR " + Shown(text));
}

std::optional<Pop3Session::State> Pop3Session::NotOk(const Pop3Reader::Item& item, const char* command)
{
    return NotOk(item, command, Refusal {});
}

std::optional<Pop3Session::State> Pop3Session::NotOk(const Pop3Reader::Item& item, const char* command,
                                                     const Refusal& refusal)
{
    if (item.kind == Pop3Reader::Kind::kOk)
        return std::nullopt;
    if (item.kind != Pop3Reader::Kind::kErr)
        return IoFailed(command);
    // Made before `item.text` (in the reader) is read past.
    State next = refusal.login ? LoginRefused(item.text)
                               : ServerRefused(refusal.status, refusal.what ? refusal.what : command, item.text);
    DropAhead();
    return next;
}

Pop3Session::State Pop3Session::LoginRefused(std::string_view text)
{
    // With response codes offered, the server tells a refused secret from a
    // login that fails for a reason of its own (a mailbox in use, a login
    // too soon, a system failure); only the first is the password's fault.
    int32_t status = B_MAIL_WRONG_PASSWORD;
    const char* what = "login refused";
    if (caps_.count("RESP-CODES") || caps_.count("AUTH-RESP-CODE")) {
        if (text.size() > 2 && text.front() == '[') {
            size_t close = text.find(']');
            std::string code = close == std::string_view::npos ? std::string() : Upper(text.substr(1, close - 1));
            if (code == "IN-USE" || code == "LOGIN-DELAY" || code == "SYS" || code.rfind("SYS/", 0) == 0) {
                status = B_MAIL_ACCESS_ERROR;
                what = "login not possible now";
            }
        }
    }
    return ServerRefused(status, what, text);
}

void Pop3Session::DropAhead()
{
    if (sent_ahead_ == 0)
        return;
    // Nothing read here can change the outcome: the session has a moment
    // more, and any failure only ends the reading.
    line_.LimitCheckTo(kDropAheadMs);
    for (; sent_ahead_ > 0; --sent_ahead_) {
        // A refused login leaves the session where commands of a logged-in
        // one get -ERR; anything else is not an answer to them.
        if (Receive().kind != Pop3Reader::Kind::kErr)
            break;
    }
    sent_ahead_ = 0;
}

std::string Pop3Session::Shown(std::string_view text, size_t max_shown) const
{
    return Log::Printable(Scrub(std::string(text)), max_shown);
}

Pop3Reader::Item Pop3Session::Receive()
{
    const Pop3Reader::Item failed {Pop3Reader::Kind::kError, {}};
    for (;;) {
        Pop3Reader::Item item = reader_.Next();
        if (item.kind == Pop3Reader::Kind::kError) {
            line_.SetError("protocol violation: " + reader_.error());
            return item;
        }
        if (item.kind != Pop3Reader::Kind::kNeedMore) {
            if (item.kind != Pop3Reader::Kind::kData && item.kind != Pop3Reader::Kind::kLine)
                line_.AnswerEnded(); // the next one is measured afresh
            if (options_.transcript != nullptr)
                Tell(item);
            return item;
        }
        char* space = reader_.WriteSpace(); // before WriteSpaceSize(): it may make room
        // Once logged in, answers in flight are still worth reading for a
        // moment after a stop request; before that, the session just ends.
        ssize_t n = line_.Read(space, reader_.WriteSpaceSize(), state_ == State::kTransfer || state_ == State::kQuit);
        if (n <= 0)
            return failed;
        reader_.Commit(static_cast<size_t>(n));
    }
}

void Pop3Session::Tell(const Pop3Reader::Item& item) const
{
    const char* prefix = item.kind == Pop3Reader::Kind::kOk         ? "+OK"
                         : item.kind == Pop3Reader::Kind::kErr      ? "-ERR"
                         : item.kind == Pop3Reader::Kind::kContinue ? "+"
                                                                    : "";
    if (item.kind == Pop3Reader::Kind::kLine)
        options_.transcript->Received(Shown(item.text));
    else if (*prefix != '\0')
        options_.transcript->Received(prefix + (item.text.empty() ? std::string() : " " + Shown(item.text)));
}

Pop3Session::State Pop3Session::StartTls()
{
    Result<void> started = line_.StartTls(host_.name, host_.is_ip);
    if (started.ok())
        return State::kGreeting;
    if (line_.answered_not_tls()) {
        const std::string at = host_.Canonical();
        return Fail(started.status(), started.message() + " (" + at +
                                          " is a plaintext port?): for STLS on it write the host as pop3://" + at +
                                          ", or use the server's TLS port (usually 995)");
    }
    return Fail(started.status(), started.message());
}

Pop3Session::State Pop3Session::DoConnect()
{
    if (Result<void> connected = line_.Connect(host_.name, host_.port); !connected.ok())
        return Fail(connected.status(), connected.message());
    if (host_.security == Pop3Host::Security::kImplicitTls)
        return StartTls();
    return State::kGreeting;
}

Pop3Session::State Pop3Session::AwaitGreetingOrProbe()
{
    if (line_.BudgetMs(true) <= kGreetingProbeMs)
        return State::kGreeting;        // the greeting's wait is as short as the probe's anyway
    char* space = reader_.WriteSpace(); // before WriteSpaceSize(): it may make room
    Result<size_t> n = line_.ReadOnce(space, reader_.WriteSpaceSize(), kGreetingProbeMs);
    if (n.ok() && n.value() > 0)
        reader_.Commit(n.value());
    if (n.ok() || line_.failure() != TlsStream::Failure::kTimeout)
        return State::kGreeting; // a greeting, a close or a stop: read and reported as usual

    probed_ = true;
    const int seconds = std::clamp(line_.BudgetMs(false) / kMsPerSecond, 1, kProbeHandshakeS);
    // Only how the server answered the hello counts, not whether it worked.
    (void)line_.ProbeTls(host_.name, host_.is_ip, seconds);
    if (line_.failure() == TlsStream::Failure::kCancelled)
        return Fail(B_MAIL_ACCESS_ERROR, kStopped);
    if (line_.answered_tls()) {
        line_.TellTls();
        const std::string at = host_.Canonical();
        return Fail(B_MAIL_ACCESS_ERROR, "greeting: none in " + std::to_string(kGreetingProbeMs / kMsPerSecond) +
                                             " s, and the server answered a TLS hello: this port speaks TLS: use "
                                             "pop3s://" +
                                             at);
    }
    // A slow server: what it made of the hello is unknown, so the session
    // starts again on a connection of its own, waiting as long as it may.
    line_.Restart(); // the new connection's greeting is measured afresh
    reader_.Reset();
    return State::kConnect;
}

Pop3Session::State Pop3Session::DoGreeting()
{
    if (host_.security == Pop3Host::Security::kStartTls && !line_.tls() && !probed_) {
        if (State next = AwaitGreetingOrProbe(); next != State::kGreeting)
            return next;
    }
    Pop3Reader::Item item = Receive();
    const bool broken = item.kind != Pop3Reader::Kind::kOk && item.kind != Pop3Reader::Kind::kErr;
    if (broken && host_.security == Pop3Host::Security::kStartTls && !line_.tls())
        return Fail(B_MAIL_ACCESS_ERROR, "greeting: " + line_.error() + " (if " + host_.Canonical() +
                                             " expects TLS from the start, write the host as pop3s://" +
                                             host_.Canonical() + ")");
    if (auto end = NotOk(item, "greeting"))
        return *end;
    // A server that offers APOP puts its time stamp, "<...>", in the greeting.
    apop_stamp_.clear();
    size_t open = item.text.find('<');
    size_t close = open == std::string_view::npos ? open : item.text.find('>', open);
    if (close != std::string_view::npos && close > open + 1) {
        std::string_view stamp = item.text.substr(open, close - open + 1);
        if (stamp.find(' ') == std::string_view::npos && stamp.find('@') != std::string_view::npos)
            apop_stamp_ = std::string(stamp);
    }
    return State::kCapa;
}

Pop3Session::State Pop3Session::DoCapa()
{
    caps_.clear();
    sasl_.clear();
    if (!Send("CAPA\r\n"))
        return IoFailed("CAPA");
    Pop3Reader::Item item = Receive();
    if (item.kind == Pop3Reader::Kind::kOk) {
        reader_.Expect(Pop3Reader::Mode::kLines);
        for (size_t lines = 0;; ++lines) {
            item = Receive();
            if (item.kind == Pop3Reader::Kind::kEnd)
                break;
            if (item.kind != Pop3Reader::Kind::kLine || lines >= kMaxCapaLines)
                return Fail(B_MAIL_ACCESS_ERROR,
                            "CAPA: " + (lines >= kMaxCapaLines ? std::string("too many lines") : line_.error()));
            std::string line = Upper(item.text);
            size_t sp = line.find(' ');
            caps_.insert(line.substr(0, sp));
            if (line.substr(0, sp) == "SASL" && sp != std::string::npos) {
                std::string_view rest(line);
                rest.remove_prefix(sp + 1);
                while (!rest.empty()) {
                    size_t next = rest.find(' ');
                    if (next != 0)
                        sasl_.insert(std::string(rest.substr(0, next)));
                    if (next == std::string_view::npos)
                        break;
                    rest.remove_prefix(next + 1);
                }
            }
        }
    } else if (item.kind != Pop3Reader::Kind::kErr) {
        return IoFailed("CAPA");
    }
    // -ERR: an old server without CAPA; no extensions then.
    if (host_.security == Pop3Host::Security::kStartTls && !line_.tls()) {
        if (caps_.count("STLS"))
            return State::kStartTls;
        if (!PlaintextAllowed())
            return Fail(B_MAIL_ACCESS_ERROR, "server does not offer STLS: use its TLS port (pop3s://" + host_.name +
                                                 " or " + host_.name + ":995)");
    }
    if (options_.transcript != nullptr)
        options_.transcript->Capabilities(caps_, sasl_);
    return State::kAuth;
}

Pop3Session::State Pop3Session::DoStartTls()
{
    if (!Send("STLS\r\n"))
        return IoFailed("STLS");
    if (auto end = NotOk(Receive(), "STLS", {.what = "STLS refused"}))
        return *end;
    // Anything that came after the +OK in plaintext could have been put there
    // by someone on the path: drop it, and forget what CAPA said before TLS.
    reader_.Reset();
    caps_.clear();
    sasl_.clear();
    if (State next = StartTls(); next != State::kGreeting)
        return next;
    return State::kCapa;
}

std::string Pop3Session::ChooseMechanism(std::string* problem) const
{
    auto offered = [&](const char* name) { return sasl_.count(name) != 0 && SaslClient::Supported(name); };
    const std::string& forced = options_.auth;
    if (!forced.empty()) {
        std::string name = Upper(forced);
        if (name == "USER")
            return name;
        if (name == "APOP") {
            if (apop_stamp_.empty())
                *problem = "the server does not offer APOP (no time stamp in its greeting; auth = \"apop\")";
            return apop_stamp_.empty() ? std::string() : name;
        }
        if (!offered(name.c_str())) {
            *problem = "the server does not offer AUTH " + name + " (auth = \"" + forced + "\")";
            return std::string();
        }
        return name;
    }
    // The strongest the server offers. A token (OAUTHBEARER, XOAUTH2) is
    // only ever sent when the account's entry asks for it, and so is APOP:
    // many servers show a time stamp in their greeting without keeping the
    // secret APOP needs, and refuse it for a good password.
    for (const char* name : {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"})
        if (offered(name))
            return name;
    return "USER";
}

Pop3Session::State Pop3Session::DoAuth()
{
    if (!line_.tls() && !PlaintextAllowed())
        return Fail(B_MAIL_ACCESS_ERROR, "refusing to send a password without TLS");
    std::string problem;
    std::string mechanism = ChooseMechanism(&problem);
    if (mechanism.empty())
        return Fail(B_MAIL_ACCESS_ERROR, problem);
    if (mechanism == "USER")
        return DoUserPass();
    if (mechanism == "APOP")
        return DoApop();
    return DoSasl(mechanism);
}

Pop3Session::State Pop3Session::DoSasl(const std::string& mechanism)
{
    // A SCRAM key derivation ends on the stop request and at check_timeout.
    SaslClient client(mechanism, login_.user, login_.password.View(), host_.name, host_.port,
                      {options_.stop, line_.check_deadline()});
    Result<std::string> initial = client.Start();
    if (!initial.ok())
        return Fail(B_MAIL_ACCESS_ERROR, "AUTH " + initial.message());
    SecretString command = SecretString::Join({"AUTH ", mechanism, " ", initial.value(), "\r\n"});
    line_.KeepSecret(initial.value());
    bool sent = Send(command.View(), ("AUTH " + mechanism + " ********\r\n").c_str());
    command.Clear();
    if (!sent)
        return IoFailed("AUTH");
    for (int round = 0; round < kMaxSaslRounds; ++round) {
        Pop3Reader::Item item = Receive();
        if (item.kind != Pop3Reader::Kind::kContinue) {
            if (auto end = NotOk(item, "AUTH", {.login = true}))
                return *end;
            if (!client.ServerVerified())
                return Fail(B_MAIL_ACCESS_ERROR, "AUTH " + mechanism +
                                                     ": the server let us in without proving that it knows the "
                                                     "password");
            return LoggedIn(("AUTH " + mechanism).c_str());
        }
        if (SaslClient::OneStep(mechanism)) // its one response went with the command
            return Fail(B_MAIL_ACCESS_ERROR,
                        "AUTH " + mechanism + ": the server asked for more than the initial response");
        Result<std::string> response = client.Step(item.text);
        if (!response.ok() && client.interrupted() != SaltedPassword::Outcome::kDone)
            return Fail(B_MAIL_ACCESS_ERROR, "AUTH " + response.message() + ": " +
                                                 (client.interrupted() == SaltedPassword::Outcome::kStopped
                                                      ? std::string(kStopped)
                                                      : line_.TimedOut(LineSession::Bound::kCheck)));
        if (!response.ok()) {
            // Cancel the exchange (RFC 5034 4); the server answers -ERR.
            if (Send("*\r\n"))
                Receive();
            return Fail(B_MAIL_ACCESS_ERROR, "AUTH " + response.message());
        }
        SecretString line = SecretString::Join({response.value(), "\r\n"});
        line_.KeepSecret(response.value());
        sent = Send(line.View(), "********");
        line.Clear();
        if (!sent)
            return IoFailed("AUTH");
    }
    return Fail(B_MAIL_ACCESS_ERROR, "AUTH " + mechanism + ": the exchange does not end");
}

Pop3Session::State Pop3Session::DoApop()
{
    // The digest of the time stamp and the secret (RFC 1939 7), in hex.
    SecretString text = SecretString::Join({apop_stamp_, login_.password.View()});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool hashed = EVP_Digest(text.View().data(), text.size(), digest, &length, EVP_md5(), nullptr) == 1;
    text.Clear();
    if (!hashed)
        return Fail(B_MAIL_ACCESS_ERROR, "APOP: cannot compute the digest");
    std::string command = "APOP " + login_.user + " ";
    AppendHex(digest, length, &command);
    command += "\r\n";
    OPENSSL_cleanse(digest, sizeof digest);
    bool sent = Send(command, ("APOP " + login_.user + " ********\r\n").c_str());
    WipeSecret(command);
    if (!sent)
        return IoFailed("APOP");
    if (auto end = NotOk(Receive(), "APOP", {.login = true}))
        return *end;
    return LoggedIn("APOP");
}

Pop3Session::State Pop3Session::DoUserPass()
{
    // With PIPELINING, USER goes out with PASS: USER changes nothing, and
    // PASS is the last command before the answer that completes the login.
    const bool together = Pipelining();
    const std::string user = "USER " + login_.user + "\r\n";
    const Refusal user_refused {.status = B_MAIL_UNKNOWN_USER, .what = "user refused"};
    if (!together) {
        if (!Send(user))
            return IoFailed("USER");
        if (auto end = NotOk(Receive(), "USER", user_refused))
            return *end;
    }
    const std::string before = together ? user : std::string();
    SecretString command = SecretString::Join({before, "PASS ", login_.password.View(), "\r\n"});
    bool sent = Send(command.View(), (before + "PASS ********\r\n").c_str());
    command.Clear();
    if (!sent)
        return IoFailed(together ? "USER" : "PASS");
    if (together) {
        sent_ahead_ = 1; // PASS: dropped unread when USER is refused
        if (auto end = NotOk(Receive(), "USER", user_refused))
            return *end;
        sent_ahead_ = 0;
    }
    if (auto end = NotOk(Receive(), "PASS", {.login = true}))
        return *end;
    return LoggedIn("USER/PASS");
}

Pop3Session::State Pop3Session::LoggedIn(const char* mechanism)
{
    if (options_.transcript != nullptr)
        options_.transcript->LoggedIn(mechanism);
    return options_.stat_only ? State::kStat : State::kList;
}

// The read-only session's one question: how much is waiting.
Pop3Session::State Pop3Session::DoStat()
{
    if (!Send("STAT\r\n"))
        return IoFailed("STAT");
    Pop3Reader::Item item = Receive();
    if (auto end = NotOk(item, "STAT"))
        return *end;
    uint64_t count = 0, octets = 0;
    std::string_view text = item.text;
    size_t sp = text.find(' ');
    if (sp == std::string_view::npos || !ParseNumber(text.substr(0, sp), &count) ||
        !ParseNumber(text.substr(sp + 1, text.find(' ', sp + 1) - (sp + 1)), &octets))
        return Fail(B_MAIL_ACCESS_ERROR, "STAT: malformed answer");
    if (options_.transcript != nullptr)
        options_.transcript->Mailbox(count, octets);
    return State::kQuit;
}

std::string Pop3Session::UidlText(const Message& m) const
{
    if (m.uidl != kNoUidl)
        return std::string(delivery_.Uidl(m.uidl));
    auto it = unusable_uidls_.find(m.number);
    return it == unusable_uidls_.end() ? std::string() : it->second;
}

std::string Pop3Session::UidlShown(const Message& m) const
{
    const std::string uidl = UidlText(m);
    return uidl.empty() ? std::string("none") : Shown(uidl, kMaxUidlShown);
}

size_t Pop3Session::FindNumber(uint64_t number, size_t hint) const
{
    if (by_number_.empty()) {
        if (hint < messages_.size() && messages_[hint].number == number)
            return hint;
        auto it = std::lower_bound(messages_.begin(), messages_.end(), number,
                                   [](const Message& m, uint64_t n) { return m.number < n; });
        return it != messages_.end() && it->number == number ? static_cast<size_t>(it - messages_.begin()) : SIZE_MAX;
    }
    auto it = std::lower_bound(by_number_.begin(), by_number_.end(), number,
                               [this](uint32_t i, uint64_t n) { return messages_[i].number < n; });
    return it != by_number_.end() && messages_[*it].number == number ? *it : SIZE_MAX;
}

bool Pop3Session::PeekCommand(Command* command)
{
    while (next_listed_ < messages_.size() && messages_[next_listed_].first == Command::kNone)
        ++next_listed_;
    if (next_listed_ < messages_.size()) {
        *command = Make(static_cast<Command::Kind>(messages_[next_listed_].first), next_listed_);
        return true;
    }
    if (to_send_.empty())
        return false;
    *command = to_send_.front();
    return true;
}

void Pop3Session::PopCommand()
{
    if (next_listed_ < messages_.size())
        ++next_listed_;
    else
        to_send_.pop_front();
}

Pop3Session::State Pop3Session::DoList()
{
    // With PIPELINING, LIST and UIDL go out together, once the login is
    // answered.
    if (!Send(Pipelining() ? "LIST\r\nUIDL\r\n" : "LIST\r\n"))
        return IoFailed("LIST");
    if (auto end = NotOk(Receive(), "LIST"))
        return *end;
    reader_.Expect(Pop3Reader::Mode::kLines);
    bool in_order = true;
    for (;;) {
        Pop3Reader::Item item = Receive();
        if (item.kind == Pop3Reader::Kind::kEnd)
            break;
        if (item.kind != Pop3Reader::Kind::kLine)
            return IoFailed("LIST");
        uint64_t number = 0, size = 0;
        std::string_view rest;
        if (!SplitListing(item.text, &number, &rest))
            return Fail(B_MAIL_ACCESS_ERROR, "LIST: malformed line");
        if (!ParseNumber(rest.substr(0, rest.find(' ')), &size) || number > UINT32_MAX ||
            messages_.size() >= kMaxMessages)
            return Fail(B_MAIL_ACCESS_ERROR, "LIST: malformed or repeated entry");
        if (!messages_.empty() && number <= messages_.back().number)
            in_order = false;
        Message m {};
        m.number = static_cast<uint32_t>(number);
        m.uidl = kNoUidl;
        m.keyed = false;
        m.first = Command::kNone;
        m.size = size;
        messages_.push_back(m);
    }
    if (!in_order && !IndexByNumber())
        return Fail(B_MAIL_ACCESS_ERROR, "LIST: malformed or repeated entry");
    return State::kUidl;
}

bool Pop3Session::IndexByNumber()
{
    // Servers list in ascending order; any other order is sorted once, so
    // that finding a number stays a binary search.
    by_number_.resize(messages_.size());
    for (size_t i = 0; i < by_number_.size(); ++i)
        by_number_[i] = static_cast<uint32_t>(i);
    std::sort(by_number_.begin(), by_number_.end(),
              [this](uint32_t a, uint32_t b) { return messages_[a].number < messages_[b].number; });
    for (size_t i = 1; i < by_number_.size(); ++i) {
        if (messages_[by_number_[i]].number == messages_[by_number_[i - 1]].number)
            return false;
    }
    return true;
}

Pop3Session::State Pop3Session::DoUidl()
{
    if (!Pipelining() && !Send("UIDL\r\n"))
        return IoFailed("UIDL");
    Pop3Reader::Item item = Receive();
    if (item.kind == Pop3Reader::Kind::kErr) {
        // No UIDL: messages are fetched and deleted as they are delivered.
        // Keeping them on the server would deliver each again every time.
        if (options_.keep_on_server)
            return Fail(B_MAIL_ACCESS_ERROR, "server has no UIDL; cannot keep mail on it without duplicates");
        return State::kPlan;
    }
    if (item.kind != Pop3Reader::Kind::kOk)
        return IoFailed("UIDL");
    have_uidl_ = true;
    reader_.Expect(Pop3Reader::Mode::kLines);
    // Every UIDL the server gives that the record could hold: what is
    // recorded and no longer among them is pruned. A UIDL shared by two
    // messages stays recorded (a copy delivered under it is still there).
    // The ledger holds each listed UIDL once (UidlLedger::Listed).
    delivery_.BeginListing();
    std::vector<uint8_t> given(messages_.size(), 0); // what UIDL said of each message
    size_t hint = 0;
    for (;;) {
        item = Receive();
        if (item.kind == Pop3Reader::Kind::kEnd)
            break;
        if (item.kind != Pop3Reader::Kind::kLine)
            return IoFailed("UIDL");
        uint64_t number = 0;
        std::string_view rest;
        if (!SplitListing(item.text, &number, &rest))
            return Fail(B_MAIL_ACCESS_ERROR, "UIDL: malformed line");
        const size_t at = FindNumber(number, hint);
        if (at == SIZE_MAX) {
            report_.AddNote("UIDL " + Shown(rest, kMaxUidlShown) + " given for message " + std::to_string(number) +
                            ", which LIST did not give; ignored");
            continue;
        }
        hint = at + 1;
        Message& m = messages_[at];
        if (given[at]) {
            m.keyed = false; // two UIDLs for one message: neither can be trusted
            given[at] |= kTwice;
            continue;
        }
        given[at] = kGiven;
        if (!UidlLedger::Valid(rest)) {
            // Over 70 characters or not printable: never recorded.
            // Kept for the notes; a prefix of over 70 characters is as unusable.
            unusable_uidls_[m.number] = std::string(rest.substr(0, std::max(kMaxUidlLength + 1, kMaxUidlShown)));
            continue;
        }
        const UidlLedger::Ref ref = delivery_.Listed(rest);
        if (ref == UidlSet::kNone)
            return Fail(ENOMEM, "UIDL: listing too large to hold");
        m.uidl = ref;
        m.keyed = true;
    }
    SortOutShared(given);
    // What the record holds and the server no longer lists is forgotten
    // once the keys of shared UIDLs are known too (SettleShared).
    return State::kPlan;
}

void Pop3Session::SortOutShared(const std::vector<uint8_t>& given)
{
    // A UIDL shared with another message tells neither apart.
    for (size_t i = 0; i < messages_.size(); ++i) {
        Message& m = messages_[i];
        if (m.uidl == kNoUidl)
            continue;
        if ((given[i] & kTwice) || !delivery_.ListedOnce(m.uidl))
            m.keyed = false;
        if (!(given[i] & kTwice) && !delivery_.ListedOnce(m.uidl))
            shared_.push_back(static_cast<uint32_t>(i));
    }
}

Pop3Session::State Pop3Session::DoPlan()
{
    // Digests left by a session that broke before QUIT was answered: the
    // messages they stand for may still be here. Their header blocks are
    // asked for whatever CAPA says: TOP is optional, and a server may have
    // it without naming it; a -ERR to TOP has the message fetched.
    const bool probe = delivery_.LoadRecordedDigests();
    for (size_t i = 0; i < messages_.size(); ++i) {
        const Command::Kind first = FirstCommand(i, probe);
        messages_[i].first = first;
        if (first == Command::kTop)
            ++tops_left_;
        else if (first == Command::kRetr)
            ++retr_left_;
    }
    return State::kTransfer;
}

Pop3Session::Command::Kind Pop3Session::FirstCommand(size_t index, bool probe)
{
    const Message& m = messages_[index];
    if (Keyed(m) && delivery_.Recorded(m.uidl)) // delivered before; its DELE never committed
        return options_.keep_on_server ? Command::kNone : Command::kDele;
    if (options_.max_message_size > 0 && m.size > options_.max_message_size) {
        LeaveOnServer(m, "larger than max_message_size (" + std::to_string(options_.max_message_size) + " bytes)");
        return Command::kNone;
    }
    if (have_uidl_ && !m.keyed) {
        const std::string uidl = UidlText(m);
        const char* why = uidl.empty()               ? "the server gave it no UIDL"
                          : !UidlLedger::Valid(uidl) ? "its UIDL is not usable (over 70 characters or not printable)"
                                                     : "its UIDL is shared with another message or given twice";
        if (options_.keep_on_server) {
            // A UIDL shared by several messages: their header blocks tell
            // them apart (SettleShared), where the server answers TOP,
            // named in CAPA or not.
            if (std::binary_search(shared_.begin(), shared_.end(), static_cast<uint32_t>(index))) {
                ++shared_tops_left_;
                shared_headers_.emplace(static_cast<uint32_t>(index), std::string());
                return Command::kTop;
            }
            LeaveOnServer(m, std::string(why) + "; with keep_on_server it cannot be fetched only once");
            return Command::kNone;
        }
        report_.AddNote("message " + std::to_string(m.number) + " (UIDL " + UidlShown(m) +
                        ") fetched and deleted without a record: " + why);
    }
    if (probe && !Keyed(m))
        return Command::kTop; // RETR or DELE once its header block is known
    return Command::kRetr;
}

void Pop3Session::MatchRecorded(size_t index, const std::string& hex)
{
    if (!delivery_.MatchRecorded(index, hex)) {
        to_send_.push_back(Make(Command::kRetr, index));
        ++retr_left_;
        return;
    }
    // Delivered by a session whose QUIT was never answered: delete it now.
    if (!options_.keep_on_server)
        to_send_.push_back(Make(Command::kDele, index));
}

bool Pop3Session::SettleShared()
{
    // Members with the same UIDL and header block are told apart by their
    // place among them: they are copies of one message, and which of them
    // is delivered makes no difference.
    std::unordered_map<std::string, size_t> seen;
    for (uint32_t index : shared_) {
        auto it = shared_headers_.find(index);
        if (it == shared_headers_.end())
            continue;
        Message& m = messages_[index];
        if (it->second.empty()) {
            LeaveOnServer(m, "its UIDL is shared with another message and the server did not give its header "
                             "block (TOP); with keep_on_server it cannot be fetched only once");
            continue;
        }
        const std::string uidl(delivery_.Uidl(m.uidl));
        const size_t ordinal = seen[uidl + '\n' + it->second]++;
        const UidlLedger::Ref ref = delivery_.Listed(SharedUidlKey(uidl, it->second, ordinal));
        if (ref == UidlSet::kNone)
            return false;
        m.uidl = ref;
        m.keyed = true;
        if (delivery_.Recorded(ref) || line_.stopping())
            continue;
        to_send_.push_back(Make(Command::kRetr, index));
        ++retr_left_;
    }
    shared_headers_.clear();
    return true;
}

// Delivered messages become durable (new/ fsynced, ledger saved); only then
// are their DELEs queued.
int Pop3Session::FlushBatch()
{
    std::vector<Delivery::Token> deletable;
    int rc = delivery_.MakeDurable(&deletable);
    if (rc != 0)
        return rc;
    // After a stop request no new DELE goes out; what was recorded is
    // deleted by the next check.
    if (!options_.keep_on_server && !line_.stopping()) {
        for (Delivery::Token i : deletable)
            to_send_.push_back(Make(Command::kDele, i));
    }
    return 0;
}

Pop3Session::State Pop3Session::DoTransfer()
{
    const bool pipelining = Pipelining();
    const size_t window = pipelining ? kWindowBytes : 0; // 0: one command at a time
    const size_t batch = !pipelining ? 1 : have_uidl_ ? kBatch : kBatchWithoutUidl;
    std::string out;
    for (;;) {
        Stopping(); // a stop request empties to_send_
        // Refill once half the window is answered, so writes stay few and
        // the server always has commands queued.
        if (in_flight_.empty() || (pipelining && in_flight_bytes_ <= window / 2)) {
            out.clear();
            Command c {};
            while (PeekCommand(&c)) {
                const std::string number = std::to_string(messages_[c.message].number);
                std::string line = c.kind == Command::kRetr   ? "RETR " + number + "\r\n"
                                   : c.kind == Command::kDele ? "DELE " + number + "\r\n"
                                                              : "TOP " + number + " 0\r\n";
                if (!in_flight_.empty() && in_flight_bytes_ + line.size() > window)
                    break;
                c.bytes = static_cast<uint32_t>(line.size());
                out += line;
                in_flight_bytes_ += c.bytes;
                in_flight_.push_back(c);
                PopCommand();
            }
            // The last DELEs take QUIT along: each is for a message already
            // durable, and no answer still to come can queue anything more.
            if (pipelining && !out.empty() && retr_left_ == 0 && tops_left_ == 0 && delivery_.pending() == 0 &&
                !line_.stopping() && !PeekCommand(&c)) {
                out += "QUIT\r\n";
                quit_sent_ = true;
            }
            if (!out.empty() && !Send(out))
                return IoFailed("sending commands");
        }
        if (in_flight_.empty()) {
            Command next {};
            if (delivery_.pending() == 0 && !PeekCommand(&next)) {
                if (!line_.stopping()) {
                    delivery_.DropUnmatchedDigests(); // every header block was seen: the rest are gone
                    if (have_uidl_)
                        delivery_.RetainListed();
                }
                return State::kQuit;
            }
            if (delivery_.pending() == 0)
                continue;
            if (int rc = FlushBatch(); rc != 0)
                return SystemFailed(rc, delivery_.failed_step());
            continue;
        }
        Command command = in_flight_.front();
        in_flight_.pop_front();
        in_flight_bytes_ -= command.bytes;
        const Message& m = messages_[command.message];
        Pop3Reader::Item item = Receive();
        if (command.kind == Command::kDele) {
            if (item.kind == Pop3Reader::Kind::kErr) {
                // Delivered, and still on the server: its UIDL (or header
                // digest) stays recorded, so the next check deletes it
                // again without fetching it. The others go on.
                LeaveOnServer(m, "delivered, but the server refused DELE: -ERR " + Shown(item.text));
                continue;
            }
            if (auto end = NotOk(item, "DELE"))
                return *end;
            delivery_.Deleted(command.message, Keyed(m) ? m.uidl : Delivery::kNoUidl);
            continue;
        }
        if (command.kind == Command::kTop) {
            std::string hex;
            if (item.kind == Pop3Reader::Kind::kOk) {
                State failed = ReceiveHeader(command.message, &hex);
                if (failed != State::kTransfer)
                    return failed;
            } else if (item.kind != Pop3Reader::Kind::kErr) {
                return IoFailed("TOP");
            }
            --tops_left_;
            if (auto shared = shared_headers_.find(static_cast<uint32_t>(command.message));
                shared != shared_headers_.end()) {
                shared->second = hex;
                if (--shared_tops_left_ == 0 && !SettleShared())
                    return Fail(ENOMEM, "UIDL: listing too large to hold");
                continue;
            }
            if (!line_.stopping())
                MatchRecorded(command.message, hex); // -ERR (no TOP after all): fetched again
            continue;
        }
        if (item.kind == Pop3Reader::Kind::kErr) {
            // The server will not send this one; the others still come.
            LeaveOnServer(m, "the server refused RETR: -ERR " + Shown(item.text));
        } else if (item.kind != Pop3Reader::Kind::kOk) {
            return IoFailed("RETR");
        } else {
            // After a stop request only a message whose delivery the record
            // keeps is delivered: the next check deletes it without fetching.
            // Any other would come again, so it is read and dropped.
            State failed = ReceiveMessage(command.message, !line_.stopping() || Keyed(m));
            if (failed != State::kTransfer)
                return failed;
        }
        --retr_left_;
        if (delivery_.pending() > 0 && (delivery_.pending() >= batch || retr_left_ == 0)) {
            if (int rc = FlushBatch(); rc != 0)
                return SystemFailed(rc, delivery_.failed_step());
        }
    }
}

Pop3Session::State Pop3Session::ReceiveMessage(size_t index, bool deliver)
{
    const Message& m = messages_[index];
    reader_.Expect(Pop3Reader::Mode::kData);
    int rc = deliver ? delivery_.Begin() : 0;
    if (rc != 0)
        return SystemFailed(rc, "cannot write to the Maildir");
    // What the size LIST gave allows (AnswerBound), but never past
    // max_message_size.
    uint64_t limit = AnswerBound(m.size);
    if (options_.max_message_size > 0)
        limit = std::min(limit, options_.max_message_size);
    uint64_t received = 0;
    for (;;) {
        Pop3Reader::Item item = Receive();
        if (item.kind == Pop3Reader::Kind::kEnd)
            break;
        if (item.kind != Pop3Reader::Kind::kData)
            return IoFailed("RETR");
        received = SaturatingAdd(received, item.text.size());
        if (!deliver)
            continue;
        if (received > limit) {
            // Read to its end (dropped), so the answers behind it stay in
            // step; it stays on the server.
            delivery_.Abort();
            deliver = false;
            LeaveOnServer(m, "larger than the server said (over " + std::to_string(limit) + " bytes)");
            continue;
        }
        rc = delivery_.Write(item.text.data(), item.text.size());
        if (rc != 0)
            return SystemFailed(rc, "cannot write to the Maildir");
    }
    if (!deliver)
        return State::kTransfer;
    rc = delivery_.Deliver(index, Keyed(m) ? m.uidl : Delivery::kNoUidl);
    if (rc != 0)
        return SystemFailed(rc, delivery_.failed_step());
    return State::kTransfer;
}

Pop3Session::State Pop3Session::ReceiveHeader(size_t index, std::string* hex)
{
    const Message& m = messages_[index];
    reader_.Expect(Pop3Reader::Mode::kData);
    const uint64_t limit = AnswerBound(m.size);
    uint64_t received = 0;
    HeaderDigest digest;
    for (;;) {
        Pop3Reader::Item item = Receive();
        if (item.kind == Pop3Reader::Kind::kEnd)
            break;
        if (item.kind != Pop3Reader::Kind::kData)
            return IoFailed("TOP");
        received = SaturatingAdd(received, item.text.size());
        if (received <= limit)
            digest.Feed(item.text.data(), item.text.size());
    }
    *hex = received <= limit ? digest.Hex() : std::string();
    return State::kTransfer;
}

Pop3Session::State Pop3Session::DoQuit()
{
    if (!quit_sent_ && !Send("QUIT\r\n"))
        return IoFailed("QUIT");
    if (options_.stat_only) {
        // Nothing to commit: the answer is read for the transcript only, and
        // a server that hangs up instead has still taken the login.
        Receive();
        return Succeeded();
    }
    if (!delivery_.NeedsCommit()) {
        // Nothing for the server to commit and nothing to record: its answer
        // cannot change the outcome, so the session ends without waiting.
        return Finish();
    }
    // Deletions take effect only with QUIT's +OK: without an answer the
    // server may or may not have removed them, and the record sends their
    // DELEs again at the next check (nothing is fetched twice).
    if (auto end = NotOk(Receive(), "QUIT (deletions unconfirmed: sent again at the next check)",
                         {.what = "QUIT (deletions not committed)"}))
        return *end;
    // The server has removed what was deleted: those UIDLs and digests need
    // no record.
    delivery_.Committed();
    return Finish();
}
