/*
 * Turns one account's login into a finished mail session: it checks the login's fields, sets up
 * the local delivery state and hands both to an IMAP or a POP3 session, whose report becomes the
 * result. A check-only session gets a writer and ledgers that are never opened. A real fetch first
 * prepares the Maildir, opens both ledgers and recovers the journal, in that order, because each
 * step uses what the one before made ready. A step that fails fills in the report's status and
 * detail and ends the call before a session starts.
 */
#include <mailservice/fetch/MailFetcher.h>

#include <mailservice/common/Log.h>
#include <mailservice/common/Pop3Host.h>
#include <mailservice/delivery/DeliveryJournal.h>
#include <mailservice/delivery/MaildirWriter.h>
#include <mailservice/delivery/UidlLedger.h>
#include <mailservice/imap/ImapSession.h>
#include <mailservice/pop3/Pop3Session.h>

#include <kit/mailwire/MailDefs.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

bool HasLineBreakOrNul(std::string_view s)
{
    // The explicit length 3 keeps the NUL in the set; a view built from the literal alone would
    // end before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

Result<void> MailFetcher::CheckUser(const std::string& user)
{
    auto refuse = [](const char* why) { return Result<void>::Fail(EINVAL, why); };
    if (user.empty())
        return refuse("the user name is empty");
    // Line breaks would let the account record inject POP3 commands; a
    // space would split the USER command's argument.
    for (char c : user) {
        // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20. The
        // cast makes it 195, so names with bytes from 0x80 up pass.
        unsigned char u = static_cast<unsigned char>(c);
        if (u == ' ')
            return refuse("the user name holds a space");
        if (u < 0x20 || u == 0x7f)
            return refuse("the user name holds a control character");
    }
    return Result<void>::Ok();
}

MailFetcher::MailFetcher(FetchOptions options) : options_(std::move(options)) { }

std::string MailFetcher::RecordKey(const PopLogin& login, const Pop3Host& host) const
{
    // POP3 records keep their key of old; an IMAP one is per folder.
    std::string key = login.user + "@" + host.Canonical();
    // CheckUser refuses a space in the user name, so no POP3 key can begin with "imap " and the
    // two kinds of record never share a key.
    if (host.protocol == Pop3Host::Protocol::kImap)
        key = "imap " + key + " " + options_.folder;
    return key;
}

std::optional<Pop3Host> MailFetcher::CheckLogin(const PopLogin& login, FetchReport* report)
{
    Result<Pop3Host> host = Pop3Host::Parse(login.host);
    if (!host.ok()) {
        report->status = B_MAIL_UNKNOWN_HOST;
        report->detail = "bad host setting: " + host.message();
        return std::nullopt;
    }
    if (Result<void> user = CheckUser(login.user); !user.ok()) {
        report->status = B_MAIL_UNKNOWN_USER;
        report->detail = "bad user name: " + user.message();
        return std::nullopt;
    }
    // Looser than CheckUser: a password may hold spaces and other control characters, and only CR,
    // LF and NUL are refused.
    if (HasLineBreakOrNul(login.password.View())) {
        report->status = B_MAIL_WRONG_PASSWORD;
        report->detail = "password holds line breaks or NUL";
        return std::nullopt;
    }
    return std::move(host.value());
}

FetchReport MailFetcher::Check(const PopLogin& login, SessionTranscript* transcript)
{
    FetchReport report;
    std::optional<Pop3Host> host = CheckLogin(login, &report);
    if (!host)
        return report;
    // The changes go into a copy, so options_ stays as it was for other calls on this object.
    FetchOptions options = options_;
    options.stat_only = true;
    options.transcript = transcript;
    // Never prepared or opened: a session that only asks STAT writes neither.
    MaildirWriter maildir("");
    UidlLedger ledger("", RecordKey(login, *host));
    // The suffix gives the digests a key of their own, apart from the UIDLs of the same account.
    UidlLedger digests("", RecordKey(login, *host) + " header digests");
    if (host->protocol == Pop3Host::Protocol::kImap)
        return ImapSession(options, login, *host, maildir, ledger, digests).Run();
    Pop3Session session(options, login, *host, maildir, ledger, digests);
    return session.Run();
}

FetchReport MailFetcher::Fetch(const PopLogin& login)
{
    FetchReport report;
    std::optional<Pop3Host> host = CheckLogin(login, &report);
    if (!host)
        return report;
    MaildirWriter maildir(options_.maildir);
    int rc = maildir.Prepare();
    if (rc != 0) {
        report.status = rc;
        report.detail = std::string("Maildir not usable: ") + std::strerror(rc);
        return report;
    }
    UidlLedger ledger(options_.state_dir, RecordKey(login, *host));
    rc = ledger.Open();
    if (rc == EWOULDBLOCK) {
        report.status = B_MAIL_ACCESS_ERROR;
        report.detail = "another check of this account is running";
        return report;
    }
    if (rc != 0) {
        report.status = rc;
        report.detail = std::string("delivery record not usable: ") + std::strerror(rc);
        return report;
    }
    // Header digests of messages delivered without a usable UIDL whose
    // deletion the server has not confirmed (see Pop3Session).
    UidlLedger digests(options_.state_dir, RecordKey(login, *host) + " header digests");
    rc = digests.Open();
    if (rc != 0) {
        report.status = rc == EWOULDBLOCK ? B_MAIL_ACCESS_ERROR : rc;
        report.detail = std::string("delivery record not usable: ") + std::strerror(rc);
        return report;
    }
    // What a session killed between a message's link into new/ and its
    // record line left: recorded now, so it is deleted, not fetched again.
    DeliveryJournal journal(ledger.path());
    // Recover is handed both ledgers, so it comes after both have been opened, and before the
    // session starts from them.
    rc = journal.Recover(options_.maildir, ledger, digests);
    if (rc != 0) {
        report.status = rc;
        report.detail = std::string("delivery record not usable: ") + std::strerror(rc);
        return report;
    }
    if (journal.recovered() > 0)
        Log::Line("%s: recorded %zu messages an interrupted check had delivered",
                  Log::Printable(login.user + "@" + host->Canonical()).c_str(), journal.recovered());
    if (host->protocol == Pop3Host::Protocol::kImap)
        return ImapSession(options_, login, *host, maildir, ledger, digests).Run();
    // The writer and both ledgers are locals of this call, so the session has to be over before it
    // returns.
    Pop3Session session(options_, login, *host, maildir, ledger, digests);
    return session.Run();
}
