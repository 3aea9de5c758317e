/*
 * Carries one SASL login from the client's first message to the server's last challenge. Start()
 * builds the two bearer-token messages by hand and passes SCRAM and PLAIN to a libgsasl session,
 * which Step() then feeds with each challenge. So Start() comes first, once per object, and the
 * destructor finishes the session. The sessions share one library context, made on first use. A
 * reply from libgsasl is copied into a string, then wiped and freed, since for PLAIN it holds the
 * password.
 */
#include "SaslClient.h"

#include "Secret.h"

#include <MailKit.h>

#include <gsasl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>

namespace {

// Made once for the process, whichever thread comes first, and kept until exit. A failed
// gsasl_init() is remembered as null and not tried again, so Supported() then says no to SCRAM and
// PLAIN.
Gsasl* Library()
{
    static Gsasl* context = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        if (gsasl_init(&context) != GSASL_OK)
            context = nullptr;
    });
    return context;
}

bool UsesLibrary(const std::string& mechanism)
{
    return mechanism == "SCRAM-SHA-256" || mechanism == "SCRAM-SHA-1" || mechanism == "PLAIN";
}

Result<std::string> Failure(const std::string& mechanism, const std::string& why)
{
    return Result<std::string>::Fail(B_MAIL_ACCESS_ERROR, mechanism + ": " + why);
}

} // namespace

// mechanism_ is declared before verified_, so it is already filled when the prefix test reads it:
// "SCRAM-SHA-256" starts unverified, "PLAIN" starts verified.
SaslClient::SaslClient(std::string mechanism, const std::string& user, std::string_view secret, const std::string& host,
                       int port)
    : mechanism_(std::move(mechanism)), user_(user), secret_(secret), host_(host), port_(port),
      verified_(mechanism_.rfind("SCRAM-", 0) != 0)
{
}

SaslClient::~SaslClient()
{
    if (session_ != nullptr)
        gsasl_finish(session_);
}

std::string SaslClient::Base64(std::string_view in)
{
    // Each 3 bytes, or a part of them, take 4 characters, and EVP_EncodeBlock adds a zero byte:
    // for 5 bytes that is 4 * 2 + 1 = 9 places, and it returns 8, the length kept.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool SaslClient::Supported(const std::string& mechanism)
{
    if (mechanism == "OAUTHBEARER" || mechanism == "XOAUTH2")
        return true;
    return UsesLibrary(mechanism) && Library() != nullptr && gsasl_client_support_p(Library(), mechanism.c_str());
}

Result<std::string> SaslClient::Start()
{
    if (mechanism_ == "XOAUTH2") {
        // "\x01" stands apart from "auth" because a hex escape takes in the hex digits that
        // follow: "\x01auth" would begin with the single character 0x1A.
        const SecretString raw =
            SecretString::Join({"user=", user_, "\x01", "auth=Bearer ", secret_.View(), "\x01\x01"});
        std::string out = Base64(raw.View());
        return Result<std::string>::Ok(std::move(out));
    }
    if (mechanism_ == "OAUTHBEARER") {
        // The GS2 header names the user; ',' and '=' in it are escaped.
        std::string name;
        for (char c : user_)
            name += c == ',' ? "=2C" : c == '=' ? "=3D" : std::string(1, c);
        const std::string port = std::to_string(port_);
        const SecretString raw = SecretString::Join(
            {"n,a=", name, ",\x01host=", host_, "\x01port=", port, "\x01", "auth=Bearer ", secret_.View(), "\x01\x01"});
        std::string out = Base64(raw.View());
        return Result<std::string>::Ok(std::move(out));
    }
    if (!Supported(mechanism_))
        return Failure(mechanism_, "not supported here");
    if (gsasl_client_start(Library(), mechanism_.c_str(), &session_) != GSASL_OK)
        return Failure(mechanism_, "cannot start");
    gsasl_property_set(session_, GSASL_AUTHID, user_.c_str());
    gsasl_property_set(session_, GSASL_PASSWORD, secret_.c_str());
    char* out = nullptr;
    // An empty input asks for the client's first message. SCRAM returns it with GSASL_NEEDS_MORE,
    // PLAIN is complete with GSASL_OK; both count as a start.
    int rc = gsasl_step64(session_, "", &out);
    if (rc != GSASL_NEEDS_MORE && rc != GSASL_OK) {
        gsasl_free(out);
        return Failure(mechanism_, gsasl_strerror(rc));
    }
    std::string response = out != nullptr ? out : "";
    if (out != nullptr) {
        WipeBytes(out, strlen(out));
        gsasl_free(out);
    }
    if (response.empty())
        return Failure(mechanism_, "no initial response");
    return Result<std::string>::Ok(std::move(response));
}

Result<std::string> SaslClient::Step(std::string_view challenge)
{
    if (mechanism_ == "OAUTHBEARER") {
        // The server's error report (RFC 7628 3.2.2): answer with a lone
        // ^A, and it ends the exchange with its -ERR.
        failed_ = true;
        return Result<std::string>::Ok(Base64("\x01"));
    }
    if (mechanism_ == "XOAUTH2") {
        failed_ = true;
        return Result<std::string>::Ok(std::string());
    }
    if (session_ == nullptr)
        return Failure(mechanism_, "challenge before the start");
    // libgsasl reads up to a zero byte, which a string_view does not promise, hence the copy.
    std::string in(challenge);
    char* out = nullptr;
    int rc = gsasl_step64(session_, in.c_str(), &out);
    std::string response = out != nullptr ? out : "";
    if (out != nullptr) {
        WipeBytes(out, strlen(out));
        gsasl_free(out);
    }
    if (rc == GSASL_OK) {
        verified_ = true; // for SCRAM: the server's signature matched
        return Result<std::string>::Ok(std::move(response));
    }
    if (rc == GSASL_NEEDS_MORE)
        return Result<std::string>::Ok(std::move(response));
    WipeSecret(response);
    return Failure(mechanism_, std::string("the server's answer does not check out: ") + gsasl_strerror(rc));
}
