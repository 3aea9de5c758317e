// SmtpUrl: the `smtp` setting, "smtps://host[:port]" (implicit TLS, port 465
// by default) or "smtp://host[:port]" (STARTTLS, port 587 by default).
//
// The setting is checked strictly so nothing but a host and a port reaches
// libcurl: host names of letters, digits, '-' and '.', or an IPv4 literal,
// or an IPv6 literal in brackets; a trailing "/" is allowed, nothing else.
#pragma once

#include <mailservice/common/Result.h>

#include <cstdint>
#include <string>

class SmtpUrl {
public:
    // The URL in `setting`; EINVAL when it is not of the form above, with
    // what is wrong as the message (a sentence that does not quote the
    // setting).
    static Result<SmtpUrl> Parse(const std::string& setting);

    bool implicit_tls = false; // smtps://
    std::string host;          // without brackets for IPv6
    uint16_t port = 0;         // the default port filled in
    bool loopback = false;     // localhost, 127.0.0.0/8 or ::1

    // "smtps://host:port/" or "smtp://host:port/" plus `helo_name` as the
    // path (libcurl sends the path as the EHLO name).
    std::string CurlUrl(const std::string& helo_name) const;
};
