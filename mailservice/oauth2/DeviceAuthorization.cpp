#include "DeviceAuthorization.h"

#include "OAuth2Settings.h"
#include "TokenReply.h"

#include <nlohmann/json.hpp>

#include <algorithm>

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

long Seconds(const Json& object, const char* name, long fallback, long low, long high)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_number())
        return fallback;
    double value = it->get<double>();
    if (!(value >= low))
        return low;
    return value > high ? high : static_cast<long>(value);
}

} // namespace

DeviceAuthorization DeviceAuthorization::Parse(std::string_view body)
{
    DeviceAuthorization reply;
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
    reply.expires_in = Seconds(object, "expires_in", 600, 1, kMaxWait);
    reply.interval = Seconds(object, "interval", 5, 1, 60);
    reply.ok = !reply.device_code.View().empty() && !reply.user_code.empty() && !reply.verification_uri.empty() &&
               OAuth2Settings::AllowedUrl(reply.verification_uri).ok();
    return reply;
}
