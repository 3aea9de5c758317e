/*
 * Tries an account as the mail service would and prints what happens. Run() loads the settings,
 * cuts the stored user, host and password to the record widths, finds the matching [[account]]
 * entry, obtains the password or OAuth2 token, and has MailFetcher check the login. One StopSignal
 * is shared by the secret lookup and the session, so an interrupt reaches either. The result is 0
 * when the check succeeds and 1 otherwise, with PrintFix() adding advice for the statuses it
 * knows.
 */
#include <tools/account/AccountCheck.h>

#include <tools/account/AccountField.h>
#include <tools/account/AccountFile.h>
#include <tools/account/CheckTranscript.h>
#include <tools/account/StopOnInterrupt.h>

#include <kit/mailwire/MailDefs.h>
#include <kit/support/Secret.h>
#include <mailservice/common/Log.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/oauth2/AccessTokens.h>
#include <mailservice/options/FetchOptionsFor.h>
#include <mailservice/secrets/SecretSource.h>
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Whether the value fits the service's record field; when it does not, a
// note says the utility uses only the first field.width characters.
bool Fits(const std::string& name, const AccountField& field, size_t size)
{
    // A value exactly as long as the field still fits; no room is kept for a terminator.
    if (size <= field.width)
        return true;
    printf("note: the %s is longer than %zu characters; the utility uses the first %zu "
           "(fix it with: vexamund-account set %s %s)\n",
           field.label, field.width, field.width, name.c_str(), field.key);
    return false;
}

// The value as the utility puts it into the service's record: cut to the
// record field's width.
std::string AsInstalled(const std::string& name, const AccountField& field, std::string value)
{
    if (!Fits(name, field, value.size()))
        value.resize(field.width);
    return value;
}

// The overload for secrets builds a new, shorter SecretString instead of resizing, and never
// passes through a plain std::string.
SecretString AsInstalled(const std::string& name, const AccountField& field, SecretString value)
{
    if (!Fits(name, field, value.size()))
        return SecretString(value.View().substr(0, field.width)); // value wipes itself as it goes
    return value;
}

// A suffix for the host line, with its own leading space; empty when the host does not parse, so
// the line then shows the host alone.
const char* Security(const std::string& host)
{
    Result<Pop3Host> parsed = Pop3Host::Parse(host);
    if (!parsed.ok())
        return "";
    const Pop3Host::Security security = parsed.value().security;
    if (parsed.value().protocol == Pop3Host::Protocol::kImap)
        return security == Pop3Host::Security::kStartTls ? " (IMAP: plain, then STARTTLS)"
                                                         : " (IMAP: TLS from the start)";
    return security == Pop3Host::Security::kStartTls ? " (plain POP3, then STLS)" : " (TLS from the start)";
}

// `unmatched`: the account has no password and no [[account]] entry gives
// one, so a refused login is the entry's to mend first. `oauth2`: the
// secret is an OAuth2 token, which a new sign-in mends.
void PrintFix(int32_t status, const std::string& name, bool unmatched, const std::string& settingsPath, bool oauth2)
{
    // The order of the tests matters: OAuth2 comes first because advice about a stored password
    // would mislead there, then the unmatched entry, then the general advice by status.
    if (oauth2 && (status == B_MAIL_WRONG_PASSWORD || status == B_MAIL_ACCESS_ERROR)) {
        printf("fix: sign in again (vexamund-account oauth %s), or check the oauth2 table of the settings\n",
               name.c_str());
        return;
    }
    if (unmatched && (status == B_MAIL_WRONG_PASSWORD || status == B_MAIL_UNKNOWN_USER)) {
        printf("fix: the login went out with an empty password: make the [[account]] entry's user and host "
               "those of the account (in %s; see the note above), or give the account a password "
               "(vexamund-account set %s password)\n",
               settingsPath.c_str(), name.c_str());
        return;
    }
    // Other statuses get no advice; the result line printed before the call has to speak for
    // itself.
    switch (status) {
    case B_MAIL_WRONG_PASSWORD:
        printf("fix: check the password (vexamund-account set %s password) and the user name "
               "(vexamund-account set %s user --value NAME)\n",
               name.c_str(), name.c_str());
        break;
    case B_MAIL_UNKNOWN_USER:
        printf("fix: check the user name (vexamund-account set %s user --value NAME)\n", name.c_str());
        break;
    case B_MAIL_UNKNOWN_HOST:
        printf("fix: check the host (vexamund-account set %s host --value HOST)\n", name.c_str());
        break;
    default: break;
    }
}

} // namespace

