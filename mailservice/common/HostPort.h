// HostPort: the two pieces of host syntax the account's host field and the
// smtp setting write alike: an IPv6 address in brackets ("[v6addr]" or
// "[v6addr]:port") and a port number.
//
// Untrusted input: both come from settings or account files. Only an
// address inet_pton takes as IPv6 is accepted in the brackets (so no zone
// id: "[fe80::1%eth0]" is refused), only ":port" may follow them, and a
// port is 1 to 5 decimal digits with a value from 1 to 65535 (no sign, no
// spaces). Failures are EINVAL, with a sentence for the user as the
// message that never quotes the input, so it is safe to log.
#pragma once

#include <mailservice/common/Result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct HostPort {
    std::string address;          // the IPv6 address as written, without brackets
    std::optional<uint16_t> port; // when ":port" follows the ']'

    // `text` starts with '[' (the caller's test for this form).
    static Result<HostPort> ParseBracketed(std::string_view text);
    // The digits after a ':'.
    static Result<uint16_t> ParsePort(std::string_view digits);
};
