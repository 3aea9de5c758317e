// ModifiedUtf7: a mailbox name as IMAP sends it (RFC 3501 section 5.1.3,
// "Mailbox International Naming Convention"), from the UTF-8 the settings
// file holds it in.
//
// Printable US-ASCII (0x20 to 0x7e) stands for itself, "&" written "&-";
// every run of other characters is its UTF-16 (big-endian, surrogate
// pairs beyond U+FFFF) in base64 with "," for "/", without padding, between
// "&" and "-". A run is never split, so the form is the one a server
// compares names by.
//
// Untrusted input (the folder setting): the name must be valid UTF-8 (Utf8:
// no overlong form, surrogate or value above U+10FFFF), without control
// characters (below 0x20, 0x7f), and at most kMaxInput bytes long; the
// result is at most kMaxOutput bytes. Failures are EINVAL with a sentence
// that never quotes the name.
#pragma once

#include <mailservice/common/Result.h>

#include <cstddef>
#include <string>
#include <string_view>

class ModifiedUtf7 {
public:
    static constexpr size_t kMaxInput = 1000; // the folder setting's own limit
    // The longest form: a two-byte character between two ASCII ones takes
    // five ("&AOk-"), and nothing takes more than 5/2 of its bytes.
    static constexpr size_t kMaxOutput = kMaxInput * 5 / 2;

    static Result<std::string> Encode(std::string_view utf8);
};
