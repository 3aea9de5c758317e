/*
 * Signs an account in with OAuth2 and stores the refresh token in the keyring. Run loads the
 * settings, finds the entry for the account's user and host, gets the client secret and fills a
 * Context that the later steps share. It then hands over to DeviceGrant or CodeGrant, which show
 * the user an address and wait for the result. Both end in Finish, which checks the token
 * endpoint's answer and makes the single store. Each step looks at the shared stop signal, so that
 * an interrupt ends the run before anything is written.
 */
#include <tools/account/OAuth2SignIn.h>

#include <tools/account/AccountField.h>
#include <tools/account/AccountFile.h>
#include <tools/account/LoopbackRedirect.h>
#include <tools/account/PkceCode.h>
#include <tools/account/StopOnInterrupt.h>

#include <mailservice/common/Log.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/oauth2/DeviceAuthorization.h>
#include <mailservice/oauth2/TokenEndpoint.h>
#include <mailservice/oauth2/TokenReply.h>
#include <mailservice/secrets/Keyring.h>
#include <mailservice/secrets/PasswordCommand.h>
#include <mailservice/settings/AccountSettings.h>
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeyringTimeout = 120;

// Returns the exit status, so that a caller can report and leave in one statement.
int Fail(const std::string& message)
{
    fprintf(stderr, "vexamund-account: %s\n", message.c_str());
    return 1;
}

