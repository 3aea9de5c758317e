// DeviceAuthorization: the answer to a device authorization request (RFC
// 8628 section 3.2), read from untrusted JSON with nlohmann-json's
// non-throwing parser.
//
// device_code is a secret (it stands for the sign-in until it ends): it
// goes back to the token endpoint and nowhere else. user_code and the
// address are shown to the user, so they are kept to printable characters
// and bounded (kMaxText). Google's older "verification_url" counts as
// verification_uri. interval defaults to 5 s and is kept within 1..60;
// expires_in within 1..kMaxWait.
#pragma once

#include <Secret.h>

#include <string>
#include <string_view>

struct DeviceAuthorization {
    static constexpr size_t kMaxText = 2048;
    static constexpr long kMaxWait = 1800; // seconds

    bool ok = false; // device_code, user_code and an https:// address were there
    SecretString device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete; // "" when not given
    long expires_in = 600;
    long interval = 5;
    std::string error; // the endpoint's "error" code, scrubbed and printable

    static DeviceAuthorization Parse(std::string_view body);
};