int AccountCheck::Run(const std::string& name, const AccountFile& file, const std::string& config)
{
    // Ctrl-C or SIGTERM ends whatever step runs (the password command and
    // its process group, the keyring lookup, the refresh, the session)
    // through the service's own stop handling.
    StopSignal stop;
    // Declared after stop, and so destroyed before it: the handler's pointer never outlives the
    // signal it points to.
    StopOnInterrupt interrupts(&stop);
    const bool explicitConfig = !config.empty();
    const std::string settingsPath = explicitConfig ? Settings::ExpandHome(config) : Settings::DefaultPath();
    Result<Settings> settings = Settings::Load(settingsPath, explicitConfig, TlsClientContext::CheckCaFile);
    if (!settings.ok()) {
        fprintf(stderr, "vexamund-account: %s\n", settings.message().c_str());
        return 1;
    }

    // The cut values are used from here on, for the entry lookup as well as the login, so an
    // over-long name fails or matches here just as it would in the service.
    const std::string user = AsInstalled(name, *AccountField::ByKey("user"), file.Read(*AccountField::ByKey("user")));
    const std::string host = AsInstalled(name, *AccountField::ByKey("host"), file.Read(*AccountField::ByKey("host")));
    SecretString recorded = AsInstalled(name, AccountField::Password(), file.ReadSecret(AccountField::Password()));
    // The service's own lookup: an [[account]] entry's command or keyring.
    const AccountSettings* entry = AccountSettings::Find(settings.value().accounts, user, host);
    // True only when there is an entry, so the code guarded by oauth2 may dereference entry
    // without a check of its own.
    const bool oauth2 = entry != nullptr && entry->oauth2.has_value();
    // The first match wins: an entry with an oauth2 table is reported as such even if keyring is
    // set, and password_command is what remains.
    const char* source = entry == nullptr || !entry->HasSecretSource() ? ""
                         : oauth2         ? " (OAuth2 access token, refreshed with the refresh token in the keyring)"
                         : entry->keyring ? " (from the keyring)"
                                          : " (from password_command)";

    // Nothing can supply a password in this case, so the login below goes out with an empty one;
    // the note and PrintFix() both depend on this flag.
    const bool unmatched = entry == nullptr && recorded.empty();

    printf("account: %s (%s)\n", name.c_str(), file.Path().c_str());
    printf("user: %s\n", user.c_str());
    // An OAuth2 account: one refresh, as the service makes it (a rotated
    // refresh token is stored back); the token itself is never shown.
    AccessTokens tokens;
    // Both ways of getting the secret yield the same Result type, so the failure handling below
    // serves passwords and tokens alike.
    Result<SecretString> secret = [&] {
        if (!oauth2)
            return SecretSource::For(entry, user, host, recorded.View(), &stop);
        TokenEndpoint::Options endpoint;
        endpoint.stop = &stop;
        endpoint.ca_file = settings.value().ca_file;
        endpoint.connect_timeout_s = settings.value().connect_timeout_s;
        endpoint.io_timeout_s = settings.value().io_timeout_s;
        return tokens.Get(*entry, user, host, endpoint);
    }();
    // Cleared ahead of the error return, so the recorded password is dropped whether or not the
    // lookup worked.
    recorded.Clear();
    if (!secret.ok()) {
        printf("password: (not available)%s\n", source);
        // An interrupted lookup also comes back as a failure, so the signal is asked first;
        // otherwise the user would be told to mend an account that may be fine.
        if (stop.raised()) {
            printf("result: interrupted\n");
            return 1;
        }
        if (oauth2)
            printf("oauth2: the refresh failed\n");
        // The cast prints negative status codes as their 32-bit pattern: -1 would show as
        // 0xffffffff.
        printf("result: failed (status 0x%08x): %s\n", static_cast<uint32_t>(secret.status()),
               secret.message().c_str());
        PrintFix(secret.status(), name, unmatched, settingsPath, oauth2);
        return 1;
    }
    // The secret is moved, not copied, so login.password is the one to clear after the check.
    PopLogin login {user, std::move(secret.value()), host};
    // The mask has a fixed length, so it does not reveal how long the password is; only an empty
    // one is told apart.
    printf("password: %s%s\n", login.password.empty() ? "(empty)" : "********", source);
    if (oauth2)
        printf("oauth2: the refresh worked (token endpoint %s); the access token has %ld s left\n",
               Log::Printable(entry->oauth2->token_url).c_str(), tokens.StatusOf(user, host).seconds_left);
    printf("host: %s%s\n", host.c_str(), Security(host));
    printf("settings: %s%s\n", settingsPath.c_str(),
           access(settingsPath.c_str(), F_OK) == 0 ? "" : " (not there: every setting has its default)");
    printf("ca_file: %s\n", settings.value().ca_file.empty() ? "(not set: the system's trust store only)"
                                                             : settings.value().ca_file.c_str());
    if (unmatched)
        printf("note: %s\n", AccountSettings::Unmatched(settings.value().accounts, settingsPath, user, host).c_str());

    CheckTranscript transcript(stdout);
    // The general settings come first, then the entry's auth and folder replace theirs; an account
    // without an entry keeps the general values.
    FetchOptions options = FetchOptionsFor(settings.value());
    if (entry != nullptr) {
        options.auth = entry->auth;
        options.folder = entry->Folder();
    }
    options.stop = &stop;
    FetchReport report = MailFetcher(options).Check(login, &transcript);
    login.password.Clear();

    // Tested before the stop signal, so a Ctrl-C that arrives once the check has succeeded does
    // not turn it into a failure.
    if (report.status == 0) {
        printf("result: the login works\n");
        return 0;
    }
    if (stop.raised()) {
        printf("result: interrupted\n");
        return 1;
    }
    // A positive status without detail is read as an errno value: on Linux 111 prints as
    // 0x0000006f with "Connection refused". Negative ones rely on the report's detail.
    printf("result: failed (status 0x%08x): %s\n", static_cast<uint32_t>(report.status),
           report.status > 0 && report.detail.empty() ? strerror(report.status) : report.detail.c_str());
    // The token was just obtained, so a new sign-in is suggested only if the server refused it as
    // a wrong password; an access error at this stage gets no such advice.
    PrintFix(report.status, name, unmatched, settingsPath, oauth2 && report.status == B_MAIL_WRONG_PASSWORD);
    // Tells a refused login from a failure in a later step, where changing the password would not
    // help.
    if (transcript.loggedIn())
        printf("note: the login itself worked\n");
    return 1;
}
