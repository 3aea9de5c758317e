// DeviceAuthorization: the answer to a device authorization request (RFC
// 8628 section 3.2), read from untrusted JSON with nlohmann-json's
// non-throwing parser.
//
// device_code is a secret (it stands for the sign-in until it ends): it
// goes back to the token endpoint and nowhere else. user_code and the
// address are shown to the user, so they are kept to printable characters
// and bounded (kMaxText). Google's older "verification_url" counts as
// verification_uri.
//
// The times are untrusted too; each may be a JSON number or a text of
// digits. expires_in is required: missing, not a number or below 1 s, the
// answer is refused (ok false); above kMaxWait it is cut to kMaxWait.
// interval is optional: missing, not a number or below 1 s, it is
// kDefaultInterval (RFC 8628 section 3.2); one as long as the code lives,
// or longer, is refused (no poll could be made in time). When ok,
// 1 <= interval and interval < expires_in <= kMaxWait (a code that lives
// 1 s: interval 1).
#pragma once

#include <kit/support/Secret.h>

#include <string>
#include <string_view>

struct DeviceAuthorization {
    static constexpr size_t kMaxText = 2048;
    static constexpr long kMaxWait = 1800;      // seconds
    static constexpr long kDefaultInterval = 5; // seconds

    bool ok = false; // a code to enter, an https:// address and usable times
    std::string why; // when not ok, what was wrong, for the user ("no code to enter", ...)
    SecretString device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete; // "" when not given
    long expires_in = 0;                   // seconds, when ok
    long interval = kDefaultInterval;
    std::string error; // the endpoint's "error" code, scrubbed and printable

    static DeviceAuthorization Parse(std::string_view body);
};
