/*
 * Hands out OAuth2 access tokens for mail logins, caching one per user and host. Get() serves the
 * cached token until use_until; after that Refresh() picks a refresh token, posts it, checks the
 * answer, stores a rotated refresh token and only then caches the new access token. Forget() drops
 * a cached token so that the next Get() refreshes. One mutex guards the accounts and stays locked
 * through the keyring, command and network waits of a refresh, so other callers, StatusOf()
 * included, wait meanwhile.
 */
#include <mailservice/oauth2/AccessTokens.h>

#include <mailservice/common/Log.h>
#include <mailservice/oauth2/TokenReply.h>
#include <mailservice/secrets/Keyring.h>
#include <mailservice/secrets/PasswordCommand.h>

#include <kit/mailwire/MailDefs.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kKind = "oauth2";
constexpr const char* kSignIn = "sign in again with: vexamund-account oauth NAME";

std::string HostOf(const std::string& url)
{
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    return Log::Printable(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Compares without regard to case, and takes a reply that names no type as Bearer.
bool Bearer(const std::string& type)
{
    std::string lower = type;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.empty() || lower == "bearer";
}

} // namespace

// The newline keeps the two parts apart, so "ab" with "c" and "a" with "bc" get different keys.
// Only the host is lowercased; user names differing in case are separate accounts.
std::string AccessTokens::Key(const std::string& user, const std::string& host)
{
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return user + '\n' + lower;
}

Result<SecretString> AccessTokens::Get(const AccountSettings& entry, const std::string& user, const std::string& host,
                                       const TokenEndpoint::Options& options, bool* refreshed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Account& account = accounts_[Key(user, host)];
    if (refreshed != nullptr)
        *refreshed = false;
    // The empty check matters after Forget(), which clears the token but leaves use_until as it
    // was.
    if (!account.access.View().empty() && std::chrono::steady_clock::now() < account.use_until) {
        account.refreshed = false;
        return Result<SecretString>::Ok(SecretString(account.access.View()));
    }
    // Cleared before the attempt, so a failed refresh leaves no old token behind and the next call
    // tries again.
    account.access.Clear();
    Result<SecretString> token = Refresh(&account, entry, user, host, options);
    account.refreshed = token.ok();
    if (refreshed != nullptr)
        *refreshed = token.ok();
    return token;
}

void AccessTokens::Forget(const std::string& user, const std::string& host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(Key(user, host));
    if (it != accounts_.end())
        it->second.access.Clear();
}

// Looks up with find(), so asking about an unknown account adds no entry. The seconds count to
// expires, not use_until, and never go below 0.
AccessTokens::Status AccessTokens::StatusOf(const std::string& user, const std::string& host) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Status status;
    auto it = accounts_.find(Key(user, host));
    if (it == accounts_.end())
        return status;
    status.refreshed = it->second.refreshed;
    if (!it->second.access.View().empty())
        status.seconds_left = std::max<long>(
            0, std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - std::chrono::steady_clock::now())
                   .count());
    return status;
}

