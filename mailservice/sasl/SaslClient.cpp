/*
 * Runs the client side of one SASL login and does the costly part of SCRAM itself. Start() builds
 * the bearer-token messages, or opens a libgsasl session, hooks this object to it and returns the
 * first message; Step() feeds in one challenge at a time. During a SCRAM step libgsasl calls back
 * through SaslCallback into DeriveSaltedPassword(), which reads the server's count and salt from
 * the session and stores the key there. A refusal travels back in problem_, which Step() reports
 * in place of the library's code.
 */
#include <mailservice/sasl/SaslClient.h>

#include <kit/support/Secret.h>

#include <kit/mailwire/MailDefs.h>

#include <gsasl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>

// libgsasl asks the application for what a session has not been given. The
// only property answered is SCRAM's salted password, for the SaslClient
// that owns the session (its hook); without it libgsasl would run PBKDF2
// itself, for as long as the server asks.
struct SaslCallback {
    // Runs inside gsasl_step64(), on the thread that called Step(). GSASL_NO_CALLBACK says there
    // is no value, so a SCRAM session that asks for GSASL_PASSWORD gets none and its step fails
    // instead of deriving the key there.
    static int Property(Gsasl*, Gsasl_session* session, Gsasl_property property)
    {
        if (property != GSASL_SCRAM_SALTED_PASSWORD || session == nullptr)
            return GSASL_NO_CALLBACK;
        auto* client = static_cast<SaslClient*>(gsasl_session_hook_get(session));
        return client != nullptr ? client->DeriveSaltedPassword() : GSASL_NO_CALLBACK;
    }
};