// xdg-open URL, when a display is there; not waited for, its output dropped.
void OpenBrowser(const std::string& url, bool no_browser)
{
    const char* x = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if (no_browser || ((x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0')))
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null for its three streams the child can neither read from the terminal nor mix
    // its messages with the prompts.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    // The address is one argument and no shell is involved, so the "&" and "?" in it need no
    // quoting.
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) != 0)
        printf("(xdg-open could not be started: open the address yourself)\n");
    posix_spawn_file_actions_destroy(&actions);
}

// Borrows the form encoder for a single value: the pair comes out as "x=..." and the first two
// characters are cut off again.
std::string Escaped(std::string_view text)
{
    SecretString form = TokenEndpoint::Form({{"x", text}});
    return std::string(form.View().substr(2));
}

// What Run gathers for the grants. oauth2 points into the loaded settings, which must outlive this
// object, and endpoint is later given the address of stop, so the object is passed by reference
// and must not be copied or moved once it is filled.
struct Context {
    std::string name, user, host;
    const OAuth2Settings* oauth2 = nullptr;
    SecretString client_secret;
    TokenEndpoint::Options endpoint;
    StopSignal stop;
};

// The form pairs every request to the provider carries: the client.
std::vector<std::pair<std::string_view, std::string_view>> Client(const Context& c)
{
    // The list holds views into the Context and the settings, so both must outlive it. An empty
    // secret is left out altogether instead of being sent as an empty field.
    std::vector<std::pair<std::string_view, std::string_view>> pairs = {{"client_id", c.oauth2->client_id}};
    if (!c.client_secret.View().empty())
        pairs.emplace_back("client_secret", c.client_secret.View());
    return pairs;
}

// Puts the description after the error code when there is one, as in "access_denied: user said
// no", and picks the advice by the code. Both grants use it, so the same refusal reads the same in
// each.
std::string RefusalLine(const TokenReply& reply, const std::string& name)
{
    const std::string words = reply.error + (reply.error_description.empty() ? "" : ": " + reply.error_description);
    if (reply.error == "access_denied")
        return "the sign-in was refused (" + words + "); nothing stored";
    if (reply.error == "expired_token")
        return "the code expired before the sign-in was finished (" + words +
               "); nothing stored; run vexamund-account oauth " + name + " again";
    if (reply.error == "invalid_client" || reply.error == "unauthorized_client")
        return "the provider refused the client (" + words +
               "); check client_id and client_secret in the oauth2 table; nothing stored";
    return "the provider refused the sign-in (" + words + "); nothing stored";
}

// The end of either grant: the token endpoint's answer to the last request.
int Finish(Context& c, const Result<TokenEndpoint::Answer>& answer, std::initializer_list<std::string_view> secrets)
{
    // Comes before the check of the answer, so that a request cut short by Ctrl-C is reported as
    // an interrupt and not as a network failure.
    if (c.stop.raised())
        return Fail("interrupted; nothing stored");
    if (!answer.ok())
        return Fail(answer.message() + "; nothing stored");
    TokenReply reply = TokenReply::Parse(answer.value().body.View(), secrets);
    if (!reply.error.empty())
        return Fail(RefusalLine(reply, c.name));
    if (!reply.json || reply.access_token.View().empty())
        return Fail("the token endpoint answered without a token (HTTP " + std::to_string(answer.value().http_status) +
                    "); nothing stored");
    // An access token alone counts as failure, because the refresh token is the only thing that is
    // kept.
    if (reply.refresh_token.View().empty())
        return Fail("the token endpoint gave no refresh token (the scope may need offline_access); nothing stored");
    // The last look at the signal before the one step that writes.
    if (c.stop.raised())
        return Fail("interrupted; nothing stored");
    Result<void> stored = Keyring::Store(c.user, c.host, reply.refresh_token.View(), kKeyringTimeout, "oauth2");
    if (!stored.ok())
        return Fail(stored.message());
    printf("Signed in: the refresh token for %s@%s is in the keyring", Log::Printable(c.user).c_str(),
           Log::Printable(c.host).c_str());
    if (reply.expires_in >= 0)
        printf(" (the first access token lives %ld s)", reply.expires_in);
    printf(".\n");
    return 0;
}

// Asks for a device code, shows it, then polls the token endpoint until an answer is final or the
// code runs out. Nothing is stored on the way; only Finish does that.
int DeviceGrant(Context& c, bool no_browser)
{
    std::vector<std::pair<std::string_view, std::string_view>> pairs = Client(c);
    pairs.emplace_back("scope", c.oauth2->scope);
    Result<TokenEndpoint::Answer> asked =
        TokenEndpoint::Post(c.oauth2->device_url, TokenEndpoint::Form(pairs), c.endpoint);
    if (c.stop.raised())
        return Fail("interrupted; nothing stored");
    if (!asked.ok())
        return Fail(asked.message() + "; nothing stored");
    DeviceAuthorization device = DeviceAuthorization::Parse(asked.value().body.View());
    // The same body is parsed again as a token reply, just to have the error and its description
    // in the form RefusalLine takes.
    if (!device.error.empty()) {
        TokenReply reply = TokenReply::Parse(asked.value().body.View(), {c.client_secret.View()});
        return Fail(RefusalLine(reply, c.name));
    }
    if (!device.ok)
        return Fail("the device authorization endpoint answered " + device.why + " (HTTP " +
                    std::to_string(asked.value().http_status) + "); nothing stored");

    printf("To sign in %s@%s, open %s\nand enter the code %s\n", Log::Printable(c.user).c_str(),
           Log::Printable(c.host).c_str(), device.verification_uri.c_str(), device.user_code.c_str());
    if (!device.verification_uri_complete.empty())
        printf("(or open %s, which holds the code)\n", device.verification_uri_complete.c_str());
    printf("Waiting for the sign-in (the code is valid for %ld s; Ctrl-C ends it)...\n", device.expires_in);
    // When output is not a terminal, the address and the code could otherwise sit in the buffer
    // for the whole wait.
    fflush(stdout);
    OpenBrowser(device.verification_uri_complete.empty() ? device.verification_uri : device.verification_uri_complete,
                no_browser);

    // Measured on the steady clock, so a change of the system time does not move the end.
    const auto until = Clock::now() + std::chrono::seconds(device.expires_in);
    long interval = device.interval;
    while (true) {
        // The server's interval between two polls (RFC 8628 section 3.5),
        // never past the code's end.
        const auto next = std::min(Clock::now() + std::chrono::seconds(interval), until);
        // Sleeps in steps of 100 ms so that Ctrl-C is noticed soon. With an interval of 5 s and
        // only 3 s left, next equals until, and the loop ends below without another request.
        while (Clock::now() < next && !c.stop.raised())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (c.stop.raised())
            return Fail("interrupted; nothing stored");
        if (Clock::now() >= until)
            return Fail("the code expired before the sign-in was finished; nothing stored; run vexamund-account "
                        "oauth " +
                        c.name + " again");
        std::vector<std::pair<std::string_view, std::string_view>> poll = Client(c);
        poll.emplace_back("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
        poll.emplace_back("device_code", device.device_code.View());
        Result<TokenEndpoint::Answer> answer =
            TokenEndpoint::Post(c.oauth2->token_url, TokenEndpoint::Form(poll), c.endpoint);
        // Only the two errors below keep the loop going. A token, another error or a failed
        // request falls through to Finish, which parses the answer again for itself.
        if (answer.ok()) {
            TokenReply reply = TokenReply::Parse(answer.value().body.View(), {});
            if (reply.error == "authorization_pending")
                continue;
            if (reply.error == "slow_down") {
                // The increase stays for the rest of the wait: two such answers take an interval
                // of 5 s to 10 s and then 15 s.
                interval += 5;
                continue;
            }
        }
        return Finish(c, answer, {device.device_code.View(), c.client_secret.View()});
    }
}

// Sends the browser to the provider and trades the code it brings back for tokens. The listener is
// opened before the address is built, since its port is part of redirect_uri, and it stays open
// until the function returns.
int CodeGrant(Context& c, bool no_browser)
{
    PkceCode pkce;
    LoopbackRedirect redirect;
    if (!pkce.ok())
        return Fail("no random numbers from OpenSSL; nothing stored");
    if (!redirect.ok())
        return Fail("cannot listen on 127.0.0.1 for the browser's answer; nothing stored");
    // An auth_url that already has a query, such as one ending in "?a=b", is continued with "&".
    const std::string& base = c.oauth2->auth_url;
    const std::string url = base + (base.find('?') == std::string::npos ? "?" : "&") +
                            "response_type=code&client_id=" + Escaped(c.oauth2->client_id) +
                            "&redirect_uri=" + Escaped(redirect.Uri()) + "&scope=" + Escaped(c.oauth2->scope) +
                            "&state=" + pkce.state() + "&code_challenge=" + pkce.challenge() +
                            "&code_challenge_method=S256";
    printf("To sign in %s@%s, open this address in a browser on this machine:\n%s\n", Log::Printable(c.user).c_str(),
           Log::Printable(c.host).c_str(), url.c_str());
    printf("Waiting for the browser to come back to %s (at most %d s; Ctrl-C ends it)...\n", redirect.Uri().c_str(),
           OAuth2SignIn::kBrowserSeconds);
    fflush(stdout);
    OpenBrowser(url, no_browser);

    LoopbackRedirect::Outcome outcome = redirect.Wait(pkce.state(), OAuth2SignIn::kBrowserSeconds, c.stop);
    if (outcome.stopped)
        return Fail("interrupted; nothing stored");
    if (outcome.timed_out)
        return Fail("no answer from the browser within " + std::to_string(OAuth2SignIn::kBrowserSeconds) +
                    " s; nothing stored");
    if (!outcome.error.empty()) {
        // The browser brings back only an error code, so a reply is built around it to get the
        // wording from RefusalLine.
        TokenReply reply;
        reply.error = outcome.error;
        return Fail(RefusalLine(reply, c.name));
    }
    std::vector<std::pair<std::string_view, std::string_view>> pairs = Client(c);
    // Needs a name because pairs holds only views; a temporary would be gone before Form reads it.
    // The provider expects the same value here as in the address.
    const std::string redirectUri = redirect.Uri();
    pairs.emplace_back("grant_type", "authorization_code");
    pairs.emplace_back("code", outcome.code.View());
    pairs.emplace_back("redirect_uri", redirectUri);
    // The address carried only the challenge; the provider checks the verifier against it, so a
    // code is of no use without this value.
    pairs.emplace_back("code_verifier", pkce.verifier().View());
    Result<TokenEndpoint::Answer> answer =
        TokenEndpoint::Post(c.oauth2->token_url, TokenEndpoint::Form(pairs), c.endpoint);
    return Finish(c, answer, {outcome.code.View(), pkce.verifier().View(), c.client_secret.View()});
}

} // namespace

int OAuth2SignIn::Run(const std::string& name, const AccountFile& file, const std::string& config, bool no_browser)
{
    const bool explicitConfig = !config.empty();
    const std::string settingsPath = explicitConfig ? Settings::ExpandHome(config) : Settings::DefaultPath();
    Result<Settings> settings = Settings::Load(settingsPath, explicitConfig, TlsClientContext::CheckCaFile);
    if (!settings.ok())
        return Fail(settings.message());
    // Declared after settings, into which oauth2 points, and before interrupts, which holds the
    // address of stop. Destruction in reverse order keeps both pointers valid.
    Context c;
    // Before anything runs: a Ctrl-C reaches the client_secret_command too.
    StopOnInterrupt interrupts(&c.stop);
    c.name = name;
    c.user = file.Read(*AccountField::ByKey("user"));
    c.host = file.Read(*AccountField::ByKey("host"));
    const AccountSettings* entry = AccountSettings::Find(settings.value().accounts, c.user, c.host);
    if (entry == nullptr || !entry->oauth2)
        return Fail("the settings (" + settingsPath + ") have no [[account]] entry with an oauth2 table for " +
                    Log::Printable(c.user) + "@" + Log::Printable(c.host));
    c.oauth2 = &*entry->oauth2;
    if (c.oauth2->device_url.empty() && c.oauth2->auth_url.empty())
        return Fail("the oauth2 table of " + Log::Printable(c.user) + "@" + Log::Printable(c.host) +
                    " has neither device_url nor auth_url (or a preset): there is no way to sign in");
    // A command takes precedence over a secret written in the settings.
    if (!c.oauth2->client_secret_command.empty()) {
        Result<SecretString> secret =
            PasswordCommand::Run(c.oauth2->client_secret_command, entry->password_timeout_s, &c.stop);
        // Looked at before the result, since a command killed by Ctrl-C may fail as well and the
        // interrupt is the real reason.
        if (c.stop.raised())
            return Fail("interrupted; nothing stored");
        if (!secret.ok())
            return Fail("client_secret_command: " + secret.message());
        c.client_secret = std::move(secret.value());
    } else {
        c.client_secret.CopyFrom(c.oauth2->client_secret.View());
    }
    c.endpoint.ca_file = settings.value().ca_file;
    c.endpoint.connect_timeout_s = settings.value().connect_timeout_s;
    c.endpoint.io_timeout_s = settings.value().io_timeout_s;
    c.endpoint.stop = &c.stop;
    // With both addresses set, the device grant is used.
    return c.oauth2->device_url.empty() ? CodeGrant(c, no_browser) : DeviceGrant(c, no_browser);
}