// Runs with mutex_ held by Get(), and needs an entry whose oauth2 is set. B_MAIL_WRONG_PASSWORD is
// kept for a refused refresh token, where signing in again helps; other failures give
// B_MAIL_ACCESS_ERROR.
Result<SecretString> AccessTokens::Refresh(Account* account, const AccountSettings& entry, const std::string& user,
                                           const std::string& host, const TokenEndpoint::Options& options)
{
    const OAuth2Settings& oauth2 = *entry.oauth2;
    const std::string endpoint = "token endpoint " + HostOf(oauth2.token_url);
    auto fail = [](int32_t status, std::string why) { return Result<SecretString>::Fail(status, std::move(why)); };

    // The refresh token: one the keyring has not taken yet, else the keyring's.
    SecretString refresh;
    if (!account->unsaved.View().empty()) {
        // A pending rotated token goes to the keyring before it is used. If that fails it stays in
        // `unsaved` for the next call, and nothing is sent to the endpoint.
        Result<void> stored = Keyring::Store(user, host, account->unsaved.View(), entry.password_timeout_s, kKind);
        if (!stored.ok())
            return fail(B_MAIL_ACCESS_ERROR, "the rotated refresh token is still not stored: " + stored.message());
        refresh = std::move(account->unsaved);
    } else {
        Result<SecretString> stored = Keyring::Lookup(user, host, entry.password_timeout_s, kKind, options.stop);
        // A lookup ended by the stop request is told apart, so that it is not reported as a
        // missing token.
        if (!stored.ok() && options.stop != nullptr && options.stop->raised())
            return fail(B_MAIL_ACCESS_ERROR, "the OAuth2 refresh token: " + stored.message());
        if (!stored.ok())
            return fail(B_MAIL_ACCESS_ERROR, "no OAuth2 refresh token: " + stored.message());
        refresh = std::move(stored.value());
    }
    // The same refused token is not posted twice. Once the keyring yields a different one, the
    // comparison fails and the memory of the refusal is cleared below.
    if (!account->refused.View().empty() && account->refused.View() == refresh.View())
        return fail(B_MAIL_WRONG_PASSWORD,
                    endpoint + " refused this refresh token before (not sent again); " + std::string(kSignIn));
    account->refused.Clear();

    SecretString client_secret;
    if (!oauth2.client_secret_command.empty()) {
        Result<SecretString> got =
            PasswordCommand::Run(oauth2.client_secret_command, entry.password_timeout_s, options.stop);
        if (!got.ok())
            return fail(B_MAIL_ACCESS_ERROR, "client_secret_command: " + got.message());
        client_secret = std::move(got.value());
    } else {
        client_secret.CopyFrom(oauth2.client_secret.View());
    }

    // The pairs are views into refresh, client_secret and the settings, so none of these may be
    // moved or cleared before the form is built.
    std::vector<std::pair<std::string_view, std::string_view>> pairs = {{"grant_type", "refresh_token"},
                                                                        {"refresh_token", refresh.View()},
                                                                        {"client_id", oauth2.client_id},
                                                                        {"scope", oauth2.scope}};
    if (!client_secret.View().empty())
        pairs.emplace_back("client_secret", client_secret.View());
    SecretString form = TokenEndpoint::Form(pairs);
    const auto asked = std::chrono::steady_clock::now();
    Result<TokenEndpoint::Answer> answer = TokenEndpoint::Post(oauth2.token_url, form, options);
    form.Clear();
    if (!answer.ok())
        return fail(B_MAIL_ACCESS_ERROR, answer.message());

    TokenReply reply = TokenReply::Parse(answer.value().body.View(), {refresh.View(), client_secret.View()});
    answer.value().body.Clear();
    const std::string http = "HTTP " + std::to_string(answer.value().http_status);
    auto words = [&reply]() {
        return reply.error + (reply.error_description.empty() ? "" : ": " + reply.error_description);
    };
    if (!reply.json)
        return fail(B_MAIL_ACCESS_ERROR, endpoint + " answered no JSON object (" + http + ")");
    // Error codes are examined before the HTTP status, so a refusal sent with status 400 still
    // gets its specific message instead of the general one about a missing access token.
    if (reply.error == "invalid_grant") {
        account->refused = std::move(refresh);
        return fail(B_MAIL_WRONG_PASSWORD, endpoint + " refused the refresh token (" + words() + "); " + kSignIn);
    }
    if (!reply.error.empty()) {
        std::string hint = reply.error == "invalid_client" || reply.error == "unauthorized_client"
                               ? "; check client_id and client_secret"
                               : "";
        return fail(B_MAIL_ACCESS_ERROR, endpoint + " refused the refresh (" + http + ", " + words() + ")" + hint);
    }
    if (answer.value().http_status != 200 || reply.access_token.View().empty())
        return fail(B_MAIL_ACCESS_ERROR, endpoint + " answered without an access token (" + http + ")");
    if (!Bearer(reply.token_type))
        return fail(B_MAIL_ACCESS_ERROR, endpoint + " gave a token of type '" + reply.token_type + "', not Bearer");

    // An endpoint may replace the refresh token with each use. An identical one needs no store.
    // When storing fails, the new access token is dropped too, and the next Get() begins with the
    // `unsaved` branch.
    if (!reply.refresh_token.View().empty() && reply.refresh_token.View() != refresh.View()) {
        Result<void> stored = Keyring::Store(user, host, reply.refresh_token.View(), entry.password_timeout_s, kKind);
        if (!stored.ok()) {
            account->unsaved = std::move(reply.refresh_token);
            return fail(B_MAIL_ACCESS_ERROR, "the rotated refresh token could not be stored (kept in memory, "
                                             "stored at the next check): " +
                                                 stored.message());
        }
    }

    // Counted from the moment the request went out. Without expires_in the
    // token serves this one login only.
    const long lifetime = std::max<long>(reply.expires_in, 0);
    account->expires = asked + std::chrono::seconds(lifetime);
    // With a lifetime of 3600, the token is reused until 3600 - kMinLeft seconds after the
    // request, while expires keeps the full 3600 for StatusOf().
    account->use_until = asked + std::chrono::seconds(lifetime - kMinLeft);
    // The caller's copy has to be made before the next line moves the token out of the reply.
    SecretString token(reply.access_token.View());
    account->access = std::move(reply.access_token);
    return Result<SecretString>::Ok(std::move(token));
}
