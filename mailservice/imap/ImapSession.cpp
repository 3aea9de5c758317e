// IMAP client session.
//   RFC 9051  IMAP4rev2 (RFC 3501 IMAP4rev1 servers are the common case)
//   RFC 4959  SASL-IR         RFC 4315  UIDPLUS (UID EXPUNGE)
//   RFC 5530  response codes  RFC 8314  implicit TLS (993)
#include <mailservice/imap/ImapSession.h>

#include <mailservice/common/Log.h>
#include <mailservice/imap/ModifiedUtf7.h>
#include <mailservice/line/SessionTranscript.h>
#include <mailservice/sasl/SaslClient.h>

#include <kit/mailwire/MailDefs.h>
#include <kit/support/Secret.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Upper bound handed to Log::Printable, so a long server line or folder name cannot swell an error
// detail, a note or the transcript.
constexpr size_t kMaxDetail = 200;

std::string Upper(std::string_view s)
{
    std::string out(s);
    // The cast matters: std::toupper is undefined for a negative value, which an 8-bit byte is
    // where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Text for a log line or the transcript: printable, bounded.
std::string Printable(std::string_view s)
{
    return Log::Printable(s, kMaxDetail);
}

// Appends `s` as a quoted string (RFC 9051 "quoted") to *out, which has
// room reserved for it (a password goes through here: no copy is made
// and left unwiped); false when `s` holds a byte a quoted string cannot
// carry (CR, LF, NUL, 8-bit).
bool AppendQuoted(std::string* out, std::string_view s)
{
    out->push_back('"');
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        // Controls, DEL and 8-bit bytes end the attempt, TAB included. *out then holds an
        // unfinished string, so the caller has to discard it. For input that passes, a"b (3 bytes)
        // becomes "a\"b" (6 bytes).
        if (u < 0x20 || u >= 0x7f)
            return false;
        if (c == '"' || c == '\\')
            out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
    return true;
}

// An empty result means that `s` cannot be quoted. It cannot be mistaken for a quoted empty
// string, since that is two quote characters long.
std::string Quoted(std::string_view s)
{
    std::string out;
    return AppendQuoted(&out, s) ? out : std::string();
}

bool IsStatus(std::string_view word)
{
    for (const char* s : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
        if (ImapReader::Is(word, s))
            return true;
    return false;
}

// The first word of a response code, upper case.
std::string CodeName(const std::string& code)
{
    // "UIDVALIDITY 42" gives "UIDVALIDITY". A code without a space is taken whole, because find
    // returns npos, and an empty code gives an empty name, which callers read as "no code".
    return Upper(code.substr(0, code.find(' ')));
}

} // namespace

ImapSession::ImapSession(const FetchOptions& options, const PopLogin& login, const Pop3Host& host,
                         MaildirWriter& maildir, UidlLedger& record, UidlLedger& digests)
    : options_(options), login_(login), host_(host), record_(record),
      delivery_(maildir, record, digests, Delivery::kWriters), line_(options, login, kStopGraceMs)
{
}

// Drives one check from connect to close. The steps are chained with &&, and each returns false
// once it has recorded its failure through Fail, so the first failure skips the rest, LOGOUT
// included. The closing part below runs on success and failure alike. With stat_only the session
// ends after the listing and no message is fetched.
FetchReport ImapSession::Run()
{
    line_.Begin();
    bool ok = Connect() && Greeting() && Capabilities() && StartTls() && Login() && Select() && Listing();
    if (ok && !options_.stat_only)
        ok = Transfer();
    if (ok)
        Logout();
    if (ok)
        Finish();
    // The counts are read after Close, not before, because writer threads work on deliveries while
    // the session runs.
    delivery_.Close();
    report_.delivered = static_cast<int>(delivery_.delivered());
    report_.bytes = delivery_.delivered_bytes();
    line_.Close();
    report_.CloseNotes();
    // Detail and notes can quote the server, which may echo what we sent. They are scrubbed here,
    // before ForgetSecrets drops what Scrub compares against.
    report_.detail = line_.Scrub(report_.detail);
    for (std::string& note : report_.notes)
        note = line_.Scrub(std::move(note));
    line_.ForgetSecrets();
    return report_;
}

// Reached when each step succeeded, which is not yet a complete check. A stop request empties the
// fetch queue in Transfer without an error, and messages left on the server do not end the
// session, so both are turned into a failure status here.
void ImapSession::Finish()
{
    if (line_.stopping()) {
        Fail(B_MAIL_ACCESS_ERROR, std::string(LineSession::kStopped) + "; the rest waits for the next check");
        return;
    }
    if (report_.left_on_server() > 0) {
        Fail(B_MAIL_ACCESS_ERROR, report_.LeftOnServerDetail());
        return;
    }
    report_.status = 0;
    report_.detail = "ok";
}

// The first failure wins: later calls leave status and detail alone, so a follow-on error cannot
// hide the cause. It returns false so that a step can end with "return Fail(...)".
bool ImapSession::Fail(int32_t status, const std::string& detail)
{
    if (!failed_) {
        failed_ = true;
        report_.status = status;
        report_.detail = detail;
    }
    return false;
}

void ImapSession::LeaveOnServer(const Message& m, const std::string& why)
{
    report_.LeaveOnServer("message UID " + std::to_string(m.uid) + " (" + std::to_string(m.size) +
                          " bytes) left on the server: " + why);
}

// The record's name for a message, such as "7.42" for UID 42 under UIDVALIDITY 7. A UID identifies
// a message only together with its UIDVALIDITY, so validity_ must be set by Select before this is
// called.
std::string ImapSession::Key(uint32_t uid) const
{
    return std::to_string(validity_) + "." + std::to_string(uid);
}

// Command, Sasl, Transfer and Logout share this one counter, so an answer can be matched to its
// command by tag alone. With tag_ at 6 the next tag is "a7".
std::string ImapSession::NextTag()
{
    std::string tag(1, 'a');
    tag += std::to_string(++tag_);
    return tag;
}

std::string ImapSession::Said(const Response& r) const
{
    std::string text = r.status;
    if (!r.code.empty())
        text += " [" + r.code + "]";
    if (!r.text.empty())
        text += " " + r.text;
    // Scrubbed while the text is still whole, then made printable and cut to length. In the other
    // order a secret could be cut in two and no longer be recognised.
    return "server said: " + Printable(line_.Scrub(text));
}

// True means the session is over and the failure is already recorded, so the caller just returns
// false. Logout does not call this, since a BYE is the normal answer there.
bool ImapSession::Bye(const Response& r)
{
    if (r.kind != Response::Kind::kUntagged || r.status != "BYE")
        return false;
    Fail(B_MAIL_ACCESS_ERROR, "the server ended the session: " + Said(r));
    return true;
}

// Pulls one item from the reader, feeding it from the connection when it runs dry. On kError the
// cause is already held by line_, which is why callers call SetError just for items of a wrong
// kind: doing it for kError too would overwrite the real reason.
ImapReader::Item ImapSession::Next()
{
    for (;;) {
        ImapReader::Item item = reader_.Next();
        if (item.kind == ImapReader::Kind::kError) {
            line_.SetError("protocol violation: " + reader_.error());
            return item;
        }
        if (item.kind != ImapReader::Kind::kNeedMore) {
            // These two kinds complete a response, so line_ is told that the answer it was waiting
            // for has ended.
            if (item.kind == ImapReader::Kind::kEnd || item.kind == ImapReader::Kind::kContinue)
                line_.AnswerEnded();
            return item;
        }
        // The bytes go straight into the reader's own buffer, and Commit tells it how many
        // arrived. The loop then asks the reader again, as one read may still not complete an
        // item.
        char* space = reader_.WriteSpace();
        ssize_t n = line_.Read(space, reader_.WriteSpaceSize(), logged_in_);
        if (n <= 0)
            return {ImapReader::Kind::kError, {}};
        reader_.Commit(static_cast<size_t>(n));
    }
}

// Consumes one whole value, starting with the item already read. Depth counts open lists: for (a
// (b) c) it goes 1, 2, 1, 0 and the value ends at 0. An atom, number, quoted string or literal end
// finishes the value just at depth 0; inside a list it is one more element.
bool ImapSession::SkipValue(ImapReader::Item item)
{
    using Kind = ImapReader::Kind;
    size_t depth = 0;
    for (;;) {
        switch (item.kind) {
        case Kind::kAtom:
        case Kind::kNumber:
        case Kind::kQuoted:
        case Kind::kLiteralEnd:
            if (depth == 0)
                return true;
            break;
        case Kind::kListBegin: ++depth; break;
        case Kind::kListEnd:
            if (depth == 0)
                return false;
            if (--depth == 0)
                return true;
            break;
        case Kind::kLiteral:
        case Kind::kLiteralData: break;
        default: line_.SetError("protocol violation: a value cut short"); return false;
        }
        item = Next();
        if (item.kind == Kind::kError)
            return false;
    }
}

// Reads the name and value pairs of one FETCH list, in whatever order the server sends them, up to
// the end of the response. With `bodies` false a BODY[] literal falls through to SkipValue, so an
// unasked body during another command is read past and not delivered.
bool ImapSession::ReadFetch(Response* r, bool bodies)
{
    using Kind = ImapReader::Kind;
    ImapReader::Item item = Next();
    if (item.kind != Kind::kListBegin) {
        line_.SetError("protocol violation: FETCH without its list");
        return false;
    }
    for (;;) {
        item = Next();
        if (item.kind == Kind::kListEnd)
            break;
        if (item.kind != Kind::kAtom) {
            if (item.kind != Kind::kError)
                line_.SetError("protocol violation: a FETCH item without its name");
            return false;
        }
        // A copy is needed, because `item` is overwritten by the value on the next line.
        const std::string name = Upper(item.text);
        item = Next();
        if (item.kind == Kind::kError)
            return false;
        if (name == "UID" || name == "RFC822.SIZE") {
            if (item.kind != Kind::kNumber) {
                line_.SetError("protocol violation: " + name + " without a number");
                return false;
            }
            (name == "UID" ? r->uid : r->size) = item.number;
            (name == "UID" ? r->has_uid : r->has_size) = true;
        } else if (name == "FLAGS" && item.kind == Kind::kListBegin) {
            r->has_flags = true;
            // Reads to the closing parenthesis even after \Deleted was found, since the parser
            // must stand behind the list when it goes on to the next name. An empty list passes
            // the loop at once.
            for (item = Next(); item.kind == Kind::kAtom; item = Next())
                r->deleted_flag = r->deleted_flag || ImapReader::Is(item.text, "\\DELETED");
            if (item.kind != Kind::kListEnd) {
                if (item.kind != Kind::kError)
                    line_.SetError("protocol violation: bad FLAGS");
                return false;
            }
        } else if (name == "BODY[]" && bodies && item.kind == Kind::kLiteral && !r->body) {
            // Marks the body as seen before its data arrives, so a second BODY[] in the same
            // response is skipped and cannot be mixed into the same delivery.
            r->body = true;
            r->body_size = item.number;
            body_open_ = true;
            // A local failure is kept in deliver_rc_ rather than returned from here. The literal
            // is still read to its end, without writing, which leaves the protocol in step.
            // Deliver reports the error once the response is complete.
            if (deliver_rc_ == 0)
                deliver_rc_ = delivery_.Begin();
            // The body is written piece by piece as it arrives and is not gathered in memory here.
            // The Response carries its size, not its text.
            for (item = Next(); item.kind == Kind::kLiteralData; item = Next())
                if (deliver_rc_ == 0)
                    deliver_rc_ = delivery_.Write(item.text.data(), item.text.size());
            if (item.kind != Kind::kLiteralEnd)
                return false;
        } else if (name == "BODY[]" && item.kind == Kind::kAtom && ImapReader::Is(item.text, "NIL")) {
            // NIL in place of a body is how a server can answer for a message expunged meanwhile.
            // Transfer uses it to tell "gone" from "not sent".
            r->body_nil = true;
        } else if (!SkipValue(item)) {
            return false;
        }
    }
    item = Next();
    if (item.kind != Kind::kEnd) {
        if (item.kind != Kind::kError)
            line_.SetError("protocol violation: text after a FETCH list");
        return false;
    }
    return true;
}

// Reads one complete response into *r; false means the connection or the protocol failed and
// line_.error() says why. Three shapes are told apart: "+ text", a status such as "* OK [code]
// text", and data such as "* 12 EXISTS", which gives number 12 and name "EXISTS". Tagged and
// untagged responses both pass through here, so Observe sees each one that has a status or a name.
bool ImapSession::Read(Response* r, bool bodies)
{
    using Kind = ImapReader::Kind;
    *r = Response();
    ImapReader::Item item = Next();
    switch (item.kind) {
    case Kind::kContinue:
        r->kind = Response::Kind::kContinue;
        r->text = std::string(item.text);
        return true;
    case Kind::kUntagged: r->kind = Response::Kind::kUntagged; break;
    case Kind::kTagged:
        r->kind = Response::Kind::kTagged;
        r->tag = std::string(item.text);
        break;
    case Kind::kError: return false;
    default: line_.SetError("protocol violation: a response in the middle of another"); return false;
    }
    item = Next();
    if (item.kind == Kind::kError)
        return false;
    if (item.kind == Kind::kAtom && IsStatus(item.text)) {
        r->status = Upper(item.text);
        item = Next();
        // Code and text are both optional but come in this order. Each one found moves on to the
        // next item, so a bare "a3 OK" reaches the end check as well.
        if (item.kind == Kind::kCode) {
            r->code = std::string(item.text);
            item = Next();
        }
        if (item.kind == Kind::kText) {
            r->text = std::string(item.text);
            item = Next();
        }
        if (item.kind != Kind::kEnd) {
            if (item.kind != Kind::kError)
                line_.SetError("protocol violation: a status response cut short");
            return false;
        }
        if (options_.transcript != nullptr)
            options_.transcript->Received(Printable(
                line_.Scrub((r->kind == Response::Kind::kTagged ? r->tag : std::string("*")) + " " + r->status +
                            (r->code.empty() ? "" : " [" + r->code + "]") + (r->text.empty() ? "" : " " + r->text))));
        // Called after the whole response is read, so a broken one does not change the session's
        // state.
        Observe(*r);
        return true;
    }
    if (item.kind == Kind::kNumber) {
        r->number = item.number;
        item = Next();
        if (item.kind != Kind::kAtom) {
            if (item.kind != Kind::kError)
                line_.SetError("protocol violation: a number without a name");
            return false;
        }
        r->name = Upper(item.text);
        if (r->name == "FETCH") {
            if (!ReadFetch(r, bodies))
                return false;
            Observe(*r);
            return true;
        }
    } else if (item.kind == Kind::kAtom) {
        r->name = Upper(item.text);
    } else {
        line_.SetError("protocol violation: a response without a name");
        return false;
    }
    // The rest of a data response: CAPABILITY's words kept, all else skipped.
    for (item = Next(); item.kind != Kind::kEnd; item = Next()) {
        if (item.kind == Kind::kError)
            return false;
        if (r->name == "CAPABILITY" && item.kind == Kind::kAtom)
            r->atoms.push_back(Upper(item.text));
    }
    Observe(*r);
    return true;
}

// Keeps state the server may change in answer to any command: the message count and whether
// others' \Deleted flags are about. Because Read calls it, the handlers given to Command need not
// track these.
void ImapSession::Observe(const Response& r)
{
    // RFC 9051 7.1: an alert is the server's word to the user, whatever it answers.
    if (!r.status.empty() && CodeName(r.code) == "ALERT")
        report_.AddNote("the server's alert: " + Printable(line_.Scrub(r.text)));
    if (r.kind != Response::Kind::kUntagged)
        return;
    if (r.name == "EXISTS")
        exists_ = r.number;
    else if (r.name == "EXPUNGE" && exists_ > 0)
        --exists_;
    else if (r.name == "FETCH" && r.deleted_flag && !storing_)
        others_deleted_ = true; // in the listing, or set by someone else since
}

// Sends one command and reads until its tagged answer, so nothing else may be in flight.
// `untagged` returns true for a response the command expects; the rest are counted against
// kMaxUntagged. True means answered, not accepted: the caller still has to check done->status.
// `shown`, when given, replaces the command in the transcript, for one that carries a password.
template<class F> bool ImapSession::Command(const std::string& command, Response* done, F untagged, const char* shown)
{
    const std::string tag = NextTag();
    // Just the first word goes into error messages, so a LOGIN failure does not repeat the user
    // name or password.
    const std::string what = command.substr(0, command.find(' '));
    std::string line;
    // The 3 are the space after the tag and the closing CR LF. With the exact size reserved the
    // string does not grow, and growing would leave an unwiped copy of its contents in freed
    // memory.
    line.reserve(tag.size() + command.size() + 3); // one buffer: it may hold a password
    line += tag;
    line += ' ';
    line += command;
    line += "\r\n";
    const std::string display = shown != nullptr ? tag + " " + shown + "\r\n" : std::string();
    bool sent = line_.Send(line, shown != nullptr ? display.c_str() : nullptr);
    WipeSecret(line);
    if (!sent)
        return Fail(B_MAIL_ACCESS_ERROR, what + ": " + line_.error());
    size_t extra = 0, total = 0;
    for (;;) {
        Response r;
        if (!Read(&r, false))
            return Fail(B_MAIL_ACCESS_ERROR, what + ": " + line_.error());
        // Those a command asks for count too: no answer is endless.
        if (r.kind == Response::Kind::kUntagged && ++total > kMaxMessages + kMaxUntagged)
            return Fail(B_MAIL_ACCESS_ERROR, what + ": too many untagged responses");
        if (r.kind == Response::Kind::kTagged) {
            if (r.tag != tag)
                return Fail(B_MAIL_ACCESS_ERROR, what + ": an answer to a command never sent");
            *done = std::move(r);
            return true;
        }
        if (r.kind == Response::Kind::kContinue)
            return Fail(B_MAIL_ACCESS_ERROR, what + ": the server asked for more where nothing follows");
        if (Bye(r))
            return false;
        if (!untagged(r) && ++extra > kMaxUntagged)
            return Fail(B_MAIL_ACCESS_ERROR, what + ": too many untagged responses");
    }
}

// With implicit TLS the handshake comes before the greeting. For STARTTLS the connection stays in
// plaintext here and the StartTls step upgrades it after the capabilities are known.
bool ImapSession::Connect()
{
    if (Result<void> connected = line_.Connect(host_.name, host_.port); !connected.ok())
        return Fail(connected.status(), connected.message());
    if (host_.security != Pop3Host::Security::kImplicitTls)
        return true;
    Result<void> started = line_.StartTls(host_.name, host_.is_ip);
    if (started.ok())
        return true;
    // A peer that answered with something other than TLS is probably a plaintext port, so the
    // message names the setting to change and not just the failed handshake.
    if (line_.answered_not_tls()) {
        const std::string at = host_.Canonical();
        return Fail(started.status(), started.message() + " (" + at +
                                          " is a plaintext port?): for STARTTLS on it write the host as " + "imap://" +
                                          at + ", or use the server's TLS port (usually 993)");
    }
    return Fail(started.status(), started.message());
}

// Replaces both sets as a whole, so a mechanism the server no longer offers does not linger.
// "AUTH=PLAIN" is kept in caps_ and also gives "PLAIN" in sasl_; a bare "AUTH=" names no mechanism
// and adds nothing there.
void ImapSession::TakeCapabilities(const std::vector<std::string>& words)
{
    caps_.clear();
    sasl_.clear();
    for (const std::string& word : words) {
        caps_.insert(word);
        if (word.rfind("AUTH=", 0) == 0 && word.size() > 5)
            sasl_.insert(word.substr(5));
    }
}

std::vector<std::string> ImapSession::Words(const std::string& text)
{
    std::vector<std::string> words;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        // A space at position 0 is an empty word, from a double or leading space, and is passed
        // over. "A  B" gives the two words "A" and "B".
        if (sp != 0)
            words.push_back(Upper(rest.substr(0, sp)));
        if (sp == std::string_view::npos)
            break;
        rest.remove_prefix(sp + 1);
    }
    return words;
}

