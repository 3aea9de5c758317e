// MailSessions: runs the mail sessions (a POP3 check or an SMTP send) with
// account 0, one at a time for the whole service.
//
// Check() and Send() block while another session runs, then take account 0
// as it is at that moment, and the settings as they are then
// (LiveSettings::Current(): the file is read again when it changed; the
// session keeps that snapshot to its end). Each logs one line: account as user@host, the
// status, counts, bytes, seconds and the fetcher's or sender's detail. The
// account's password goes to the fetcher or sender and nowhere else; the
// session's copy of the record (an AccountRecord) is wiped as soon as the
// login is taken from it, and the login's copy after the session. An account with no password in its
// record and no [[account]] entry gets a line of its own before the
// session's: that it has none, and the entries that came close
// (AccountSettings::Unmatched).
//
// Files a killed writer left in the tmp/ of the Maildir, the outbox and the
// sent folder are removed after 36 hours (StaleTmpFiles): when the service
// starts and before each check and send.
//
// Accounts with an oauth2 entry log in (and send) with an access token from
// AccessTokens, which this object keeps for the life of the service. A POP3
// login that refuses it is tried once more with a token refreshed for it.
#pragma once

#include <kit/mailwire/AccountRecord.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/oauth2/AccessTokens.h>
#include <mailservice/server/AccountStore.h>
#include <mailservice/settings/LiveSettings.h>
#include <mailservice/settings/Settings.h>
#include <mailservice/smtp/OutboxSender.h>

#include <cstdint>
#include <memory>
#include <mutex>

class MailSessions {
public:
    // Keeps references: both must outlive this object.
    MailSessions(LiveSettings& settings, const AccountStore& accounts);

    // One POP3 or IMAP session; its report, once logged (notes and detail
    // included). With no account installed, or no secret to be had: that
    // status, nothing delivered.
    FetchReport Check();

    // Sends the outbox; its report, once logged. With no account installed,
    // or no secret to be had: that status, nothing sent.
    SendReport Send();

    // The service is stopping: a running check ends within two seconds
    // (nothing new is deleted, what was delivered stays recorded), and a
    // check asked for after this fails at once (B_MAIL_ACCESS_ERROR).
    // Safe from any thread.
    void Stop();

private:
    static void SweepTmp(const Settings& settings);
    // What a check or a send (`what`, for the log) starts from: the settings
    // in force, with stale tmp/ files swept, and account 0 in `account`.
    // Null, the refusal logged, when no account is installed.
    std::shared_ptr<const Settings> Begin(const char* what, AccountRecord& account);

    LiveSettings& settings_;
    const AccountStore& accounts_;
    std::mutex session_;
    StopSignal stop_;
    AccessTokens tokens_;
};