namespace {

// The callback belongs to the context and so serves each session started from it; the session's
// hook tells the clients apart. It is set inside call_once, before a session can exist.
Gsasl* Library()
{
    static Gsasl* context = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        if (gsasl_init(&context) != GSASL_OK)
            context = nullptr;
        else
            gsasl_callback_set(context, &SaslCallback::Property);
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

SaslClient::SaslClient(std::string mechanism, const std::string& user, std::string_view secret, const std::string& host,
                       int port, SaltedPassword::Limits limits)
    : mechanism_(std::move(mechanism)), user_(user), secret_(secret), host_(host), port_(port), limits_(limits),
      verified_(mechanism_.rfind("SCRAM-", 0) != 0)
{
}

SaslClient::~SaslClient()
{
    // Bearer-token logins open no session. For the others the wiping has to come before
    // gsasl_finish(), which frees the values. gsasl_property_fast() reads them without asking the
    // callback, which could start a key derivation here.
    if (session_ == nullptr)
        return;
    // The library frees its properties without clearing them.
    for (Gsasl_property secret : {GSASL_PASSWORD, GSASL_SCRAM_SALTED_PASSWORD})
        if (const char* value = gsasl_property_fast(session_, secret))
            WipeBytes(const_cast<char*>(value), strlen(value));
    gsasl_finish(session_);
}

// The key reaches libgsasl through gsasl_property_set(), as hex; the return value only says
// whether it is there. A return of GSASL_NO_CALLBACK goes with a text in problem_, since the
// library passes on no more than a code.
int SaslClient::DeriveSaltedPassword()
{
    const char* count_text = gsasl_property_fast(session_, GSASL_SCRAM_ITER);
    const char* salt_text = gsasl_property_fast(session_, GSASL_SCRAM_SALT);
    if (count_text == nullptr || salt_text == nullptr) {
        problem_ = "the server's challenge names no iteration count or salt";
        return GSASL_NO_CALLBACK;
    }
    // libgsasl wrote the count in decimal; one past a 64-bit number is
    // shown as is (it is digits only), and is above the limit too.
    const size_t length = strlen(count_text);
    uint64_t count = 0;
    const auto [end, ec] = std::from_chars(count_text, count_text + length, count);
    // from_chars stops at the first character that is no digit, so "4096x" ends early and is
    // refused here. A number past 64 bits is read to its end and goes on to the next test.
    if (length == 0 || end != count_text + length || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        problem_ = "the server's iteration count is not a number";
        return GSASL_NO_CALLBACK;
    }
    // On overflow from_chars leaves count at 0, so the error code has to be tested beside the
    // limit: 99999999999999999999 would otherwise pass as 0. 1000000 is still taken, 1000001 is
    // not. The server chooses the text, so at most 40 of its characters are shown.
    if (ec == std::errc::result_out_of_range || count > kMaxScramIterations) {
        problem_ = "the server's iteration count " + std::string(count_text, std::min<size_t>(length, 40)) +
                   " is above the limit of " + std::to_string(kMaxScramIterations);
        return GSASL_NO_CALLBACK;
    }
    char* salt = nullptr;
    size_t salt_size = 0;
    if (gsasl_base64_from(salt_text, strlen(salt_text), &salt, &salt_size) != GSASL_OK) {
        problem_ = "the server's salt is not base64";
        return GSASL_NO_CALLBACK;
    }
    // The password as SCRAM hashes it (SASLprep, as libgsasl itself does).
    char* prepared = nullptr;
    if (gsasl_saslprep(secret_.c_str(), GSASL_ALLOW_UNASSIGNED, &prepared, nullptr) != GSASL_OK) {
        gsasl_free(salt);
        problem_ = "the password cannot be prepared for SCRAM (SASLprep)";
        return GSASL_NO_CALLBACK;
    }
    unsigned char key[SaltedPassword::kMaxSize];
    size_t key_size = 0;
    // The salt is raw bytes and may hold a zero, so it goes with its size. Any mechanism but
    // SCRAM-SHA-1 gets SHA256 here: another SCRAM name in UsesLibrary() needs its digest added. A
    // count of 0 passes the checks above and comes back as kFailed.
    const SaltedPassword::Outcome outcome =
        SaltedPassword::Compute(mechanism_ == "SCRAM-SHA-1" ? "SHA1" : "SHA256", prepared,
                                std::string_view(salt, salt_size), count, limits_, key, &key_size);
    WipeBytes(prepared, strlen(prepared));
    gsasl_free(prepared);
    gsasl_free(salt);
    if (outcome != SaltedPassword::Outcome::kDone) {
        if (outcome == SaltedPassword::Outcome::kFailed)
            problem_ = "cannot derive the key from the password";
        else {
            interrupted_ = outcome;
            problem_ = "the key derivation (" + std::to_string(count) + " iterations) was cut short";
        }
        return GSASL_NO_CALLBACK;
    }
    static const char kHex[] = "0123456789abcdef";
    char hex[2 * SaltedPassword::kMaxSize + 1];
    // Two lower-case digits a byte, high half first: 0xAF becomes "af". SHA256 gives 64 digits,
    // SHA1 40; a key of kMaxSize would fill 128 of the 129 places and leave one for the
    // terminator.
    for (size_t i = 0; i < key_size; ++i) {
        hex[2 * i] = kHex[key[i] >> 4];
        hex[2 * i + 1] = kHex[key[i] & 15];
    }
    hex[2 * key_size] = '\0';
    int rc = gsasl_property_set(session_, GSASL_SCRAM_SALTED_PASSWORD, hex);
    WipeBytes(key, sizeof key);
    WipeBytes(hex, sizeof hex);
    return rc;
}

std::string SaslClient::Base64(std::string_view in)
{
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

bool SaslClient::OneStep(const std::string& mechanism)
{
    return mechanism == "PLAIN";
}

Result<std::string> SaslClient::Start()
{
    if (mechanism_ == "XOAUTH2") {
        const SecretString raw =
            SecretString::Join({"user=", user_, "\x01", "auth=Bearer ", secret_.View(), "\x01\x01"});
        std::string out = Base64(raw.View());
        return Result<std::string>::Ok(std::move(out));
    }
    if (mechanism_ == "OAUTHBEARER") {
        // The GS2 header names the user; ',' and '=' in it are escaped.
        std::string name;
        // A user a,b=c becomes a=2Cb=3Dc; a bare comma would end the name field of the header
        // early.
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
    // The hook must be in place before the step that brings the server's count and salt. It is a
    // bare pointer to this object, which stays right because the class cannot be copied or moved.
    gsasl_session_hook_set(session_, this);
    gsasl_property_set(session_, GSASL_AUTHID, user_.c_str());
    // SCRAM gets its salted password from DeriveSaltedPassword(), never the
    // password itself: with it, libgsasl would derive the key on its own.
    if (mechanism_ == "PLAIN")
        gsasl_property_set(session_, GSASL_PASSWORD, secret_.c_str());
    char* out = nullptr;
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
    std::string in(challenge);
    char* out = nullptr;
    // A reason left from an earlier step would make this one fail below.
    problem_.clear();
    int rc = gsasl_step64(session_, in.c_str(), &out);
    std::string response = out != nullptr ? out : "";
    if (out != nullptr) {
        WipeBytes(out, strlen(out));
        gsasl_free(out);
    }
    // Only the step that made the proof needs the salted password.
    if (const char* key = gsasl_property_fast(session_, GSASL_SCRAM_SALTED_PASSWORD)) {
        WipeBytes(const_cast<char*>(key), strlen(key));
        gsasl_property_free(session_, GSASL_SCRAM_SALTED_PASSWORD);
    }
    // After a refused derivation rc holds only libgsasl's general code, so problem_ is looked at
    // first.
    if (!problem_.empty()) {
        WipeSecret(response);
        return Failure(mechanism_, problem_);
    }
    // An empty reply is normal here: after SCRAM's last message from the server the client has
    // nothing left to say.
    if (rc == GSASL_OK) {
        verified_ = true; // for SCRAM: the server's signature matched
        return Result<std::string>::Ok(std::move(response));
    }
    if (rc == GSASL_NEEDS_MORE)
        return Result<std::string>::Ok(std::move(response));
    WipeSecret(response);
    return Failure(mechanism_, std::string("the server's answer does not check out: ") + gsasl_strerror(rc));
}