bool ImapSession::Greeting()
{
    Response r;
    if (!Read(&r, false)) {
        if (host_.security == Pop3Host::Security::kStartTls && !line_.tls())
            return Fail(B_MAIL_ACCESS_ERROR, "greeting: " + line_.error() + " (if " + host_.Canonical() +
                                                 " expects TLS from the start, write the host as imaps://" +
                                                 host_.Canonical() + ")");
        return Fail(B_MAIL_ACCESS_ERROR, "greeting: " + line_.error());
    }
    // What passes here is an untagged OK, PREAUTH or BYE; the two checks below sort out the last
    // two.
    if (r.kind != Response::Kind::kUntagged || r.status.empty() || r.status == "NO" || r.status == "BAD")
        return Fail(B_MAIL_ACCESS_ERROR, "greeting: not an IMAP greeting");
    if (r.status == "BYE")
        return Fail(B_MAIL_ACCESS_ERROR, "greeting: the server refuses the connection: " + Said(r));
    if (r.status == "PREAUTH") {
        // Logged in before any login of ours: on a connection without TLS
        // that also means no STARTTLS can come, so only where plaintext may go.
        if (!line_.tls() && !line_.PlaintextAllowed())
            return Fail(B_MAIL_ACCESS_ERROR, "greeting: the server logged us in before TLS (PREAUTH)");
        preauth_ = true;
    }
    if (CodeName(r.code) == "CAPABILITY") {
        std::vector<std::string> words = Words(r.code);
        // The first word is "CAPABILITY" itself, not something the server offers.
        words.erase(words.begin());
        TakeCapabilities(words);
    }
    return true;
}

