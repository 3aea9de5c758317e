#include <mailservice/smtp/OutboxSender.h>

#include <kit/support/Secret.h>

#include <kit/mailwire/MailDefs.h>
#include <mailservice/common/Log.h>
#include <mailservice/outbox/AddressList.h>
#include <mailservice/outbox/Envelope.h>
#include <mailservice/outbox/MessageHeaders.h>
#include <mailservice/outbox/Outbox.h>
#include <mailservice/settings/SmtpUrl.h>
#include <mailservice/smtp/SentRecord.h>
#include <mailservice/smtp/SmtpTransfer.h>
#include <mailservice/smtp/SmtpUpload.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <set>
#include <unistd.h>

namespace {

// How much of a queue file is read to find the envelope and the headers.
constexpr size_t kHeadBytes = Envelope::kMaxBlock + 1024 * 1024;

// One line per message in the service's log; `recipients` < 0 when the
// envelope was not read. The file name, the directories and the server's
// reply are shown printable.
void LogMessage(const std::string& name, long recipients, const std::string& what, const std::string& detail)
{
    char count[48] = "";
    if (recipients >= 0)
        snprintf(count, sizeof count, " (%ld recipient%s)", recipients, recipients == 1 ? "" : "s");
    Log::Line("outbox: %s: %s%s%s%s", Log::Printable(name).c_str(), Log::Printable(what).c_str(), count,
              detail.empty() ? "" : ": ", Log::Printable(detail).c_str());
}

// The first valid addr-spec of an address header value (or of a bare
// address), if any.
std::optional<std::string> FirstAddress(const std::string& value)
{
    for (const std::string& a : AddressList::Parse(value))
        if (Envelope::ValidAddress(a))
            return a;
    return std::nullopt;
}

std::string HeloName()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        return "localhost";
    for (const char* p = host; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.')
            return "localhost";
    return host;
}

// The number of recipients in a queue file's envelope, -1 when unreadable.
long CountRecipients(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    std::string head(Envelope::kMaxBlock, '\0');
    ssize_t n = pread(fd, head.data(), head.size(), 0);
    close(fd);
    if (n <= 0)
        return -1;
    head.resize(static_cast<size_t>(n));
    Envelope e;
    size_t offset = 0;
    return Envelope::Parse(head, e, offset) == 0 ? static_cast<long>(e.recipients.size()) : -1;
}

// One queue file opened and its envelope read.
struct QueuedMessage {
    int fd = -1;
    Envelope envelope;
    std::string sender;
    size_t offset = 0; // the first byte of the message, after the envelope block
    ~QueuedMessage()
    {
        if (fd >= 0)
            close(fd);
    }
};

// 0, an errno value, or EBADMSG for a damaged queue file (why in `detail`).
int OpenQueued(const std::string& path, const SmtpAccount& account, QueuedMessage& m, std::string& detail)
{
    m.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m.fd < 0) {
        detail = std::string("cannot open: ") + strerror(errno);
        return errno;
    }
    std::string head(kHeadBytes, '\0');
    size_t have = 0;
    while (have < head.size()) {
        ssize_t n = pread(m.fd, head.data() + have, head.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            detail = std::string("cannot read: ") + strerror(errno);
            return errno;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    head.resize(have);

    size_t offset = 0;
    if (Envelope::Parse(head, m.envelope, offset) != 0) {
        detail = "damaged queue file (no valid envelope)";
        return EBADMSG;
    }

    // Envelope sender: the account's reply-to, else the message's From,
    // else the -f given when it was queued.
    std::optional<std::string> sender = FirstAddress(account.reply_to);
    if (!sender) {
        std::string_view message = std::string_view(head).substr(offset);
        size_t end = MessageHeaders::HeaderEnd(message);
        MessageHeaders headers(message.substr(0, end));
        for (const std::string& from : headers.Values("From"))
            if ((sender = FirstAddress(from)))
                break;
    }
    if (!sender && !m.envelope.from.empty())
        sender = m.envelope.from;
    if (!sender) {
        detail = "no sender address (no reply-to, From or -f)";
        return EBADMSG;
    }
    m.sender = *sender;

    m.offset = offset;
    if (lseek(m.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        detail = std::string("cannot seek: ") + strerror(errno);
        return errno;
    }
    return 0;
}

// `folder` beside the folder `dir` ("/x/sent" -> "/x/failed").
std::string Beside(const std::string& dir, const char* folder)
{
    size_t slash = dir.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/" + folder;
}

// The text of a failure for the log and the report: libcurl's, and the
// server's reply when one was read.
std::string Why(const SmtpTransfer::Attempt& r)
{
    std::string why = r.detail;
    if (!r.reply.empty() && why.find(r.reply) == std::string::npos)
        why += " (server: " + r.reply + ")";
    if (r.data_sent && r.outcome != SmtpTransfer::Outcome::kRefused)
        why += "; the whole message had gone out, so the server may have it and it may arrive twice";
    return why;
}

} // namespace

OutboxSender::OutboxSender(SendOptions options) : fOptions(std::move(options)) { }

OutboxSender::~OutboxSender()
{
    fOptions.smtp_password.Clear();
}

SendReport OutboxSender::SendAll(const SmtpAccount& account)
{
    SendReport report;
    auto fail = [&report](int32_t status, const std::string& detail) {
        if (report.status == 0) {
            report.status = status;
            report.detail = detail;
        }
    };

    Outbox outbox(fOptions.outbox);
    Outbox sent(fOptions.sent);
    Outbox failed(fOptions.failed.empty() ? Beside(fOptions.sent, "failed") : fOptions.failed);
    if (int e = outbox.Prepare()) {
        report.status = e;
        report.detail = "outbox " + fOptions.outbox + ": " + strerror(e);
        return report;
    }

    std::vector<std::string> names;
    if (int e = outbox.List(names)) {
        fail(e, "outbox " + fOptions.outbox + ": " + strerror(e));
        return report;
    }

    auto keepAll = [&](size_t from, int32_t status, const std::string& detail) {
        fail(status, detail);
        for (size_t i = from; i < names.size(); i++) {
            LogMessage(names[i], CountRecipients(outbox.PathOf(names[i])), "kept", detail);
            report.kept++;
        }
    };

    // Messages sent earlier that could not leave new/: never sent again;
    // moved on when that works now, forgotten once they are gone.
    SentRecord stuck(fOptions.state_dir);
    if (int e = stuck.Load()) {
        keepAll(0, e,
                "the record of sent messages " + stuck.Path() + " cannot be read (" + strerror(e) +
                    "); nothing is sent until it can");
        return report;
    }
    for (const std::string& name : std::set<std::string>(stuck.Names())) {
        auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end()) {
            stuck.Remove(name);
            continue;
        }
        names.erase(at);
        int e = sent.Prepare();
        if (!e)
            e = outbox.MoveTo(name, sent);
        if (e && outbox.Park(name) == 0)
            e = 0;
        if (!e) {
            stuck.Remove(name);
            LogMessage(name, -1, "sent earlier, now out of the outbox", "");
            continue;
        }
        LogMessage(name, -1,
                   "sent earlier and still in the outbox; not sent again until it is moved out of " + fOptions.outbox +
                       "/new",
                   strerror(e));
        fail(e, name + " was sent earlier and still cannot leave the outbox: " + strerror(e));
    }

    // Messages accepted earlier whose move to `sent` failed: finish the move.
    std::vector<std::string> parked;
    if (outbox.ListParked(parked) == 0 && !parked.empty() && sent.Prepare() == 0) {
        for (const std::string& name : parked) {
            if (int e = outbox.MoveParkedTo(name, sent))
                fail(e, "moving " + name + " to sent: " + strerror(e));
            else
                LogMessage(name, -1, "sent earlier, now moved to sent", "");
        }
    }

    if (names.empty()) {
        if (report.detail.empty())
            report.detail = "nothing to send";
        return report;
    }

    // A message the server accepted must be able to leave new/ afterwards;
    // on an outbox that cannot be changed every run would send it again.
    if (int e = outbox.ProbeWritable()) {
        keepAll(0, e,
                "outbox " + fOptions.outbox + " cannot be changed (" + strerror(e) +
                    "); nothing is sent until it can, so that nothing is sent twice");
        return report;
    }

    // Not a host that could not be found: a setting that is missing.
    if (fOptions.smtp.empty()) {
        keepAll(0, B_MAIL_ACCESS_ERROR,
                "no smtp server set: the mail stays in the outbox; "
                "set smtp = \"smtps://host\" in the settings file");
        return report;
    }
    Result<SmtpUrl> parsed = SmtpUrl::Parse(fOptions.smtp);
    if (!parsed.ok()) {
        keepAll(0, B_MAIL_ACCESS_ERROR, "the smtp setting is not smtps://host[:port] or smtp://host[:port]");
        return report;
    }
    const SmtpUrl& url = parsed.value();
    if (int e = sent.Prepare()) {
        keepAll(0, e, "sent folder " + fOptions.sent + ": " + strerror(e));
        return report;
    }

    SmtpTransfer::Config config;
    config.url = url.CurlUrl(HeloName());
    // Plain text only when asked for, and only to this machine.
    config.require_tls = url.implicit_tls || !(fOptions.allow_plaintext && url.loopback);
    config.loopback = url.loopback;
    config.ca_file = fOptions.ca_file;
    config.connect_timeout_s = fOptions.connect_timeout_s;
    config.io_timeout_s = fOptions.io_timeout_s;
    switch (fOptions.login) {
    case SmtpLogin::kAccount:
        config.user = account.user;
        config.password.CopyFrom(account.password.View());
        // The mechanism the account's POP3 login uses, where libcurl has it
        // (it has no SCRAM; then it picks the strongest it knows).
        if (fOptions.auth == "plain" || fOptions.auth == "xoauth2" || fOptions.auth == "oauthbearer") {
            config.mechanism = fOptions.auth;
            for (char& c : config.mechanism)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        break;
    case SmtpLogin::kSettings:
        config.user = fOptions.smtp_user;
        config.password.CopyFrom(fOptions.smtp_password.View());
        break;
    case SmtpLogin::kNone: break;
    }
    SmtpTransfer transfer(std::move(config));

    int timeoutsInARow = 0;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& name = names[i];
        QueuedMessage m;
        std::string detail;
        int e = OpenQueued(outbox.PathOf(name), account, m, detail);
        if (e == ENOENT) {
            continue; // taken away meanwhile (another sender, the user)
        }
        if (e) {
            LogMessage(name, m.envelope.recipients.empty() ? -1 : static_cast<long>(m.envelope.recipients.size()),
                       "kept", detail);
            fail(e == EBADMSG ? B_MAIL_ACCESS_ERROR : e, name + ": " + detail);
            report.kept++;
            continue;
        }

        SmtpUpload wire(m.fd);
        SmtpTransfer::Attempt r = transfer.Send(m.sender, m.envelope.recipients, wire);
        long count = static_cast<long>(m.envelope.recipients.size());
        timeoutsInARow = r.outcome == SmtpTransfer::Outcome::kTimedOut ? timeoutsInARow + 1 : 0;
        switch (r.outcome) {
        case SmtpTransfer::Outcome::kSent: {
            report.sent++;
            // Straight after the server's 250: the shorter this window,
            // the smaller the chance of sending it twice after a crash.
            int moved = outbox.MoveTo(name, sent);
            if (moved == 0) {
                LogMessage(name, count, "sent", "");
                break;
            }
            if (outbox.Park(name) == 0) {
                LogMessage(name, count, "sent, kept in outbox/cur until it can move to sent", strerror(moved));
                fail(moved, name + " was sent but could not be moved to sent: " + strerror(moved));
                break;
            }
            // It can leave new/ by no road: record it so that no later
            // run sends it again, and stop before the next one.
            int recorded = stuck.Add(name);
            LogMessage(
                name, count,
                recorded == 0
                    ? "sent, but could not leave the outbox; recorded as sent, not sent again until moved out of new/"
                    : "sent, but could not leave the outbox, and could not be recorded as sent",
                std::string(strerror(moved)) + (recorded == 0 ? "" : "; " + stuck.Path() + ": " + strerror(recorded)));
            keepAll(i + 1, moved,
                    name + " was sent but could not leave the outbox (" + strerror(moved) +
                        "); the rest of the queue waits");
            return report;
        }
        case SmtpTransfer::Outcome::kUnreachable:
            LogMessage(name, count, "kept", r.detail);
            report.kept++;
            keepAll(i + 1, B_MAIL_UNKNOWN_HOST, "cannot reach " + url.host + ": " + r.detail);
            return report;
        case SmtpTransfer::Outcome::kLoginDenied:
            // With the server's words: they often say what it wants instead.
            LogMessage(name, count, "kept", Why(r));
            report.kept++;
            keepAll(i + 1, B_MAIL_WRONG_PASSWORD, url.host + " refused the login: " + Why(r));
            return report;
        case SmtpTransfer::Outcome::kLocalError:
            LogMessage(name, count, "kept", r.detail);
            report.kept++;
            fail(r.local_error, name + ": " + strerror(r.local_error));
            break;
        case SmtpTransfer::Outcome::kRefused: {
            // Refused for good: out of the queue, with the reply in the file.
            std::string reply = r.reply.empty() ? r.detail : r.reply;
            int moved = failed.Prepare();
            if (!moved)
                moved = outbox.MoveWithInsert(name, failed, m.offset, "X-Vexamund-Refused: " + reply + "\n");
            if (moved) {
                LogMessage(name, count, "kept",
                           Why(r) + "; could not be moved to " + failed.dir() + ": " + strerror(moved));
                report.kept++;
            } else {
                LogMessage(name, count, "refused for good, moved to " + failed.dir(), reply);
                report.failed++;
            }
            fail(B_MAIL_ACCESS_ERROR, name + " refused: " + reply);
            break;
        }
        case SmtpTransfer::Outcome::kTimedOut:
        case SmtpTransfer::Outcome::kFailed:
            LogMessage(name, count, "kept", Why(r));
            report.kept++;
            fail(B_MAIL_ACCESS_ERROR, name + ": " + Why(r));
            if (timeoutsInARow >= 2) {
                keepAll(i + 1, B_MAIL_ACCESS_ERROR, url.host + " timed out twice in a row");
                return report;
            }
            break;
        }
    }
    if (report.status == 0)
        report.detail = "sent " + std::to_string(report.sent);
    return report;
}
