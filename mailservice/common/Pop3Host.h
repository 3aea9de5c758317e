// Pop3Host: the account's host field, parsed (the one host parser of the
// service and its tools, for POP3 and IMAP accounts alike).
//
// Accepted forms (the name may be an IP address):
//   name            name:port        [v6addr]        [v6addr]:port
//   pop3s://name[:port]              pop3://name[:port]
//   imaps://name[:port]              imap://name[:port]
// Without a scheme, and with pop3s://, the connection uses implicit TLS
// (RFC 8314) on port 995 unless a port is given. pop3:// means plain POP3
// on port 110 upgraded with STLS (RFC 2595). imaps:// is IMAP over implicit
// TLS on port 993, imap:// plain IMAP on port 143 upgraded with STARTTLS
// (RFC 9051); for both the protocol is kImap. The schemes are matched
// without regard to case.
//
// Untrusted input: the field comes from the account record. Anything but a
// DNS-style name (letters, digits, '-', '_', '.') or a valid IP literal is
// refused, as are embedded NULs, spaces, control characters, user info,
// paths and ports outside 1..65535.
#pragma once

#include <mailservice/common/Result.h>

#include <cstdint>
#include <string>
#include <string_view>

struct Pop3Host {
    enum class Security { kImplicitTls, kStartTls };
    enum class Protocol { kPop3, kImap };

    std::string name; // host name (lowercased) or IP literal without brackets
    uint16_t port = 995;
    Security security = Security::kImplicitTls; // kStartTls: STLS (POP3) or STARTTLS (IMAP)
    Protocol protocol = Protocol::kPop3;
    bool is_ip = false; // name is an IPv4 or IPv6 literal

    // Parses a host field. When it is not one of the forms above it fails
    // with EINVAL and what is wrong: a sentence for the user that never
    // quotes the field, so it is safe to log.
    static Result<Pop3Host> Parse(std::string_view field);
    // "name:port" (IPv6 in brackets): a stable key for the account record.
    // The same for both protocols: a record of IMAP messages adds its own
    // prefix and folder to it.
    std::string Canonical() const;
};