// Asks just when nothing is known, so a greeting or login answer that already listed the
// capabilities saves a round trip. To force a fresh question, clear caps_ first, as StartTls and
// LoggedIn do.
bool ImapSession::Capabilities()
{
    if (!caps_.empty())
        return true;
    std::vector<std::string> words;
    Response done;
    if (!Command("CAPABILITY", &done, [&](const Response& r) {
            if (r.name != "CAPABILITY")
                return false;
            words = r.atoms;
            return true;
        }))
        return false;
    if (done.status != "OK")
        return Fail(B_MAIL_ACCESS_ERROR, "CAPABILITY: " + Said(done));
    TakeCapabilities(words);
    return true;
}

bool ImapSession::StartTls()
{
    if (host_.security != Pop3Host::Security::kStartTls || line_.tls())
        return true;
    if (!caps_.count("STARTTLS")) {
        // Going on without encryption is accepted here only where plaintext is allowed. Otherwise
        // a missing STARTTLS ends the session before a password is sent.
        if (line_.PlaintextAllowed())
            return true;
        return Fail(B_MAIL_ACCESS_ERROR,
                    "server does not offer STARTTLS: use its TLS port (imaps://" + host_.name + ")");
    }
    Response done;
    if (!Command("STARTTLS", &done, [](const Response&) { return false; }))
        return false;
    if (done.status != "OK")
        return Fail(B_MAIL_ACCESS_ERROR, "STARTTLS refused: " + Said(done));
    // What came after the OK in plaintext could have been put there by
    // someone on the path: dropped, with what the server said before TLS.
    reader_.Reset();
    caps_.clear();
    sasl_.clear();
    if (Result<void> started = line_.StartTls(host_.name, host_.is_ip); !started.ok())
        return Fail(started.status(), started.message());
    // The sets were cleared above, so this asks again, now inside TLS. The choice of login method
    // thus rests on what the server said over the encrypted connection.
    return Capabilities();
}

