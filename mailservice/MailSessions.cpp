/*
 * Runs the service's mail checks and sends one at a time: Check() and Send() both hold session_
 * from start to end. Each sweeps stale tmp files, takes the first account of the store, copies
 * settings and login into the options of a MailFetcher or OutboxSender, and logs the report before
 * reducing it to a status and a count. ConnectAhead() may start a connection without waiting for
 * that lock; Check() passes it on through options.preconnector, while Send() drops it.
 */
#include "MailSessions.h"

#include "Log.h"
#include "Secret.h"
#include "MailFetcher.h"
#include "OutboxSender.h"
#include "Pop3Host.h"
#include "StaleTmpFiles.h"

#include <MailWire.h>

#include <chrono>
#include <optional>

namespace {

std::string Who(const mail_pop_account& account) {
    return Log::Printable(account.pop_name) + "@" + Log::Printable(account.pop_host);
}

// The steady clock keeps a change of the system time during a session from showing up as a
// negative or huge duration.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

MailSessions::MailSessions(const Settings& settings, const AccountStore& accounts)
    : settings_(settings), accounts_(accounts) {
    SweepTmp();
}

void MailSessions::SweepTmp() const {
    for (const std::string* dir : {&settings_.maildir, &settings_.outbox, &settings_.sent})
        StaleTmpFiles::Sweep(*dir + "/tmp");
}

// A host field that does not parse cancels the earlier attempt, so no connection meant for a
// previous setting is left waiting.
void MailSessions::ConnectAhead(const mail_pop_account& account) {
    if (!settings_.connect_ahead) return;
    // The record comes from the decoder, so the host field is terminated.
    std::optional<Pop3Host> host = Pop3Host::Parse(account.pop_host);
    if (host)
        ahead_.Start(host->name, host->port, settings_.connect_timeout_s);
    else
        ahead_.Cancel();
}

void MailSessions::CancelConnectAhead() { ahead_.Cancel(); }

MailSessions::Outcome MailSessions::Check() {
    std::lock_guard<std::mutex> lock(session_);
    // Swept under the lock, so no check or send of this object is writing to tmp/ at that moment.
    SweepTmp();
    std::optional<mail_pop_account> account = accounts_.First();
    if (!account) {
        Log::Line("check: no account installed (set account 0 first); status 0x%08x",
                  static_cast<uint32_t>(B_MAIL_ACCESS_ERROR));
        return {B_MAIL_ACCESS_ERROR, 0};
    }

    FetchOptions options;
    options.maildir = settings_.maildir;
    options.ca_file = settings_.ca_file;
    options.state_dir = settings_.state_dir;
    options.keep_on_server = settings_.keep_on_server;
    options.allow_plaintext = settings_.allow_plaintext;
    options.connect_timeout_s = settings_.connect_timeout_s;
    options.io_timeout_s = settings_.io_timeout_s;
    options.preconnector = settings_.connect_ahead ? &ahead_ : nullptr;

    PopLogin login{account->pop_name, account->pop_password, account->pop_host};
    // Built now because the record is wiped on the next line, while the log line that needs the
    // name comes after the session.
    const std::string who = Who(*account);
    // login holds its own copies by now, so the record's password need not stay in memory while
    // the session runs.
    mailwire::Wipe(&*account, sizeof *account);

    const auto start = std::chrono::steady_clock::now();
    FetchReport report = MailFetcher(std::move(options)).Fetch(login);
    WipeSecret(login.password);

    Log::Line("check %s: status 0x%08x, %d delivered, %llu bytes, %.1f s%s%s", who.c_str(),
              static_cast<uint32_t>(report.status), report.delivered,
              static_cast<unsigned long long>(report.bytes), SecondsSince(start),
              report.detail.empty() ? "" : ": ", Log::Printable(report.detail).c_str());
    return {report.status, report.delivered};
}

MailSessions::Outcome MailSessions::Send() {
    std::lock_guard<std::mutex> lock(session_);
    SweepTmp();
    ahead_.Cancel();  // installed to send with, not to check
    std::optional<mail_pop_account> account = accounts_.First();
    if (!account) {
        Log::Line("send: no account installed (set account 0 first); status 0x%08x",
                  static_cast<uint32_t>(B_MAIL_ACCESS_ERROR));
        return {B_MAIL_ACCESS_ERROR, 0};
    }

    SendOptions options;
    options.outbox = settings_.outbox;
    options.sent = settings_.sent;
    options.smtp = settings_.smtp;
    options.ca_file = settings_.ca_file;
    options.login = settings_.smtp_login;
    options.smtp_user = settings_.smtp_user;
    options.smtp_password = settings_.smtp_password;
    options.allow_plaintext = settings_.allow_plaintext;
    options.connect_timeout_s = settings_.connect_timeout_s;
    options.io_timeout_s = settings_.io_timeout_s;

    SmtpAccount smtp{account->pop_name, account->pop_password, account->reply_to};
    const std::string who = Who(*account);
    mailwire::Wipe(&*account, sizeof *account);

    const auto start = std::chrono::steady_clock::now();
    SendReport report;
    {
        // The inner block ends the sender's life as soon as SendAll() returns, before the login it
        // was given is wiped.
        OutboxSender sender(options);
        WipeSecret(options.smtp_password);
        report = sender.SendAll(smtp);
    }
    WipeSecret(smtp.password);

    Log::Line("send %s: status 0x%08x, %d sent, %d kept, %.1f s%s%s", who.c_str(),
              static_cast<uint32_t>(report.status), report.sent, report.kept, SecondsSince(start),
              report.detail.empty() ? "" : ": ", Log::Printable(report.detail).c_str());
    // The caller learns only how many messages went out; the number kept appears in the log line
    // alone.
    return {report.status, report.sent};
}
