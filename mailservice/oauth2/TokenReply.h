// TokenReply: what an OAuth2 token endpoint answered (RFC 6749 sections
// 5.1 and 5.2, RFC 8628 section 3.5), read from its JSON with nlohmann-json's
// non-throwing parser.
//
// The answer is untrusted: it is at most TokenEndpoint::kMaxAnswer bytes
// (the endpoint's limit); fields of the wrong type count as missing;
// expires_in may be a number or a text of digits (some providers send one)
// and is clamped to 0..kMaxLifetime seconds. The tokens go into
// SecretStrings; the error texts are cut to kMaxText printable characters
// and scrubbed of every secret the caller names (a server that echoes the
// token it was sent shows "[secret]" instead).
#pragma once

#include <kit/support/Secret.h>

#include <initializer_list>
#include <string>
#include <string_view>

struct TokenReply {
    static constexpr long kMaxLifetime = 366L * 24 * 3600;
    static constexpr size_t kMaxText = 200;

    bool json = false; // the body was a JSON object
    std::string error; // the "error" code ("" when none), e.g. "invalid_grant"
    std::string error_description;
    SecretString access_token;
    SecretString refresh_token; // empty: the server kept the old one
    long expires_in = -1;       // -1: not given
    std::string token_type;

    // Never throws. secrets: the texts to scrub from error and
    // error_description.
    static TokenReply Parse(std::string_view body, std::initializer_list<std::string_view> secrets);

    // `text` cut to kMaxText, every non-empty secret in it replaced by
    // "[secret]", then made printable (Log::Printable).
    static std::string Scrub(std::string_view text, std::initializer_list<std::string_view> secrets);
};