// Chooses how to log in. A configured method is used or the login fails, with no quiet change to
// another one. Without a setting SCRAM comes first, as it does not send the password itself, then
// PLAIN, then the LOGIN command. The TLS check stands before all of these.
bool ImapSession::Login()
{
    if (options_.transcript != nullptr)
        options_.transcript->Capabilities(caps_, sasl_);
    if (preauth_) {
        logged_in_ = true;
        return true;
    }
    if (!line_.tls() && !line_.PlaintextAllowed())
        return Fail(B_MAIL_ACCESS_ERROR, "refusing to send a password without TLS");
    // Both sides must have the mechanism: the server lists it and SaslClient implements it.
    auto offered = [&](const std::string& name) { return sasl_.count(name) != 0 && SaslClient::Supported(name); };
    if (!options_.auth.empty()) {
        const std::string name = Upper(options_.auth);
        if (name == "APOP")
            return Fail(B_MAIL_ACCESS_ERROR, "auth = \"apop\" is for POP3 accounts");
        if (name == "USER")
            return PlainLogin();
        if (!offered(name))
            return Fail(B_MAIL_ACCESS_ERROR,
                        "the server does not offer AUTHENTICATE " + name + " (auth = \"" + options_.auth + "\")");
        return Sasl(name);
    }
    for (const char* name : {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"})
        if (offered(name))
            return Sasl(name);
    return PlainLogin();
}

// Decides whether the user is told that the password is wrong. NO with AUTHENTICATIONFAILED does
// that; NO with UNAVAILABLE, or a BAD, is reported as a passing trouble so that a good password is
// not put in doubt.
bool ImapSession::LoginRefused(const Response& r)
{
    // RFC 5530: only these, or no code at all, are the credentials' fault.
    const std::string code = CodeName(r.code);
    if (r.status == "NO" &&
        (code.empty() || code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED" || code == "EXPIRED"))
        return Fail(B_MAIL_WRONG_PASSWORD, "login refused: " + Said(r));
    return Fail(B_MAIL_ACCESS_ERROR, "login not possible now: " + Said(r));
}

bool ImapSession::LoggedIn(const Response& done, const std::string& mechanism)
{
    logged_in_ = true;
    if (options_.transcript != nullptr)
        options_.transcript->LoggedIn(mechanism);
    // Capabilities change with the login; the answer may carry them.
    if (CodeName(done.code) == "CAPABILITY") {
        std::vector<std::string> words = Words(done.code);
        words.erase(words.begin());
        TakeCapabilities(words);
        return true;
    }
    // Cleared so that Capabilities really asks. UIDPLUS, which Expunge depends on, may be
    // announced only after the login.
    caps_.clear();
    return Capabilities();
}

bool ImapSession::PlainLogin()
{
    if (caps_.count("LOGINDISABLED"))
        return Fail(B_MAIL_ACCESS_ERROR,
                    "the server refuses LOGIN here (LOGINDISABLED) and offers no SASL mechanism this client has");
    const std::string user = Quoted(login_.user);
    std::string command;
    // Room for the worst case, in which each password byte needs a backslash. "LOGIN ", the space
    // and the password's two quotes take 9 of the 10 extra bytes. Less room could make the string
    // grow and leave a copy of the password behind.
    command.reserve(user.size() + 2 * login_.password.size() + 10); // one buffer: it holds the password
    command += "LOGIN ";
    command += user;
    command += ' ';
    if (user.empty() || !AppendQuoted(&command, login_.password.View())) {
        WipeSecret(command);
        return Fail(B_MAIL_ACCESS_ERROR, "LOGIN cannot carry a user name or password with non-ASCII characters; "
                                         "the server offers no SASL mechanism this client has");
    }
    const std::string shown = "LOGIN " + user + " ********";
    Response done;
    bool answered = Command(
        command, &done, [](const Response&) { return false; }, shown.c_str());
    // Wiped before the answer is looked at, so no return path below can skip it.
    WipeSecret(command);
    if (!answered)
        return false;
    if (done.status != "OK")
        return LoginRefused(done);
    return LoggedIn(done, "LOGIN");
}

// Runs a SASL exchange by its own loop, since Command treats a "+" from the server as an error
// while here each "+" asks for the next response. Success needs the tagged OK and also the
// client's own check of the server.
bool ImapSession::Sasl(const std::string& mechanism)
{
    // A SCRAM key derivation ends on the stop request and at check_timeout.
    SaslClient client(mechanism, login_.user, login_.password.View(), host_.name, host_.port,
                      {options_.stop, line_.check_deadline()});
    Result<std::string> initial = client.Start();
    if (!initial.ok())
        return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE " + initial.message());
    const std::string tag = NextTag();
    // With SASL-IR the initial response rides on the command line. Without it the response waits
    // in `pending` until the server's first "+", which saves or costs one round trip.
    const bool ir = caps_.count("SASL-IR") != 0;
    SecretString command = SecretString::Join({tag, " AUTHENTICATE ", mechanism, ir ? " " : "",
                                               ir ? std::string_view(initial.value()) : std::string_view(), "\r\n"});
    const std::string shown = tag + " AUTHENTICATE " + mechanism + (ir ? " ********" : "") + "\r\n";
    std::string pending = ir ? std::string() : initial.value();
    line_.KeepSecret(initial.value());
    bool sent = line_.Send(command.View(), shown.c_str());
    command.Clear();
    if (!sent) {
        WipeSecret(pending);
        return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE: " + line_.error());
    }
    bool first = !ir;
    // Each round is one challenge; an exchange that goes on longer is not
    // one of these mechanisms.
    for (int round = 0; round < 8 + 1; ++round) {
        Response r;
        if (!Read(&r, false)) {
            WipeSecret(pending);
            return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE: " + line_.error());
        }
        if (r.kind == Response::Kind::kTagged) {
            WipeSecret(pending);
            if (r.tag != tag)
                return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE: an answer to a command never sent");
            if (r.status != "OK")
                return LoginRefused(r);
            // An OK alone is not enough: with SCRAM the server must also show that it knows the
            // password. logged_in_ is still unset here, so a server that fails this gets no
            // further commands.
            if (!client.ServerVerified())
                return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE " + mechanism +
                                                     ": the server let us in without proving that it knows the "
                                                     "password");
            return LoggedIn(r, "AUTHENTICATE " + mechanism);
        }
        if (r.kind == Response::Kind::kUntagged) {
            if (Bye(r)) {
                WipeSecret(pending);
                return false;
            }
            continue; // bounded by the rounds
        }
        std::string reply;
        if (first) {
            reply = std::move(pending); // the initial response, asked for by "+ "
            first = false;
        } else {
            // A one-step mechanism has said everything in its initial response, so a further
            // challenge has no valid answer.
            if (SaslClient::OneStep(mechanism))
                return Fail(B_MAIL_ACCESS_ERROR,
                            "AUTHENTICATE " + mechanism + ": the server asked for more than the initial response");
            Result<std::string> response = client.Step(r.text);
            // An interrupted key derivation is told apart from a bad challenge: here a stop or the
            // time limit is the cause, so the message names that and no cancel is sent.
            if (!response.ok() && client.interrupted() != SaltedPassword::Outcome::kDone)
                return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE " + response.message() + ": " +
                                                     (client.interrupted() == SaltedPassword::Outcome::kStopped
                                                          ? std::string(kStopped)
                                                          : line_.TimedOut(LineSession::Bound::kCheck)));
            if (!response.ok()) {
                // Cancel the exchange (RFC 9051 6.2.2); the server answers BAD.
                line_.Send("*\r\n");
                return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE " + response.message());
            }
            reply = response.value();
            line_.KeepSecret(response.value());
        }
        SecretString out = SecretString::Join({reply, "\r\n"});
        WipeSecret(reply);
        sent = line_.Send(out.View(), "********");
        out.Clear();
        if (!sent)
            return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE: " + line_.error());
    }
    return Fail(B_MAIL_ACCESS_ERROR, "AUTHENTICATE " + mechanism + ": the exchange does not end");
}

// Opens the folder and learns two things that later steps need: the message count, through
// Observe, and the UIDVALIDITY that goes into each record key.
bool ImapSession::Select()
{
    // The name as the server knows it: modified UTF-7, always plain ASCII.
    Result<std::string> encoded = ModifiedUtf7::Encode(options_.folder);
    if (!encoded.ok())
        return Fail(B_MAIL_ACCESS_ERROR, "folder " + Printable(options_.folder) + ": " + encoded.message());
    const std::string name = Quoted(encoded.value());
    if (name.empty())
        return Fail(B_MAIL_ACCESS_ERROR, "folder " + Printable(options_.folder) + ": cannot be sent");
    // EXAMINE opens the folder read-only, which suits runs that delete nothing. SELECT is needed
    // when Expunge is to flag and remove messages.
    const bool read_only = options_.keep_on_server || options_.stat_only;
    Response done;
    if (!Command((read_only ? "EXAMINE " : "SELECT ") + name, &done, [&](const Response& r) {
            if (r.name == "EXISTS")
                return true; // Observe takes it
            if (r.status == "OK" && CodeName(r.code) == "UIDVALIDITY") {
                std::vector<std::string> words = Words(r.code);
                uint64_t value = 0;
                // Ten digits are enough for the largest 32-bit value, 4294967295, and keep stoull
                // from overflowing. Anything malformed leaves 0, and a ten-digit value above the
                // 32-bit range is caught by the check after the command.
                if (words.size() == 2 && !words[1].empty() && words[1].size() <= 10 &&
                    std::all_of(words[1].begin(), words[1].end(), [](char c) { return c >= '0' && c <= '9'; }))
                    value = std::stoull(words[1]);
                validity_ = value;
                return true;
            }
            return r.name == "FLAGS" || r.name == "RECENT" || r.status == "OK";
        }))
        return false;
    if (done.status != "OK")
        return Fail(B_MAIL_ACCESS_ERROR, "folder " + Printable(options_.folder) + ": " + Said(done));
    // Without a usable UIDVALIDITY the record keys could not tell this folder from a later one
    // with the same UIDs, and new mail could pass for mail already delivered. The session stops
    // instead.
    if (validity_ == 0 || validity_ > UINT32_MAX)
        return Fail(B_MAIL_ACCESS_ERROR, "folder " + Printable(options_.folder) + ": no usable UIDVALIDITY");
    if (exists_ > kMaxMessages)
        return Fail(B_MAIL_ACCESS_ERROR, "the folder lists more than a million messages");
    return true;
}

bool ImapSession::Listing()
{
    uint64_t octets = 0;
    // "1:*" names no message in an empty folder, so the command is not sent. The steps after it
    // still run, which lets the record drop keys of messages that are gone.
    if (exists_ > 0) {
        Response done;
        if (!Command("UID FETCH 1:* (UID RFC822.SIZE FLAGS)", &done, [&](const Response& r) {
                if (r.name != "FETCH" || !r.has_uid || !r.has_size || r.uid == 0 || r.uid > UINT32_MAX)
                    return false;
                // A UID listed twice would give two entries for one message. The size limits allow
                // for mail arriving during the listing but keep a server from growing the list
                // without end.
                if (by_uid_.count(static_cast<uint32_t>(r.uid)) || messages_.size() >= exists_ + kMaxUntagged ||
                    messages_.size() >= kMaxMessages)
                    return false;
                // The position in messages_ is stored here and later serves as the delivery token
                // too. Entries must therefore not be reordered or removed for the rest of the
                // session.
                by_uid_.emplace(static_cast<uint32_t>(r.uid), messages_.size());
                messages_.push_back({static_cast<uint32_t>(r.uid), r.size});
                octets += r.size;
                return true;
            }))
            return false;
        // "1:*" of a folder emptied meanwhile (EXPUNGEs in the answer): some
        // servers refuse it; there is nothing to list.
        if (done.status != "OK" && exists_ > 0)
            return Fail(B_MAIL_ACCESS_ERROR, "UID FETCH: " + Said(done));
    }
    if (options_.transcript != nullptr)
        options_.transcript->Mailbox(messages_.size(), octets);
    if (options_.stat_only)
        return true;
    // Keys of another UIDVALIDITY are of a folder that is gone: dropped
    // with the listing below; the messages now there are all new.
    const std::string prefix = std::to_string(validity_) + ".";
    size_t other = 0;
    record_.ForEachRecorded([&](std::string_view key) { other += key.substr(0, prefix.size()) != prefix; });
    if (other > 0)
        report_.AddNote("the folder's UIDVALIDITY is now " + std::to_string(validity_) + ": " + std::to_string(other) +
                        " earlier deliveries are of a folder that is gone, and its messages are all fetched as new");
    // The order counts: each message is listed first, then RetainListed drops the keys that were
    // not. Dropping before the list is complete would forget messages still in the folder and
    // fetch them again.
    delivery_.BeginListing();
    for (Message& m : messages_)
        m.ref = delivery_.Listed(Key(m.uid));
    delivery_.RetainListed();
    // Already delivered by an earlier check but still in the folder. Their positions are kept so
    // that the first Flush removes them along with the new mail.
    for (size_t i = 0; i < messages_.size(); ++i)
        if (delivery_.Recorded(messages_[i].ref) && !options_.keep_on_server)
            recorded_.push_back(i);
    return true;
}

// Settles a body that ReadFetch has already written. It is either handed on for delivery or
// aborted, and *delivered is set in the first case alone. False is for local failures that end the
// session; an unwanted or wrong-sized body returns true and the transfer goes on.
bool ImapSession::Deliver(const Response& r, bool* delivered)
{
    *delivered = false;
    body_open_ = false;
    auto it = r.has_uid ? by_uid_.find(static_cast<uint32_t>(r.uid)) : by_uid_.end();
    if (deliver_rc_ != 0) {
        delivery_.Abort();
        return Fail(deliver_rc_, std::string(delivery_.failed_step()) + ": " + std::strerror(deliver_rc_));
    }
    if (it == by_uid_.end()) {
        delivery_.Abort();
        return true; // a body we did not ask for: dropped
    }
    Message& m = messages_[it->second];
    // A server may send the same body twice. The second one is dropped, so the message is not
    // delivered twice.
    if (m.fetched || m.recorded) {
        delivery_.Abort();
        return true;
    }
    // A size other than the listed one may mean a cut or altered message. It is not delivered and
    // so not deleted either: with 5000 listed and 4096 sent, it stays on the server and is
    // reported.
    if (r.body_size != m.size) {
        delivery_.Abort();
        m.fetched = true; // not asked again in this session
        LeaveOnServer(m, "the server sent " + std::to_string(r.body_size) + " bytes where it listed " +
                             std::to_string(m.size));
        return true;
    }
    int rc = delivery_.Deliver(it->second, m.ref);
    if (rc != 0)
        return Fail(rc, std::string(delivery_.failed_step()) + ": " + std::strerror(rc));
    m.fetched = true;
    *delivered = true;
    return true;
}

// Fetches the new messages with several commands in flight, so that the network delay is not paid
// once per message. The queue holds what is still to be asked for, in_flight what is asked and not
// yet answered. Full batches go through Flush, which makes them durable and then deletes them.
bool ImapSession::Transfer()
{
    std::deque<size_t> queue;
    uint64_t largest = 0;
    for (size_t i = 0; i < messages_.size(); ++i) {
        Message& m = messages_[i];
        // The record is read here only: once messages go to the writers,
        // they append to it on their own threads.
        m.recorded = delivery_.Recorded(m.ref);
        if (m.recorded)
            continue;
        // A max_message_size of 0 means no limit. A message over the limit is reported and not
        // queued, so it is neither delivered nor deleted.
        if (options_.max_message_size > 0 && m.size > options_.max_message_size) {
            LeaveOnServer(m, "larger than max_message_size (" + std::to_string(options_.max_message_size) + " bytes)");
            continue;
        }
        largest = std::max(largest, m.size);
        queue.push_back(i);
    }
    // Set before the first fetch, from the messages that were really queued, so the literal limit
    // is no larger than this transfer needs.
    reader_.SetMaxLiteral(largest);
    struct InFlight {
        std::string tag;
        size_t index;
    };
    std::deque<InFlight> in_flight;
    size_t extra = 0;
    while (!queue.empty() || !in_flight.empty()) {
        // A stop drops just what has not been asked for. Commands in flight are still read to
        // their answers, so bodies already on the way are delivered and the connection stays in
        // step.
        if (Stopping())
            queue.clear();
        // Fill the window, but stop at a full batch: it is made durable and
        // deleted once what is in flight is read.
        if (!queue.empty() && in_flight.size() < kWindow / 2 && delivery_.pending() < kBatch) {
            std::string lines;
            // Each command in flight may add one pending message, so both are counted against the
            // batch. If a batch were 100 with 90 pending, at most 10 would be in flight, and the
            // batch could not overshoot.
            while (!queue.empty() && in_flight.size() < kWindow && delivery_.pending() + in_flight.size() < kBatch) {
                const std::string tag = NextTag();
                lines += tag + " UID FETCH " + std::to_string(messages_[queue.front()].uid) + " (BODY.PEEK[])\r\n";
                in_flight.push_back({tag, queue.front()});
                queue.pop_front();
            }
            if (!lines.empty() && !line_.Send(lines))
                return Fail(B_MAIL_ACCESS_ERROR, "UID FETCH: " + line_.error());
        }
        // Nothing is in flight even after the refill, so the batch is full or a stop has cleared
        // the queue. Flush deals with what is pending, and the loop condition is tested again.
        if (in_flight.empty()) {
            if (!Flush())
                return false;
            continue;
        }
        Response r;
        if (!Read(&r, true))
            return Fail(B_MAIL_ACCESS_ERROR, "UID FETCH: " + line_.error());
        if (r.kind == Response::Kind::kTagged) {
            // Tagged answers are required in the order the commands were sent. The front of
            // in_flight then tells which message an answer without a body belongs to.
            if (r.tag != in_flight.front().tag)
                return Fail(B_MAIL_ACCESS_ERROR, "UID FETCH: an answer out of order");
            Message& m = messages_[in_flight.front().index];
            in_flight.pop_front();
            // The limit on unexpected responses starts anew with each answered command, so a long
            // transfer does not use it up.
            extra = 0;
            // The command has ended and its body neither arrived nor was turned down by Deliver.
            // Marking it fetched makes a late body for this UID count as a duplicate.
            if (!m.fetched && !m.recorded) {
                m.fetched = true;
                // OK and nothing for its UID (a UID no longer there is no
                // error), or its body NIL: expunged meanwhile (RFC 2180 4.1.3).
                if (r.status == "OK" && (m.gone || (!m.named && !unnamed_body_)))
                    report_.AddNote("message UID " + std::to_string(m.uid) + " (" + std::to_string(m.size) +
                                    " bytes) is no longer in the folder: removed on the server before its fetch");
                else
                    LeaveOnServer(m, r.status == "OK" ? std::string("the server did not send it") : Said(r));
            }
            // Flush must wait until nothing is in flight, because Command takes an answer with
            // another tag as an error and reads past bodies without delivering them.
            if (in_flight.empty() && delivery_.pending() >= kBatch && !Flush())
                return false;
            continue;
        }
        if (r.kind == Response::Kind::kContinue)
            return Fail(B_MAIL_ACCESS_ERROR, "UID FETCH: the server asked for more where nothing follows");
        if (Bye(r))
            return false;
        if (r.name == "FETCH" && !r.has_uid) {
            unnamed_body_ = unnamed_body_ || r.body || r.body_nil;
        } else if (r.name == "FETCH" && r.uid <= UINT32_MAX) {
            if (auto it = by_uid_.find(static_cast<uint32_t>(r.uid)); it != by_uid_.end()) {
                messages_[it->second].named = true;
                messages_[it->second].gone = messages_[it->second].gone || r.body_nil;
            }
        }
        bool delivered = false;
        if (r.body && !Deliver(r, &delivered))
            return false;
        // A body that was delivered is what we asked for and is not counted. Flag updates,
        // duplicates and dropped bodies are.
        if (!delivered && ++extra > kMaxUntagged)
            return Fail(B_MAIL_ACCESS_ERROR, "UID FETCH: too many untagged responses");
    }
    // Handles the last, partly filled batch. It is needed even when nothing was fetched, since
    // recorded_ may hold messages of an earlier check that still have to be deleted.
    return Flush();
}

// Writes the UIDs from `from` up to but not including `to` as an IMAP set, with runs joined: 3, 4,
// 5, 9 gives "3:5,9". The input must be in ascending order, or neighbours are not found and the
// set grows long.
std::string ImapSession::UidSet(const std::vector<uint32_t>& uids, size_t from, size_t to)
{
    std::string set;
    for (size_t i = from; i < to;) {
        size_t j = i;
        while (j + 1 < to && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!set.empty())
            set += ',';
        set += std::to_string(uids[i]);
        if (j > i)
            set += ':' + std::to_string(uids[j]);
        i = j + 1;
    }
    return set;
}

bool ImapSession::Flush()
{
    std::vector<Delivery::Token> tokens;
    // Deletion comes strictly after this succeeds. If the run breaks off between the two, a
    // message is still on the server as well as on disk, rather than on neither.
    int rc = delivery_.MakeDurable(&tokens);
    if (rc != 0)
        return Fail(rc, std::string(delivery_.failed_step()) + ": " + std::strerror(rc));
    if (options_.keep_on_server)
        return true;
    // Messages known from earlier checks join the first batch and the list is then cleared, so
    // they are not sent for deletion again by a later Flush.
    tokens.insert(tokens.end(), recorded_.begin(), recorded_.end());
    recorded_.clear();
    if (tokens.empty())
        return true;
    return Expunge(tokens);
}

// Flags the messages and then removes them, by UID EXPUNGE where the server has it. Tokens are
// positions in messages_, and the ledger hears of a deletion only after the server has confirmed
// the expunge.
bool ImapSession::Expunge(std::vector<Delivery::Token> tokens)
{
    // Sorted by UID so that UidSet can join runs. `uids` is built in the same order, which lets
    // uids[i] and tokens[i] stand for the same message below.
    std::sort(tokens.begin(), tokens.end(),
              [&](Delivery::Token a, Delivery::Token b) { return messages_[a].uid < messages_[b].uid; });
    std::vector<uint32_t> uids;
    for (Delivery::Token t : tokens)
        uids.push_back(messages_[t].uid);
    const bool uidplus = caps_.count("UIDPLUS") != 0 || caps_.count("IMAP4REV2") != 0; // UID EXPUNGE is rev2's
    // A plain EXPUNGE removes each message flagged \Deleted, whoever set the flag. If others'
    // flags were seen, ours are set but nothing is expunged, and the ledger is not told of a
    // deletion.
    if (!uidplus && others_deleted_) {
        report_.AddNote(std::to_string(uids.size()) +
                        " delivered messages are flagged \\Deleted but not expunged: the server "
                        "has no UID EXPUNGE (UIDPLUS), and other messages of the folder carried "
                        "\\Deleted before this check");
    }
    for (size_t from = 0; from < uids.size(); from += kSetUids) {
        const size_t to = std::min(uids.size(), from + kSetUids);
        const std::string set = UidSet(uids, from, to);
        Response done;
        // Tells Observe that \Deleted flags seen now are our own doing. Without it, a server that
        // echoes the change in a FETCH would make us believe that others had flagged messages, and
        // the plain EXPUNGE would be held back.
        storing_ = true;
        const bool stored = Command("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)", &done,
                                    [](const Response& r) { return r.name == "FETCH"; });
        storing_ = false;
        if (!stored)
            return false;
        if (done.status != "OK")
            return Fail(B_MAIL_ACCESS_ERROR, "UID STORE: " + Said(done));
        // Without UID EXPUNGE the sets are just flagged in this loop; one EXPUNGE after it covers
        // them all.
        if (!uidplus)
            continue;
        size_t expunged = 0;
        if (!Command("UID EXPUNGE " + set, &done, [&](const Response& r) {
                // Expected are at most as many removals as the set has UIDs. For a set of 10 the
                // eleventh EXPUNGE counts as an unexpected response.
                return (r.name == "EXPUNGE" || r.name == "VANISHED") && ++expunged <= to - from;
            }))
            return false;
        if (done.status != "OK")
            return Fail(B_MAIL_ACCESS_ERROR, "UID EXPUNGE: " + Said(done));
        for (size_t i = from; i < to; ++i)
            delivery_.Deleted(tokens[i], messages_[tokens[i]].ref);
        // Done per set, so a failure in a later set does not undo what is known about the messages
        // already removed.
        delivery_.Committed();
    }
    if (!uidplus && !others_deleted_) {
        Response done;
        size_t expunged = 0;
        if (!Command("EXPUNGE", &done,
                     [&](const Response& r) { return r.name == "EXPUNGE" && ++expunged <= messages_.size(); }))
            return false;
        if (done.status != "OK")
            return Fail(B_MAIL_ACCESS_ERROR, "EXPUNGE: " + Said(done));
        for (Delivery::Token t : tokens)
            delivery_.Deleted(t, messages_[t].ref);
        delivery_.Committed();
    }
    return true;
}

// Says goodbye once the work is done. Nothing that goes wrong here is passed to Fail, so a server
// that hangs up early does not spoil a finished check.
void ImapSession::Logout()
{
    if (options_.keep_on_server && delivery_.NeedsCommit())
        delivery_.Committed(); // the record pruned of what the folder no longer holds
    // The answer changes nothing: read for a moment, for the transcript.
    line_.LimitCheckTo(kStopGraceMs);
    const std::string tag = NextTag();
    if (!line_.Send(tag + " LOGOUT\r\n"))
        return;
    // Normally a BYE and then the tagged answer arrive. Reading ends at the tagged answer, at an
    // error or after four responses, so a talkative server cannot hold up the close.
    for (int i = 0; i < 4; ++i) {
        Response r;
        if (!Read(&r, false) || r.kind == Response::Kind::kTagged)
            return;
    }
}
