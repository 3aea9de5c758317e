// POP3 client session.
//   RFC 1939  Post Office Protocol - Version 3
//   RFC 2449  POP3 Extension Mechanism (CAPA, PIPELINING, RESP-CODES)
//   RFC 2595  Using TLS with IMAP, POP3 and ACAP (STLS)
//   RFC 5034  The POP3 SASL Authentication Mechanism (AUTH PLAIN)
//   RFC 8314  Cleartext Considered Obsolete (implicit TLS on 995)
#include "Pop3Session.h"

#include "Preconnector.h"

#include <MailKit.h>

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

// Bounds the CAPA reply, so a server that keeps sending lines without an end cannot hold the
// session in that loop.
constexpr size_t kMaxCapaLines = 1000;
// Printable() stops at this many characters and adds "...", so its result has 203 characters at
// most.
constexpr size_t kMaxDetail = 200;

std::string Upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Server text for a log line: printable ASCII only, bounded.
std::string Printable(std::string_view s)
{
    std::string out;
    for (char c : s) {
        if (out.size() >= kMaxDetail) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

// The whole text must be a number: "12a" fails because ptr stops at the a, and a value beyond 64
// bits fails through ec. On failure *value may already be changed, as "12a" leaves 12 in it.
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
    // "3 1200 " gives number 3 and rest "1200". rest is a view into line, so it is good only as
    // long as the text behind line is. A number of 0 is refused, because POP3 counts messages from
    // 1.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return false;
    *rest = line.substr(sp + 1);
    while (!rest->empty() && rest->back() == ' ')
        rest->remove_suffix(1);
    return ParseNumber(line.substr(0, sp), number) && *number > 0 && !rest->empty();
}

std::string Base64(const std::string& in)
{
    // EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte. Four bytes of
    // input reserve 4 * 2 + 1 = 9; n is then 8, and the resize cuts the NUL off.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// OPENSSL_cleanse is used because a plain memset just before clear() could be optimised away.
void Wipe(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

} // namespace

Pop3Session::Pop3Session(const FetchOptions& options, const PopLogin& login, const Pop3Host& host,
                         MaildirWriter& maildir, UidlLedger& ledger)
    : options_(options), login_(login), host_(host), maildir_(maildir), ledger_(ledger)
{
}

void Pop3Session::SetState(State next)
{
    state_ = next;
}

// Each step does its part of the dialogue and returns the state that follows: connect, greeting,
// CAPA, if needed STLS and CAPA again, login, listing, transfer, QUIT. A failing step returns
// kDone through Fail(), so the clean-up after the loop runs for good and bad endings alike.
FetchReport Pop3Session::Run()
{
    SetState(State::kConnect);
    while (state_ != State::kDone) {
        State next = State::kDone;
        switch (state_) {
        case State::kConnect: next = DoConnect(); break;
        case State::kGreeting: next = DoGreeting(); break;
        case State::kCapa: next = DoCapa(); break;
        case State::kStartTls: next = DoStartTls(); break;
        case State::kAuth: next = DoAuth(); break;
        case State::kListing: next = DoListing(); break;
        case State::kTransfer: next = DoTransfer(); break;
        case State::kQuit: next = DoQuit(); break;
        case State::kDone: break;
        }
        SetState(next);
    }
    // A transfer that broke off within a RETR leaves a partly written message behind, which must
    // not stay in progress.
    maildir_.Abort();
    if (!batch_.empty()) {
        // The session broke off after some deliveries: make them and their
        // record durable; their DELEs go out next time.
        maildir_.SyncNew();
        if (have_uidl_)
            ledger_.Sync();
    }
    stream_.Close();
    // Done last and in one place, so that the detail set by whichever step ended the session
    // passes through it.
    report_.detail = Scrub(report_.detail);
    return report_;
}

// login_begun_ is set at the top of DoAuth(), so true means that no credentials were sent and no
// message was fetched. That is what lets MailFetcher repeat the whole session with the same
// maildir and ledger.
bool Pop3Session::BrokeOnConnectionMadeAhead() const
{
    return adopted_ && !login_begun_ && report_.status == B_MAIL_ACCESS_ERROR;
}

// Going straight to kDone skips QUIT. A POP3 server removes messages only after QUIT, so DELEs
// already sent in a failed session are not committed, and their UIDLs stay in the ledger for the
// next one.
Pop3Session::State Pop3Session::Fail(int32_t status, const std::string& detail)
{
    report_.status = status;
    report_.detail = detail;
    return State::kDone;
}

Pop3Session::State Pop3Session::ServerRefused(int32_t status, const char* what, std::string_view text)
{
    return Fail(status, std::string(what) + ": server said: -ERR " + Printable(text));
}

std::string Pop3Session::Scrub(std::string text) const
{
    // A hostile server could echo what it was sent; never let the password
    // (plain or in its AUTH PLAIN form) reach a log through the detail.
    auto cut = [&](const std::string& secret) {
        if (secret.size() < 3)
            return;
        for (size_t at; (at = text.find(secret)) != std::string::npos;)
            text.replace(at, secret.size(), "***");
    };
    cut(login_.password);
    // Must be put together exactly as in DoAuth(), or the encoded form searched for below would
    // not be the one that was sent.
    std::string plain = std::string(1, '\0') + login_.user + std::string(1, '\0') + login_.password;
    std::string encoded = Base64(plain);
    cut(encoded);
    Wipe(plain);
    Wipe(encoded);
    return text;
}

// Both conditions count: the option alone does not permit plaintext to a remote peer. The answer
// depends on the connected stream, so it means something only after DoConnect().
bool Pop3Session::PlaintextAllowed() const
{
    return options_.allow_plaintext && stream_.peer_is_loopback();
}

bool Pop3Session::Send(const std::string& text)
{
    if (stream_.WriteAll(text.data(), text.size(), options_.io_timeout_s * 1000) != 0) {
        last_io_error_ = stream_.error();
        return false;
    }
    return true;
}

// Returns one complete item, reading from the stream as often as that takes. A timeout, a closed
// connection and a malformed reply all come back as kError with last_io_error_ set, which is why
// callers test for the kind they expect and put last_io_error_ in the detail otherwise.
Pop3Reader::Item Pop3Session::Receive()
{
    for (;;) {
        // The reader is asked before the socket: replies to pipelined commands often arrive
        // together, and reading first could wait for bytes that are already buffered.
        Pop3Reader::Item item = reader_.Next();
        if (item.kind == Pop3Reader::Kind::kError) {
            last_io_error_ = "protocol violation: " + reader_.error();
            return item;
        }
        if (item.kind != Pop3Reader::Kind::kNeedMore)
            return item;
        char* space = reader_.WriteSpace();
        ssize_t n = stream_.Read(space, reader_.WriteSpaceSize(), options_.io_timeout_s * 1000);
        if (n <= 0) {
            last_io_error_ = n == 0 ? "connection closed by server" : stream_.error();
            return {Pop3Reader::Kind::kError, {}};
        }
        reader_.Commit(static_cast<size_t>(n));
    }
}

Pop3Session::State Pop3Session::DoConnect()
{
    std::optional<Preconnector::Taken> ahead;
    if (options_.preconnector != nullptr)
        ahead = options_.preconnector->Take(host_.name, host_.port);
    // A connection attempt that was made ahead and failed counts as this session's attempt; its
    // error is reported without connecting again. Only an empty result leads to a connection of
    // its own.
    if (ahead && ahead->status != 0)
        return Fail(ahead->status, ahead->error);
    if (ahead) {
        stream_.Adopt(ahead->fd);
        adopted_ = true;
    } else {
        int rc = stream_.Connect(host_.name, host_.port, options_.connect_timeout_s);
        if (rc != 0)
            return Fail(rc, stream_.error());
    }
    // With kStartTls the stream stays in plaintext for the greeting and CAPA, and TLS starts in
    // DoStartTls().
    if (host_.security == Pop3Host::Security::kImplicitTls) {
        int rc = stream_.StartTls(host_.name, host_.is_ip, options_.ca_file, options_.connect_timeout_s);
        if (rc != 0)
            return Fail(rc, stream_.error());
    }
    return State::kGreeting;
}

Pop3Session::State Pop3Session::DoGreeting()
{
    Pop3Reader::Item item = Receive();
    if (item.kind == Pop3Reader::Kind::kErr)
        return ServerRefused(B_MAIL_ACCESS_ERROR, "greeting", item.text);
    if (item.kind != Pop3Reader::Kind::kOk)
        return Fail(B_MAIL_ACCESS_ERROR, "greeting: " + last_io_error_);
    return State::kCapa;
}

// Runs once, or a second time after STLS. Both sets are emptied first, so that they describe the
// current state of the connection only.
Pop3Session::State Pop3Session::DoCapa()
{
    caps_.clear();
    sasl_.clear();
    if (!Send("CAPA\r\n"))
        return Fail(B_MAIL_ACCESS_ERROR, "CAPA: " + last_io_error_);
    Pop3Reader::Item item = Receive();
    if (item.kind == Pop3Reader::Kind::kOk) {
        // The reader has to be told that lines follow the +OK before the next Receive(), since the
        // status line itself does not say so.
        reader_.Expect(Pop3Reader::Mode::kLines);
        for (size_t lines = 0;; ++lines) {
            item = Receive();
            if (item.kind == Pop3Reader::Kind::kEnd)
                break;
            // lines starts at 0, so 1000 lines are accepted and a further one fails. The end
            // marker is tested first and does not count.
            if (item.kind != Pop3Reader::Kind::kLine || lines >= kMaxCapaLines)
                return Fail(B_MAIL_ACCESS_ERROR, "CAPA: " + (lines >= kMaxCapaLines ? std::string("too many lines")
                                                                                      : last_io_error_));
            std::string line = Upper(item.text);
            size_t sp = line.find(' ');
            caps_.insert(line.substr(0, sp));
            if (line.substr(0, sp) == "SASL" && sp != std::string::npos) {
                // For "SASL PLAIN LOGIN" rest starts as "PLAIN LOGIN"; next is 5, PLAIN is stored,
                // and 6 characters are removed. LOGIN is then stored with next at npos, which ends
                // the loop. A doubled space gives next 0 and is skipped.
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
        return Fail(B_MAIL_ACCESS_ERROR, "CAPA: " + last_io_error_);
    }
    // -ERR: an old server without CAPA; no extensions then.
    if (host_.security == Pop3Host::Security::kStartTls && !stream_.tls()) {
        // STLS is used whenever it is offered, also where plaintext would be allowed. The test for
        // a stream without TLS keeps the second CAPA from leading back here.
        if (caps_.count("STLS"))
            return State::kStartTls;
        if (!PlaintextAllowed())
            return Fail(B_MAIL_ACCESS_ERROR, "server does not offer STLS");
    }
    return State::kAuth;
}

Pop3Session::State Pop3Session::DoStartTls()
{
    if (!Send("STLS\r\n"))
        return Fail(B_MAIL_ACCESS_ERROR, "STLS: " + last_io_error_);
    Pop3Reader::Item item = Receive();
    // A refusal ends the session; there is no falling back to plaintext, not even for a loopback
    // peer.
    if (item.kind == Pop3Reader::Kind::kErr)
        return ServerRefused(B_MAIL_ACCESS_ERROR, "STLS refused", item.text);
    if (item.kind != Pop3Reader::Kind::kOk)
        return Fail(B_MAIL_ACCESS_ERROR, "STLS: " + last_io_error_);
    // Anything that came after the +OK in plaintext could have been put there
    // by someone on the path: drop it, and forget what CAPA said before TLS.
    reader_.Reset();
    caps_.clear();
    sasl_.clear();
    int rc = stream_.StartTls(host_.name, host_.is_ip, options_.ca_file, options_.connect_timeout_s);
    if (rc != 0)
        return Fail(rc, stream_.error());
    return State::kCapa;
}

Pop3Session::State Pop3Session::DoAuth()
{
    // Set before anything is sent, so that a failure from here on does not make MailFetcher log in
    // a second time.
    login_begun_ = true;
    // Repeated here as the last gate before the password, whichever path led to this state.
    if (!stream_.tls() && !PlaintextAllowed())
        return Fail(B_MAIL_ACCESS_ERROR, "refusing to send a password without TLS");
    if (sasl_.count("PLAIN")) {
        std::string plain = std::string(1, '\0') + login_.user + std::string(1, '\0') + login_.password;
        std::string command = "AUTH PLAIN " + Base64(plain) + "\r\n";
        Wipe(plain);
        bool sent = Send(command);
        // Wiped before the result is looked at, so a failed send clears the command too.
        Wipe(command);
        if (!sent)
            return Fail(B_MAIL_ACCESS_ERROR, "AUTH: " + last_io_error_);
        Pop3Reader::Item item = Receive();
        // A refused AUTH PLAIN is final: USER and PASS are tried only when the server did not list
        // PLAIN.
        if (item.kind == Pop3Reader::Kind::kErr)
            return ServerRefused(B_MAIL_WRONG_PASSWORD, "login refused", item.text);
        if (item.kind != Pop3Reader::Kind::kOk)
            return Fail(B_MAIL_ACCESS_ERROR, "AUTH: " + last_io_error_);
        return State::kListing;
    }
    // MailFetcher has already refused user names and passwords with line breaks, so each of these
    // strings is exactly one command.
    if (!Send("USER " + login_.user + "\r\n"))
        return Fail(B_MAIL_ACCESS_ERROR, "USER: " + last_io_error_);
    Pop3Reader::Item item = Receive();
    if (item.kind == Pop3Reader::Kind::kErr)
        return ServerRefused(B_MAIL_UNKNOWN_USER, "user refused", item.text);
    if (item.kind != Pop3Reader::Kind::kOk)
        return Fail(B_MAIL_ACCESS_ERROR, "USER: " + last_io_error_);
    std::string command = "PASS " + login_.password + "\r\n";
    bool sent = Send(command);
    Wipe(command);
    if (!sent)
        return Fail(B_MAIL_ACCESS_ERROR, "PASS: " + last_io_error_);
    item = Receive();
    if (item.kind == Pop3Reader::Kind::kErr)
        return ServerRefused(B_MAIL_WRONG_PASSWORD, "login refused", item.text);
    if (item.kind != Pop3Reader::Kind::kOk)
        return Fail(B_MAIL_ACCESS_ERROR, "PASS: " + last_io_error_);
    return State::kListing;
}

// Fills messages_ from LIST, adds the UIDLs to it, and queues one command for each message that
// needs one. An empty mailbox passes through with nothing queued.
Pop3Session::State Pop3Session::DoListing()
{
    const bool pipelining = caps_.count("PIPELINING") != 0;
    // LIST gives the numbers and sizes (the sizes bound each RETR); UIDL
    // gives the names that make delivery happen once.
    if (pipelining ? !Send("LIST\r\nUIDL\r\n") : !Send("LIST\r\n"))
        return Fail(B_MAIL_ACCESS_ERROR, "LIST: " + last_io_error_);
    Pop3Reader::Item item = Receive();
    if (item.kind == Pop3Reader::Kind::kErr)
        return ServerRefused(B_MAIL_ACCESS_ERROR, "LIST", item.text);
    if (item.kind != Pop3Reader::Kind::kOk)
        return Fail(B_MAIL_ACCESS_ERROR, "LIST: " + last_io_error_);
    reader_.Expect(Pop3Reader::Mode::kLines);
    // Maps the server's message number to the position in messages_, because UIDL lines name
    // messages by number and nothing here relies on their order.
    std::unordered_map<uint64_t, size_t> index;
    for (;;) {
        item = Receive();
        if (item.kind == Pop3Reader::Kind::kEnd)
            break;
        if (item.kind != Pop3Reader::Kind::kLine)
            return Fail(B_MAIL_ACCESS_ERROR, "LIST: " + last_io_error_);
        uint64_t number = 0, size = 0;
        std::string_view rest;
        std::string_view size_text;
        if (!SplitListing(item.text, &number, &rest))
            return Fail(B_MAIL_ACCESS_ERROR, "LIST: malformed line");
        // Anything after the size is ignored: for "1 1200 extra" the size text is "1200".
        size_text = rest.substr(0, rest.find(' '));
        // emplace() comes last and reports a number listed twice. The limit on the number keeps
        // the cast to uint32_t below from cutting it.
        if (!ParseNumber(size_text, &size) || number > UINT32_MAX || messages_.size() >= kMaxMessages ||
            !index.emplace(number, messages_.size()).second)
            return Fail(B_MAIL_ACCESS_ERROR, "LIST: malformed or repeated entry");
        messages_.push_back({static_cast<uint32_t>(number), size, {}});
    }
    if (!pipelining && !Send("UIDL\r\n"))
        return Fail(B_MAIL_ACCESS_ERROR, "UIDL: " + last_io_error_);
    item = Receive();
    if (item.kind == Pop3Reader::Kind::kOk) {
        have_uidl_ = true;
        reader_.Expect(Pop3Reader::Mode::kLines);
        std::unordered_set<std::string> seen;
        for (;;) {
            item = Receive();
            if (item.kind == Pop3Reader::Kind::kEnd)
                break;
            if (item.kind != Pop3Reader::Kind::kLine)
                return Fail(B_MAIL_ACCESS_ERROR, "UIDL: " + last_io_error_);
            uint64_t number = 0;
            std::string_view rest;
            if (!SplitListing(item.text, &number, &rest))
                return Fail(B_MAIL_ACCESS_ERROR, "UIDL: malformed line");
            std::string uidl(rest);
            auto it = index.find(number);
            // Refuses a number LIST did not give, an invalid UIDL, a second UIDL for one message,
            // and one UIDL for two messages. In that last case the record could not tell them
            // apart, and delivering one would make the other look delivered and get it deleted.
            if (it == index.end() || !UidlLedger::Valid(uidl) || !messages_[it->second].uidl.empty() ||
                !seen.insert(uidl).second)
                return Fail(B_MAIL_ACCESS_ERROR, "UIDL: entry that does not match LIST");
            messages_[it->second].uidl = std::move(uidl);
        }
        // A message without a UIDL could not be recorded as delivered, so a broken session would
        // deliver it twice.
        for (const Message& m : messages_) {
            if (m.uidl.empty())
                return Fail(B_MAIL_ACCESS_ERROR, "UIDL: a listed message has no UIDL");
        }
        // UIDLs the server no longer lists are dropped. A changed size marks the ledger as dirty,
        // which makes DoQuit() wait for the answer and save.
        size_t before = ledger_.size();
        ledger_.Retain(seen);
        ledger_dirty_ = ledger_.size() != before;
    } else if (item.kind == Pop3Reader::Kind::kErr) {
        // No UIDL: messages are fetched and deleted as they are delivered.
        // Keeping them on the server would deliver each again every time.
        if (options_.keep_on_server)
            return Fail(B_MAIL_ACCESS_ERROR, "server has no UIDL; cannot keep mail on it without duplicates");
    } else {
        return Fail(B_MAIL_ACCESS_ERROR, "UIDL: " + last_io_error_);
    }

    // With three messages of which the first is already recorded, to_send_ becomes DELE 1, RETR 2,
    // RETR 3 and retr_left_ is 2. With keep_on_server the first gets no command at all.
    for (size_t i = 0; i < messages_.size(); ++i) {
        if (have_uidl_ && ledger_.Contains(messages_[i].uidl)) {
            if (!options_.keep_on_server)
                to_send_.push_back({Command::kDele, i});   // delivered before; its DELE never committed
            continue;
        }
        to_send_.push_back({Command::kRetr, i});
        ++retr_left_;
    }
    return State::kTransfer;
}

// Delivered messages become durable (new/ fsynced, ledger saved); only then
// are their DELEs queued.
int Pop3Session::FlushBatch()
{
    if (batch_.empty())
        return 0;
    // The messages are made durable before their record. A crash in between can at worst bring a
    // message twice; the other order could leave a UIDL recorded for a message that was lost.
    int rc = maildir_.SyncNew();
    if (rc == 0 && have_uidl_)
        rc = ledger_.Sync();
    if (rc != 0)
        return rc;
    if (!options_.keep_on_server) {
        // The DELEs go behind the RETRs still waiting in to_send_.
        for (size_t i : batch_)
            to_send_.push_back({Command::kDele, i});
    }
    // Reached only after success. After a failure the batch stays as it is, and Run() syncs it
    // once more at the end.
    batch_.clear();
    return 0;
}

// Each pass tops up the commands in flight, then reads the reply to the oldest one. A DELE needs
// one status line, while a RETR is streamed into the Maildir, recorded and added to the batch. The
// loop ends once nothing is queued, in flight or in the batch.
Pop3Session::State Pop3Session::DoTransfer()
{
    const bool pipelining = caps_.count("PIPELINING") != 0;
    const size_t window = pipelining ? kWindowBytes : 0;   // 0: one command at a time
    // Without pipelining every message is flushed by itself, so its DELE is queued directly after
    // it.
    const size_t batch = !pipelining ? 1 : have_uidl_ ? kBatch : kBatchWithoutUidl;
    std::string out;
    for (;;) {
        // Refill once half the window is answered, so writes stay few and
        // the server always has commands queued.
        if (in_flight_.empty() || (pipelining && in_flight_bytes_ <= window / 2)) {
            // With the 16 KiB named in MailFetcher.h, sending resumes when 8192 bytes or fewer are
            // unanswered. "RETR 12" with its line end counts as 9 bytes.
            out.clear();
            while (!to_send_.empty()) {
                Command c = to_send_.front();
                std::string line = (c.kind == Command::kRetr ? "RETR " : "DELE ") +
                                   std::to_string(messages_[c.message].number) + "\r\n";
                // The first command goes out whatever the window is, so the loop cannot stall.
                // With window 0 any second one stops here, which gives one command at a time.
                if (!in_flight_.empty() && in_flight_bytes_ + line.size() > window)
                    break;
                // Kept with the command so that exactly the same amount is taken off again when
                // its reply is read.
                c.bytes = line.size();
                out += line;
                in_flight_bytes_ += c.bytes;
                in_flight_.push_back(c);
                to_send_.pop_front();
            }
            if (!out.empty() && !Send(out))
                return Fail(B_MAIL_ACCESS_ERROR, "sending commands: " + last_io_error_);
        }
        // An empty in_flight_ after the refill means to_send_ is empty too. Flushing may queue
        // DELEs, so the loop goes round again instead of quitting.
        if (in_flight_.empty()) {
            if (batch_.empty())
                return State::kQuit;
            int rc = FlushBatch();
            if (rc != 0)
                return Fail(rc, std::string("saving delivered mail: ") + std::strerror(rc));
            continue;
        }
        // A POP3 server answers in the order of the commands, so the next reply belongs to the
        // front entry. Each command must therefore have its whole reply read before the next pass.
        Command command = in_flight_.front();
        in_flight_.pop_front();
        in_flight_bytes_ -= command.bytes;
        const Message& m = messages_[command.message];
        Pop3Reader::Item item = Receive();
        if (command.kind == Command::kDele) {
            if (item.kind == Pop3Reader::Kind::kErr)
                return ServerRefused(B_MAIL_ACCESS_ERROR, "DELE", item.text);
            if (item.kind != Pop3Reader::Kind::kOk)
                return Fail(B_MAIL_ACCESS_ERROR, "DELE: " + last_io_error_);
            // Only noted here. The server carries out deletions at QUIT, so the UIDL has to stay
            // in the ledger until DoQuit() has its answer.
            deleted_.push_back(command.message);
            continue;
        }
        if (item.kind == Pop3Reader::Kind::kErr)
            return ServerRefused(B_MAIL_ACCESS_ERROR, "RETR", item.text);
        if (item.kind != Pop3Reader::Kind::kOk)
            return Fail(B_MAIL_ACCESS_ERROR, "RETR: " + last_io_error_);
        reader_.Expect(Pop3Reader::Mode::kData);
        // Begun only after the +OK, so a refused RETR does not leave a message in progress.
        int rc = maildir_.Begin();
        if (rc != 0)
            return Fail(rc, std::string("cannot write to the Maildir: ") + std::strerror(rc));
        // The unstuffed LF text is never longer than the size LIST gave
        // (CRLF octets); leave room for servers that count a little off.
        const uint64_t limit = m.size + m.size / 8 + 64 * 1024;
        for (;;) {
            item = Receive();
            if (item.kind == Pop3Reader::Kind::kEnd)
                break;
            if (item.kind != Pop3Reader::Kind::kData)
                return Fail(B_MAIL_ACCESS_ERROR, "RETR: " + last_io_error_);
            // Tested before the write, so a server that keeps sending cannot fill the disk. For a
            // listed size of 800000 the limit is 800000 + 100000 + 65536 = 965536 bytes.
            if (maildir_.message_bytes() + item.text.size() > limit)
                return Fail(B_MAIL_ACCESS_ERROR, "RETR: message larger than the server said");
            rc = maildir_.Write(item.text.data(), item.text.size());
            if (rc != 0)
                return Fail(rc, std::string("cannot write to the Maildir: ") + std::strerror(rc));
        }
        uint64_t bytes = maildir_.message_bytes();
        // The record is ready before the message enters new/: between the
        // two, a killed service would leave a delivery unrecorded.
        if (have_uidl_ && (rc = ledger_.PrepareAppend()) != 0)
            return Fail(rc, std::string("cannot update the delivery record: ") + std::strerror(rc));
        rc = maildir_.Commit();
        if (rc != 0)
            return Fail(rc, std::string("cannot write to the Maildir: ") + std::strerror(rc));
        if (have_uidl_ && (rc = ledger_.Append(m.uidl)) != 0) {
            // Unrecorded, the message would be delivered again by the next
            // session. No DELE has gone out for it, so take it back out of
            // new/: the server still has it, and the next session delivers
            // it once.
            ::unlink(maildir_.last_path().c_str());
            // The tmp/ name goes as well, and syncing new/ makes the removal last, so the message
            // does not come back after a power failure. It was not added to batch_ yet, so no DELE
            // can follow.
            maildir_.Settle();
            maildir_.SyncNew();
            return Fail(rc, std::string("cannot update the delivery record: ") + std::strerror(rc));
        }
        maildir_.Settle();
        batch_.push_back(command.message);   // in new/ and recorded: made durable whatever happens next
        report_.delivered += 1;
        report_.bytes += bytes;
        --retr_left_;
        // The second condition flushes a last, partly filled batch at once instead of waiting
        // until all outstanding DELEs are answered.
        if (batch_.size() >= batch || retr_left_ == 0) {
            rc = FlushBatch();
            if (rc != 0)
                return Fail(rc, std::string("saving delivered mail: ") + std::strerror(rc));
        }
    }
}

Pop3Session::State Pop3Session::DoQuit()
{
    if (!Send("QUIT\r\n"))
        return Fail(B_MAIL_ACCESS_ERROR, "QUIT: " + last_io_error_);
    if (deleted_.empty() && !ledger_dirty_) {
        // Nothing for the server to commit and nothing to record: its answer
        // cannot change the outcome, so the session ends without waiting.
        report_.status = 0;
        report_.detail = "ok";
        return State::kDone;
    }
    Pop3Reader::Item item = Receive();
    // The server may have kept some or all of the messages. Their UIDLs are still recorded, so the
    // next session sends DELE for those it still lists without fetching them again.
    if (item.kind == Pop3Reader::Kind::kErr)
        return ServerRefused(B_MAIL_ACCESS_ERROR, "QUIT (deletions not committed)", item.text);
    if (item.kind != Pop3Reader::Kind::kOk)
        return Fail(B_MAIL_ACCESS_ERROR, "QUIT: " + last_io_error_);
    // The server has removed what was deleted: those UIDLs need no record.
    if (have_uidl_ && (ledger_dirty_ || !deleted_.empty())) {
        // Removing them any earlier would deliver the messages again if the connection broke
        // before the server's answer. When only pruning made the ledger dirty, this loop does
        // nothing and Save() writes the pruned record.
        for (size_t i : deleted_)
            ledger_.Remove(messages_[i].uidl);
        ledger_.Save();   // a failure only leaves entries the next session prunes
    }
    report_.status = 0;
    report_.detail = "ok";
    return State::kDone;
}
