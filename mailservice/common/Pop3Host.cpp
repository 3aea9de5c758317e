/*
 * Turns the host field into a name or IP literal, port, protocol and security mode, and builds a
 * text key from name and port. Parse strips a known scheme, which settles the defaults, refuses
 * forbidden characters, then takes one of three paths: brackets, which go to HostPort, a bare IPv6
 * address, or a name or IPv4 address with an optional port. A written port replaces the scheme's
 * default.
 */
#include <mailservice/common/Pop3Host.h>

#include <mailservice/common/HostPort.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>

namespace {

bool IsIpv4(const std::string& s)
{
    in_addr a {};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIpv6(const std::string& s)
{
    in6_addr a {};
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool IsDnsName(std::string_view s)
{
    if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-')
        return false;
    // Length of the current part. It is 0 right after a dot, so "a..b" is refused while one
    // trailing dot passes; Parse removes that dot later.
    size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
        if (++label > 63)
            return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // Only s is lowered, so prefix must be given in lower case.
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

Result<Pop3Host> Pop3Host::Parse(std::string_view field)
{
    auto refuse = [](std::string_view text) { return Result<Pop3Host>::Fail(EINVAL, std::string(text)); };

    Pop3Host host;
    // Serves both as the mark that a scheme was seen and as the message for when nothing follows
    // it.
    const char* scheme = nullptr;
    if (StartsWithNoCase(field, "pop3s://")) {
        field.remove_prefix(8);
        scheme = "no host name after pop3s://";
    } else if (StartsWithNoCase(field, "pop3://")) {
        field.remove_prefix(7);
        host.security = Security::kStartTls;
        host.port = 110;
        scheme = "no host name after pop3://";
    } else if (StartsWithNoCase(field, "imaps://")) {
        field.remove_prefix(8);
        host.protocol = Protocol::kImap;
        host.port = 993;
        scheme = "no host name after imaps://";
    } else if (StartsWithNoCase(field, "imap://")) {
        field.remove_prefix(7);
        host.protocol = Protocol::kImap;
        host.security = Security::kStartTls;
        host.port = 143;
        scheme = "no host name after imap://";
    }
    if (field.empty())
        return refuse(scheme != nullptr ? scheme : "the host is empty");
    // Runs before the address checks, because inet_pton reads a C string and would judge only what
    // precedes a NUL.
    for (char c : field) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) // NUL, controls, space
            return refuse("the host holds a space or a control character");
        if (u > 0x7f)
            return refuse("the host holds a non-ASCII character (write an international name in its xn-- form)");
    }
    if (field.find("://") != std::string_view::npos)
        return refuse("only pop3s:// and imaps:// (TLS), pop3:// (STLS) and imap:// (STARTTLS) addresses are "
                      "understood");
    if (field.find('@') != std::string_view::npos)
        return refuse("the host holds an '@': the user name is a setting of its own, not part of the host");
    if (field.find('/') != std::string_view::npos)
        return refuse("the host holds a '/': give a name or address and a port only");

    if (field.front() == '[') {
        Result<HostPort> bracketed = HostPort::ParseBracketed(field);
        if (!bracketed.ok())
            return refuse(bracketed.message());
        host.name = std::move(bracketed.value().address);
        host.port = bracketed.value().port.value_or(host.port);
        host.is_ip = true;
        return Result<Pop3Host>::Ok(std::move(host));
    }
    std::string_view name = field;
    std::string_view port;
    size_t colon = field.find(':');
    // An IPv6 address has at least two colons, so a single one can only separate a port. "::1:995"
    // is an address as a whole and keeps the default port.
    if (colon != std::string_view::npos && field.find(':', colon + 1) != std::string_view::npos) {
        // More than one colon without brackets: only a bare IPv6 address.
        host.name = std::string(field);
        if (!IsIpv6(host.name))
            return refuse("more than one ':' and not an IPv6 address (write [address]:port)");
        host.is_ip = true;
    } else {
        if (colon != std::string_view::npos) {
            name = field.substr(0, colon);
            port = field.substr(colon + 1);
            if (port.empty())
                return refuse("no port after ':'");
        }
        host.name = std::string(name);
        // inet_pton takes only four decimal parts, so "127.1" falls through to the name checks.
        if (IsIpv4(host.name)) {
            host.is_ip = true;
        } else {
            if (host.name.empty())
                return refuse("no host name before ':'");
            if (!IsDnsName(host.name))
                return refuse("not a host name (letters, digits, '-', '_' and '.', "
                              "parts of 1 to 63 characters, not starting with '-' or '.')");
            // All digits and dots but not a valid address: refuse rather
            // than hand it to the resolver's legacy number forms.
            bool numeric = true;
            for (char c : host.name)
                numeric = numeric && (std::isdigit(static_cast<unsigned char>(c)) || c == '.');
            // This is where "127.1" ends: a resolver may read it as 127.0.0.1.
            if (numeric)
                return refuse("not a valid IPv4 address (four numbers from 0 to 255)");
            for (char& c : host.name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // With case and trailing dot evened out, "Mail.Test." and "mail.test" give the same
            // name, and on the same port the same Canonical() key.
            if (host.name.back() == '.')
                host.name.pop_back();
        }
    }
    if (!port.empty()) {
        Result<uint16_t> number = HostPort::ParsePort(port);
        if (!number.ok())
            return refuse(number.message());
        host.port = number.value();
    }
    return Result<Pop3Host>::Ok(std::move(host));
}

std::string Pop3Host::Canonical() const
{
    // In a parsed name only an IPv6 literal can hold a colon; the brackets keep its colons apart
    // from the port's.
    bool v6 = name.find(':') != std::string::npos;
    return (v6 ? "[" + name + "]" : name) + ":" + std::to_string(port);
}
