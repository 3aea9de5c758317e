#include "MailFetcher.h"

#include "MaildirWriter.h"
#include "Pop3Host.h"
#include "Pop3Session.h"
#include "UidlLedger.h"

#include <MailKit.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

bool HasLineBreakOrNul(const std::string& s)
{
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace

MailFetcher::MailFetcher(FetchOptions options) : options_(std::move(options)) {}

FetchReport MailFetcher::Fetch(const PopLogin& login)
{
    FetchReport report;
    std::optional<Pop3Host> host = Pop3Host::Parse(login.host);
    if (!host) {
        report.status = B_MAIL_UNKNOWN_HOST;
        report.detail = "host field is not a host name, address or pop3(s):// address";
        return report;
    }
    // Line breaks would let the account record inject POP3 commands.
    if (login.user.empty() || HasLineBreakOrNul(login.user) || login.user.find(' ') != std::string::npos) {
        report.status = B_MAIL_UNKNOWN_USER;
        report.detail = "user name is empty or holds spaces, line breaks or NUL";
        return report;
    }
    if (HasLineBreakOrNul(login.password)) {
        report.status = B_MAIL_WRONG_PASSWORD;
        report.detail = "password holds line breaks or NUL";
        return report;
    }
    MaildirWriter maildir(options_.maildir);
    int rc = maildir.Prepare();
    if (rc != 0) {
        report.status = rc;
        report.detail = std::string("Maildir not usable: ") + std::strerror(rc);
        return report;
    }
    UidlLedger ledger(options_.state_dir, login.user + "@" + host->Canonical());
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
    Pop3Session session(options_, login, *host, maildir, ledger);
    const auto start = std::chrono::steady_clock::now();
    report = session.Run();
    // Every wait of a session lasts (to within a rounding) the shorter of
    // the two timeouts before it gives up, so a session that ended in half
    // that time broke on a connection the server had dropped, not on a
    // silent server; only that one is worth a second connection.
    const auto half = std::chrono::milliseconds(500 * std::min(options_.connect_timeout_s, options_.io_timeout_s));
    if (session.BrokeOnConnectionMadeAhead() && std::chrono::steady_clock::now() - start < half) {
        FetchOptions own = options_;
        own.preconnector = nullptr;
        Pop3Session again(own, login, *host, maildir, ledger);
        report = again.Run();
    }
    return report;
}
