// Account: one POP account as the utility handles it — the mail service's
// record plus reading it from an account file, installing it as the
// service's account 0, polling it, and reporting what happened.
//
// Every report goes to standard output as "%s.\n" and, once PollMessages is
// set, to that looper as a status message ('infM', 'wrnM' or 'errM' with the
// text in the string field "message").
//
// The password field is a secret: no report, output line or status message
// ever carries it. An Account is its record's one owner: the record is
// wiped (every byte zero) when the Account goes, and an Account cannot be
// copied.
#pragma once

#include <kit/mail/MailKit.h>
#include <kit/storage/entry_ref.h>
#include <kit/support/BLocker.h>
#include <kit/support/SupportDefs.h>

#include <atomic>

class BLooper;

// The file type that marks an account file.
extern const char* const kAccountFileType;

// Status message kinds.
constexpr uint32 kInfoMessage = 'infM';
constexpr uint32 kWarningMessage = 'wrnM';
constexpr uint32 kErrorMessage = 'errM';
// Other programs post these codes: their numbers never change (the first
// character in the most significant byte).
static_assert(kInfoMessage == 0x696E664D, "'infM' is i n f M, most significant byte first");
static_assert(kWarningMessage == 0x77726E4D, "'wrnM' is w r n M, most significant byte first");
static_assert(kErrorMessage == 0x6572724D, "'errM' is e r r M, most significant byte first");

class Account : public mail_pop_account {
public:
    // The placeholder account ("[username]", "[password]", ...).
    Account();
    // Reads the five string attributes of an account file (untrusted: each
    // value is cut to its field). Missing or unreadable attributes give
    // empty fields.
    explicit Account(entry_ref* ref);
    // The service's account `index`, or the placeholder for an invalid index.
    explicit Account(long index);
    Account(const char* user, const char* password, const char* host, const char* realName, const char* replyTo);
    // Not virtual: an Account is never deleted through its record.
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Installs this account as the service's account `index` under Pollock;
    // reports a failure. Returns the service's status.
    status_t Set(long index);
    // Installs this account as account 0 and checks its mail, under Pollock.
    // Returns the status of the install or of the check.
    status_t Poll();

    // Makes one report: format is filled with the user name and the host.
    void Message(const char* format, unsigned long what);
    // Turns a non-zero status into a report (the status table).
    void Error(long status);

    static BLocker Pollock;

private:
    void SetPlaceholder();
};

static_assert(sizeof(Account) == sizeof(mail_pop_account), "Account adds no fields");

// Where status messages go; null until the application sets it at start-up.
extern BLooper* PollMessages;
// True once the mail service was found not running.
extern std::atomic<bool> MailError;
