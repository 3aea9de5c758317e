// Fuzz target: what an OAuth2 token endpoint or device authorization
// endpoint answers (JSON, untrusted), as TokenReply and DeviceAuthorization
// read it.
//
// Parsing never throws or crashes; lifetimes stay in their ranges; a text
// shown to the user is printable and bounded; the scrubbed texts never
// hold the secret named for scrubbing.
#include <mailservice/oauth2/DeviceAuthorization.h>
#include <mailservice/oauth2/TokenReply.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "token_reply: %s\n", what);
        std::abort();
    }
}

bool Printable(const std::string& text)
{
    for (unsigned char c : text)
        if (c < ' ' || c >= 0x7f)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string_view secret = "rt-secret-token";
    TokenReply reply = TokenReply::Parse(body, {secret});
    Require(reply.expires_in >= -1 && reply.expires_in <= TokenReply::kMaxLifetime, "expires_in out of range");
    for (const std::string* text : {&reply.error, &reply.error_description, &reply.token_type}) {
        Require(text->find(secret) == std::string::npos, "a scrubbed text holds the secret");
        Require(Printable(*text), "a scrubbed text is not printable");
    }
    if (!reply.json)
        Require(reply.access_token.View().empty() && reply.error.empty(), "fields from a body that is no object");

    DeviceAuthorization device = DeviceAuthorization::Parse(body);
    if (device.ok) {
        Require(device.expires_in >= 1 && device.expires_in <= DeviceAuthorization::kMaxWait,
                "expires_in out of range");
        Require(device.interval >= 1 && (device.interval < device.expires_in || device.interval == 1),
                "interval out of range");
        Require(device.why.empty(), "a reason given for an answer taken");
    } else {
        Require(!device.why.empty(), "an answer refused without a reason");
    }
    for (const std::string* text : {&device.user_code, &device.verification_uri, &device.verification_uri_complete})
        Require(Printable(*text) && text->size() <= DeviceAuthorization::kMaxText, "a shown text is not bounded");
    if (device.ok)
        Require(!device.device_code.View().empty() && !device.user_code.empty(), "ok without a code");
    return 0;
}
