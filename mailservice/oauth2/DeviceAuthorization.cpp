#include <mailservice/oauth2/DeviceAuthorization.h>

#include <mailservice/oauth2/TokenReply.h>
#include <mailservice/settings/OAuth2Settings.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::json;

// A text field shown to the user: printable ASCII only, bounded.
std::string Shown(const Json& object, const char* name)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return "";
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() > DeviceAuthorization::kMaxText ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; }))
        return "";
    return text;
}

// A number of seconds as providers send them: a JSON number, or a text of
// digits. NaN when missing, of another type or not digits.
double SecondsOf(const Json& object, const char* name, bool* present)
{
    auto it = object.find(name);
    *present = it != object.end();
    if (!*present)
        return std::nan("");
    if (it->is_number())
        return it->get<double>();
    if (it->is_string()) {
        const std::string& digits = it->get_ref<const std::string&>();
        if (!digits.empty() && digits.size() <= 12 &&
            std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            return std::stod(digits);
    }
    return std::nan("");
}

} // namespace

DeviceAuthorization DeviceAuthorization::Parse(std::string_view body)
{
    DeviceAuthorization reply;
    reply.why = "no code to enter";
    Json object = Json::parse(body.begin(), body.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return reply;
    if (auto it = object.find("error"); it != object.end() && it->is_string())
        reply.error = TokenReply::Scrub(it->get_ref<const std::string&>(), {});
    if (auto it = object.find("device_code"); it != object.end() && it->is_string())
        reply.device_code.Assign(it->get_ref<std::string&>());
    reply.user_code = Shown(object, "user_code");
    reply.verification_uri = Shown(object, "verification_uri");
    if (reply.verification_uri.empty())
        reply.verification_uri = Shown(object, "verification_url");
    reply.verification_uri_complete = Shown(object, "verification_uri_complete");
    if (!reply.verification_uri_complete.empty() && !OAuth2Settings::AllowedUrl(reply.verification_uri_complete).ok())
        reply.verification_uri_complete.clear();
    reply.ok = !reply.device_code.View().empty() && !reply.user_code.empty() && !reply.verification_uri.empty() &&
               OAuth2Settings::AllowedUrl(reply.verification_uri).ok();
    if (!reply.ok)
        return reply;

    // Required (RFC 8628 section 3.2): without it there is no telling when
    // to give up. Whole seconds, at least one, at most kMaxWait.
    bool present = false;
    const double lifetime = SecondsOf(object, "expires_in", &present);
    if (!(lifetime >= 1)) { // NaN included
        reply.ok = false;
        reply.why = present ? "an expires_in that is no number of seconds above 0"
                            : "no expires_in (how long its code is valid)";
        return reply;
    }
    reply.expires_in = lifetime > kMaxWait ? kMaxWait : static_cast<long>(lifetime);

    // Optional: missing, or no number of seconds above 0, is the RFC's
    // default. One as long as the code lives leaves no poll in time.
    const double interval = SecondsOf(object, "interval", &present);
    if (interval >= 1 && interval >= reply.expires_in) {
        reply.ok = false;
        reply.why = "an interval longer than its code is valid (" + std::to_string(reply.expires_in) + " s)";
        return reply;
    }
    reply.interval = interval >= 1 ? static_cast<long>(interval) : kDefaultInterval;
    if (reply.interval >= reply.expires_in) // the default, for a code that lives 5 s or less
        reply.interval = std::max(1L, reply.expires_in - 1);
    reply.why.clear();
    return reply;
}
