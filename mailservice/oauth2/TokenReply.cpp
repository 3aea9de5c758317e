/*
 * Reads a token endpoint's JSON body into a TokenReply: texts meant for people pass through Scrub,
 * tokens go through Take into SecretStrings, and Lifetime brings the validity into range. A body
 * that is no JSON object leaves json false and the other fields at their defaults. Whether the
 * reply holds a usable token is for the caller to decide.
 */
#include <mailservice/oauth2/TokenReply.h>

#include <mailservice/common/Log.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using Json = nlohmann::json;

// The pointer leads into object, so it holds only while object lives unchanged; null when the
// field is missing or no string.
const std::string* Text(const Json& object, const char* name)
{
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

long Lifetime(const Json& object)
{
    auto it = object.find("expires_in");
    if (it == object.end())
        return -1;
    double seconds = -1;
    if (it->is_number()) {
        seconds = it->get<double>();
    } else if (it->is_string()) {
        const std::string& digits = it->get_ref<const std::string&>();
        if (digits.empty() || digits.size() > 12 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
            return -1;
        // Cannot throw: the text is 1 to 12 digits here, well within a double.
        seconds = std::stod(digits);
    } else {
        return -1;
    }
    if (!(seconds >= 0)) // NaN and negative numbers
        return -1;
    // Clamped while still a double, since converting one too large for long is undefined: 1e30
    // gives 31622400, and 3599.9 gives 3599.
    return static_cast<long>(std::min(seconds, static_cast<double>(TokenReply::kMaxLifetime)));
}

// A copy of a parsed text into a SecretString, then the parser's copy wiped.
void Take(Json& object, const char* name, SecretString* out)
{
    auto it = object.find(name);
    if (it != object.end() && it->is_string())
        out->Assign(it->get_ref<std::string&>());
}

} // namespace

std::string TokenReply::Scrub(std::string_view text, std::initializer_list<std::string_view> secrets)
{
    std::string out(text);
    for (std::string_view secret : secrets) {
        if (secret.size() < 4) // a short "secret" would mangle the text, not hide anything
            continue;
        // Going on 8 characters later skips the "[secret]" just written; a secret such as "secret"
        // would otherwise be found in it again without end.
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 8))
            out.replace(at, secret.size(), "[secret]");
    }
    // Cut only after the replacing: a secret split by the cut would no longer be recognised, and
    // its first part would stay.
    if (out.size() > kMaxText)
        out.resize(kMaxText);
    return Log::Printable(out);
}

TokenReply TokenReply::Parse(std::string_view body, std::initializer_list<std::string_view> secrets)
{
    TokenReply reply;
    Json object = Json::parse(body.begin(), body.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return reply;
    reply.json = true;
    if (const std::string* error = Text(object, "error"))
        reply.error = Scrub(*error, secrets);
    if (const std::string* description = Text(object, "error_description"))
        reply.error_description = Scrub(*description, secrets);
    if (const std::string* type = Text(object, "token_type"))
        reply.token_type = Scrub(*type, secrets);
    reply.expires_in = Lifetime(object);
    Take(object, "access_token", &reply.access_token);
    Take(object, "refresh_token", &reply.refresh_token);
    return reply;
}
