/*
 * Runs mail sessions one at a time under session_: Check fetches mail and Send delivers the
 * outbox. Both let Begin take a settings snapshot and a copy of account 0, obtain the secret to
 * log in with, run the fetcher or sender, wipe the passwords and log a summary line. The snapshot
 * is held until the session returns, so the settings and the account entry found in it stay valid
 * when newer settings come in. Stop takes no lock; it raises the signal that is handed to the
 * fetch and to the search for the secret.
 */
#include <mailservice/server/MailSessions.h>

#include <kit/support/Secret.h>
#include <mailservice/common/Log.h>
#include <mailservice/delivery/StaleTmpFiles.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/oauth2/AccessTokens.h>
#include <mailservice/options/FetchOptionsFor.h>
#include <mailservice/options/SendOptionsFor.h>
#include <mailservice/secrets/SecretSource.h>
#include <mailservice/smtp/OutboxSender.h>

#include <chrono>
#include <optional>

namespace {

// The result is a string of its own, so the summary can still name the account after its record
// has been wiped.
std::string Who(const mail_pop_account& account)
{
    return Log::Printable(account.pop_name) + "@" + Log::Printable(account.pop_host);
}

// The account's secret: its OAuth2 access token when the entry has an
// oauth2 table, else what SecretSource gives.
Result<SecretString> SecretOf(AccessTokens& tokens, const Settings& settings, const StopSignal& stop,
                              const AccountSettings* entry, const mail_pop_account& account)
{
    // An account without an entry comes this way too, and its own pop_password is passed along.
    // The null test must come first, as entry is dereferenced after it.
    if (entry == nullptr || !entry->oauth2)
        return SecretSource::For(entry, account.pop_name, account.pop_host, account.pop_password, &stop);
    // Token requests follow the same certificate and timeout settings as the snapshot, and get the
    // stop signal so that they too can be ended early.
    TokenEndpoint::Options options;
    options.ca_file = settings.ca_file;
    options.connect_timeout_s = settings.connect_timeout_s;
    options.io_timeout_s = settings.io_timeout_s;
    options.stop = &stop;
    return tokens.Get(*entry, account.pop_name, account.pop_host, options);
}

// A session that never began: `status`, nothing done.
FetchReport CheckRefused(int32_t status)
{
    FetchReport report;
    report.status = status;
    return report;
}

// The counterpart for Send: used when there is no account or no secret, with the counters at their
// defaults.
SendReport SendRefused(int32_t status)
{
    SendReport report;
    report.status = status;
    return report;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An account that has no password of its own and no entry to give one:
// the login will go out with an empty password, so say why first.
void LogUnmatched(const char* what, const std::string& who, const Settings& settings, const mail_pop_account& account)
{
    // The temporary string lives until the whole call is over, so the pointer from c_str() is
    // valid while the line is logged.
    Log::Line(
        "%s %s: %s", what, who.c_str(),
        Log::Printable(AccountSettings::Unmatched(settings.accounts, settings.path, account.pop_name, account.pop_host))
            .c_str());
}

} // namespace

MailSessions::MailSessions(LiveSettings& settings, const AccountStore& accounts)
    : settings_(settings), accounts_(accounts)
{
    // A first sweep at start-up, before any session can run; Begin repeats it for each session.
    SweepTmp(*settings_.Current());
}

void MailSessions::SweepTmp(const Settings& settings)
{
    for (const std::string* dir : {&settings.maildir, &settings.outbox, &settings.sent})
        StaleTmpFiles::Sweep(*dir + "/tmp");
}

std::shared_ptr<const Settings> MailSessions::Begin(const char* what, AccountRecord& account)
{
    // Settings and account are read once here, so a change made during a session counts from the
    // next one. The directories are swept again because the settings may name others by now.
    // Callers hold session_, so this never runs while another session of this object is at work.
    std::shared_ptr<const Settings> snapshot = settings_.Current();
    SweepTmp(*snapshot);
    // Sessions use account 0 only. Get fails when the list is empty, and the null result tells the
    // caller to give up.
    if (accounts_.Get(0, account.get()) != 0) {
        Log::Line("%s: no account installed (set account 0 first); status 0x%08x", what,
                  static_cast<uint32_t>(B_MAIL_ACCESS_ERROR));
        return nullptr;
    }
    return snapshot;
}

void MailSessions::Stop()
{
    // Must not take session_: a running session holds it to its end, and this call is what cuts
    // that session short.
    stop_.Raise();
}

FetchReport MailSessions::Check()
{
    // Held for the whole session, so a second Check or a Send waits here until this one has
    // returned.
    std::lock_guard<std::mutex> lock(session_);
    AccountRecord account;
    const std::shared_ptr<const Settings> snapshot = Begin("check", account);
    if (snapshot == nullptr)
        return CheckRefused(B_MAIL_ACCESS_ERROR);
    const Settings& settings = *snapshot;

    // The general settings come first and the account's entry then overrides them.
    FetchOptions options = FetchOptionsFor(settings);
    options.stop = &stop_;
    const AccountSettings* entry = AccountSettings::Find(settings.accounts, account->pop_name, account->pop_host);
    const std::string who = Who(*account);
    if (entry == nullptr && account->pop_password[0] == '\0')
        LogUnmatched("check", who, settings, *account);
    if (entry != nullptr) {
        // The tests ask whether the entry has a value, not what it is: a keep_on_server of false
        // still overrides a general true. auth and folder are taken from the entry in every case.
        if (entry->maildir)
            options.maildir = *entry->maildir;
        if (entry->keep_on_server)
            options.keep_on_server = *entry->keep_on_server;
        options.auth = entry->auth;
        options.folder = entry->Folder();
    }

    // Started before the secret is fetched, so the seconds logged include a token refresh.
    const auto start = std::chrono::steady_clock::now();
    Result<SecretString> secret = SecretOf(tokens_, settings, stop_, entry, *account);
    if (!secret.ok()) {
        Log::Line("check %s: status 0x%08x, 0 delivered, 0 bytes, %.1f s: %s", who.c_str(),
                  static_cast<uint32_t>(secret.status()), SecondsSince(start), secret.message().c_str());
        return CheckRefused(secret.status());
    }
    PopLogin login {account->pop_name, std::move(secret.value()), account->pop_host};

    // Gets a copy of the options, because a second login may need them; that one can take them by
    // move.
    FetchReport report = MailFetcher(options).Fetch(login);
    // The second login replaces the whole report, so it is tried only when nothing was delivered
    // and no count can be lost. Plain passwords are not retried: asking again would bring the same
    // one.
    if (entry != nullptr && entry->oauth2 && report.status == B_MAIL_WRONG_PASSWORD && report.delivered == 0 &&
        !stop_.raised()) {
        // The token was believed good: the server may have revoked it early.
        // One refresh, one more login; refused again, it is the sign-in.
        tokens_.Forget(login.user, login.host);
        // The refused token was forgotten just before, so that this call does not get it back. It
        // needs the account record, which is why that has not been wiped yet.
        Result<SecretString> again = SecretOf(tokens_, settings, stop_, entry, *account);
        if (again.ok()) {
            Log::Line("check %s: the server refused the access token; refreshed it, logging in once more", who.c_str());
            login.password = std::move(again.value());
            report = MailFetcher(std::move(options)).Fetch(login);
            // Only a refusal drops the second token; after any other failure it is kept for the
            // next check.
            if (report.status == B_MAIL_WRONG_PASSWORD) {
                tokens_.Forget(login.user, login.host);
                report.detail += "; refused a new access token too: sign in again with: vexamund-account oauth NAME";
            }
        } else {
            // The refresh itself failed: the report keeps the notes of the first login, but its
            // status and detail now tell why no new token came.
            report.status = again.status();
            report.detail = again.message();
        }
    }
    account.Reset(); // wiped: kept until here for a second token
    login.password.Clear();

    // Notes get a line each, ahead of the summary, which closes the session in the log.
    for (const std::string& note : report.notes)
        Log::Line("check %s: %s", who.c_str(), Log::Printable(note).c_str());
    // The status is cast to unsigned so that a negative code prints as eight hex digits. The last
    // two strings belong together: without a detail both are empty and the line ends after the
    // seconds.
    Log::Line("check %s: status 0x%08x, %d delivered, %llu bytes, %.1f s%s%s", who.c_str(),
              static_cast<uint32_t>(report.status), report.delivered, static_cast<unsigned long long>(report.bytes),
              SecondsSince(start), report.detail.empty() ? "" : ": ", Log::Printable(report.detail).c_str());
    return report;
}

SendReport MailSessions::Send()
{
    // The same lock as in Check, so a send waits for a running check and the other way round.
    std::lock_guard<std::mutex> lock(session_);
    AccountRecord account;
    const std::shared_ptr<const Settings> snapshot = Begin("send", account);
    if (snapshot == nullptr)
        return SendRefused(B_MAIL_ACCESS_ERROR);
    const Settings& settings = *snapshot;

    SendOptions options = SendOptionsFor(settings);

    const auto start = std::chrono::steady_clock::now();
    const std::string who = Who(*account);
    // Starts with the password from the record, which is replaced below when smtp_login is
    // kAccount. The reply address is taken now, because the record is wiped before the send.
    SmtpAccount smtp {account->pop_name, SecretString(account->pop_password), account->reply_to};
    // With any other setting no entry is looked up and no token fetched, and auth stays as
    // SendOptionsFor set it.
    if (settings.smtp_login == SmtpLogin::kAccount) {
        // The same secret as the account's POP3 login.
        const AccountSettings* entry = AccountSettings::Find(settings.accounts, account->pop_name, account->pop_host);
        if (entry == nullptr && account->pop_password[0] == '\0')
            LogUnmatched("send", who, settings, *account);
        if (entry != nullptr)
            options.auth = entry->auth;
        Result<SecretString> secret = SecretOf(tokens_, settings, stop_, entry, *account);
        if (!secret.ok()) {
            // On this way out no sender takes the options over, so the password in them is cleared
            // here.
            options.smtp_password.Clear();
            Log::Line("send %s: status 0x%08x, 0 sent, 0 kept, %.1f s: %s", who.c_str(),
                      static_cast<uint32_t>(secret.status()), SecondsSince(start), secret.message().c_str());
            return SendRefused(secret.status());
        }
        smtp.password = std::move(secret.value()); // the move wipes the source
    }
    account.Reset(); // wiped: smtp holds what the send needs

    // Declared outside the block so that it outlives the sender, which is destroyed, along with
    // its options and their password, before the summary is logged.
    SendReport report;
    {
        OutboxSender sender(std::move(options)); // the move wipes options' copy of the password
        report = sender.SendAll(smtp);
    }
    smtp.password.Clear();

    // Logged after the passwords are cleared; the time runs from before the secret was fetched, as
    // in Check.
    Log::Line("send %s: status 0x%08x, %d sent, %d kept, %d failed, %.1f s%s%s", who.c_str(),
              static_cast<uint32_t>(report.status), report.sent, report.kept, report.failed, SecondsSince(start),
              report.detail.empty() ? "" : ": ", Log::Printable(report.detail).c_str());
    return report;
}
