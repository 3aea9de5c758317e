// AddressList: the addr-specs named in an RFC 5322 address header value
// (To, Cc, Bcc, From), unfolded.
//
// Understands "Name <addr>", bare addr-specs, quoted display names with
// commas, (comments), groups ("team: a@x, b@y;", "undisclosed-recipients:;")
// and obsolete source routes. The result is untrusted: check each address
// with Envelope::ValidAddress before it goes anywhere near SMTP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class AddressList {
public:
    static std::vector<std::string> Parse(std::string_view value);
};
