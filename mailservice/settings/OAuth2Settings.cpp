/*
 * Turns an oauth2 table into a checked OAuth2Settings. Parse copies a preset's values first, then
 * lets the other keys of the table overwrite their fields, passing URL keys through AllowedUrl,
 * and tests for what is required only at the end, when both sources have been merged. It builds a
 * local result and moves it into *out after the last test, so an error leaves *out untouched.
 */
#include <mailservice/settings/OAuth2Settings.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace {

std::string Lower(std::string text)
{
    // tolower is undefined for a negative value other than EOF, hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool LoopbackAddress(const std::string& host)
{
    // The brackets belong to the text compared here; AllowedUrl keeps them.
    if (host == "[::1]")
        return true;
    in_addr v4 {};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string Where(const std::string& path, const toml::key& key, const toml::node& node)
{
    // toml++ counts lines from 1; 0 means the key has no position, and the value's is used
    // instead.
    auto line = key.source().begin.line;
    if (line == 0)
        line = node.source().begin.line;
    return path + ":" + std::to_string(line) + ": key 'account.oauth2." + std::string(key.str()) + "': ";
}

} // namespace

const std::vector<OAuth2Preset>& OAuth2Settings::Presets()
{
    // Google's device grant does not cover the mail scope: sign-in there
    // goes through the browser. Microsoft offers both.
    static const std::vector<OAuth2Preset> presets = {
        {"google", "https://oauth2.googleapis.com/token", "", "https://accounts.google.com/o/oauth2/v2/auth",
         "https://mail.google.com/"},
        {"microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/token",
         "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
         "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
         "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access"},
    };
    return presets;
}

Result<void> OAuth2Settings::AllowedUrl(const std::string& url)
{
    auto refuse = [](const char* why) { return Result<void>::Fail(EINVAL, why); };
    const std::string lower = Lower(url.substr(0, 8));
    size_t start;
    bool plain;
    if (lower.rfind("https://", 0) == 0) {
        start = 8;
        plain = false;
    } else if (lower.rfind("http://", 0) == 0) {
        start = 7;
        plain = true;
    } else {
        return refuse("must start with https://");
    }
    for (unsigned char c : url)
        if (c <= ' ' || c >= 0x7f)
            return refuse("must not hold spaces or control characters");
    // Everything up to the first /, ? or # is the authority, so an '@' later in the path or query
    // is not taken for a user name.
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.find('@') != std::string::npos)
        return refuse("must not hold a user name or password");
    // The host without its port.
    std::string host = authority;
    if (!host.empty() && host[0] == '[') {
        // "[::1]:8080" gives "[::1]"; a bracket that is never closed gives an empty host, refused
        // below.
        size_t close = host.find(']');
        host = close == std::string::npos ? "" : host.substr(0, close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty())
        return refuse("names no host");
    if (plain && !LoopbackAddress(host))
        return refuse("must start with https:// (http:// only to a loopback address such as 127.0.0.1)");
    return Result<void>::Ok();
}

std::string OAuth2Settings::Parse(const std::string& path, const toml::node& node, OAuth2Settings* out)
{
    const std::string here = path + ":" + std::to_string(node.source().begin.line) + ": key 'account.oauth2': ";
    const toml::table* table = node.as_table();
    if (table == nullptr)
        return here + "must be a table ([account.oauth2] or oauth2 = { ... })";
    OAuth2Settings result;
    // Looked up ahead of the loop because a later copy would overwrite keys the user wrote.
    if (const toml::node* preset = table->get("preset")) {
        const auto* value = preset->as_string();
        const OAuth2Preset* found = nullptr;
        for (const OAuth2Preset& p : Presets())
            if (value != nullptr && value->get() == p.name)
                found = &p;
        // A preset that is not a string also ends here, since value is then null and nothing
        // matches.
        if (found == nullptr) {
            std::string list;
            for (const OAuth2Preset& p : Presets())
                list += (list.empty() ? "\"" : ", \"") + std::string(p.name) + "\"";
            return path + ":" + std::to_string(preset->source().begin.line) +
                   ": key 'account.oauth2.preset': must be one of " + list;
        }
        result.preset = found->name;
        result.token_url = found->token_url;
        result.device_url = found->device_url;
        result.auth_url = found->auth_url;
        result.scope = found->scope;
    }
    for (auto&& [key, value] : *table) {
        const std::string k(key.str());
        if (k == "preset")
            continue;
        if (k == "client_secret_command") {
            const auto* array = value.as_array();
            std::vector<std::string> argv;
            if (array != nullptr)
                for (const toml::node& item : *array) {
                    const auto* text = item.as_string();
                    // A NUL would end the argument early in an argv of C strings. Clearing argv
                    // makes one bad item refuse the whole list.
                    if (text == nullptr || text->get().find('\0') != std::string::npos) {
                        argv.clear();
                        break;
                    }
                    argv.push_back(text->get());
                }
            // A value that is not an array leaves argv empty, so the first test short-circuits
            // before array is dereferenced.
            if (argv.empty() || argv.size() != array->size())
                return Where(path, key, value) + "must be a list of texts, the program first (no shell)";
            if (argv[0].empty())
                return Where(path, key, value) + "the program must not be empty";
            result.client_secret_command = std::move(argv);
            continue;
        }
        // Null for client_secret as well, which is why that key is handled before the test for
        // unknown keys.
        std::string* field = k == "client_id"    ? &result.client_id
                             : k == "token_url"  ? &result.token_url
                             : k == "device_url" ? &result.device_url
                             : k == "auth_url"   ? &result.auth_url
                             : k == "scope"      ? &result.scope
                                                 : nullptr;
        if (k == "client_secret") {
            const auto* text = value.as_string();
            if (text == nullptr || text->get().empty())
                return Where(path, key, value) + "must be a text that is not empty";
            result.client_secret.CopyFrom(text->get());
            continue;
        }
        if (field == nullptr)
            return Where(path, key, value) + "unknown key";
        const auto* text = value.as_string();
        if (text == nullptr || text->get().empty())
            return Where(path, key, value) + "must be a text that is not empty";
        // Matches token_url, device_url and auth_url. The preset's own addresses do not pass
        // through this test.
        if (k.size() > 4 && k.compare(k.size() - 4, 4, "_url") == 0) {
            if (Result<void> allowed = AllowedUrl(text->get()); !allowed.ok())
                return Where(path, key, value) + allowed.message();
        }
        *field = text->get();
    }
    // device_url and auth_url may stay empty; only the three fields tested here are required.
    if (result.client_id.empty())
        return here + "needs client_id (the client you registered with the provider)";
    if (result.token_url.empty())
        return here + "needs token_url (or a preset)";
    if (result.scope.empty())
        return here + "needs scope (or a preset)";
    if (!result.client_secret.View().empty() && !result.client_secret_command.empty())
        return here + "client_secret and client_secret_command exclude each other";
    *out = std::move(result);
    return "";
}
