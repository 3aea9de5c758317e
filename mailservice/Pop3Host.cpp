/*
 * Turns an account's host field into a name, a port and a security mode, or refuses it. Parse()
 * strips an optional scheme, rejects characters outside visible ASCII, splits off the port and
 * then accepts the rest as an IPv6 address, an IPv4 address or a DNS name, with a small helper
 * judging each piece. Canonical() joins name and port again; MailFetcher names the delivery record
 * with it, so a change in its format would detach accounts from their records.
 */
#include "Pop3Host.h"

#include <arpa/inet.h>
#include <cctype>
#include <charconv>

namespace {

bool IsIpv4(const std::string& s)
{
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIpv6(const std::string& s)
{
    in6_addr a{};
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool IsDnsName(std::string_view s)
{
    if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-')
        return false;
    // Counts the characters since the last dot. "a..b" fails at the second dot, where the count is
    // 0, while a single trailing dot passes because the loop ends right after it.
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

bool ParsePort(std::string_view s, uint16_t* port)
{
    // Five digits hold 65535 and cannot overflow value: "99999" passes here and is refused by the
    // range test below. "110x" fails because ptr stops at the x.
    if (s.empty() || s.size() > 5)
        return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size() || value == 0 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// Only s is folded to lower case, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

std::optional<Pop3Host> Pop3Host::Parse(std::string_view field)
{
    Pop3Host host;
    if (StartsWithNoCase(field, "pop3s://")) {
        field.remove_prefix(8);
    } else if (StartsWithNoCase(field, "pop3://")) {
        field.remove_prefix(7);
        host.security = Security::kStartTls;
        host.port = 110;
    }
    if (field.empty())
        return std::nullopt;
    for (char c : field) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)   // NUL, controls, space, non-ASCII
            return std::nullopt;
    }
    std::string_view name = field;
    std::string_view port;
    if (field.front() == '[') {
        size_t close = field.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "[::1]:995", close is 4, name becomes "::1" and after is ":995", which leaves "995"
        // as the port.
        name = field.substr(1, close - 1);
        std::string_view after = field.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
            if (port.empty())
                return std::nullopt;
        }
        host.name = std::string(name);
        if (!IsIpv6(host.name))
            return std::nullopt;
        host.is_ip = true;
    } else {
        size_t colon = field.find(':');
        if (colon != std::string_view::npos && field.find(':', colon + 1) != std::string_view::npos) {
            // More than one colon without brackets: only a bare IPv6 address.
            host.name = std::string(field);
            if (!IsIpv6(host.name))
                return std::nullopt;
            host.is_ip = true;
        } else {
            if (colon != std::string_view::npos) {
                name = field.substr(0, colon);
                port = field.substr(colon + 1);
                if (port.empty())
                    return std::nullopt;
            }
            host.name = std::string(name);
            // Tested before the DNS rules, because an IPv4 address consists of characters those
            // rules accept too.
            if (IsIpv4(host.name)) {
                host.is_ip = true;
            } else {
                if (!IsDnsName(host.name))
                    return std::nullopt;
                // All digits and dots but not a valid address: refuse rather
                // than hand it to the resolver's legacy number forms.
                bool numeric = true;
                for (char c : host.name)
                    numeric = numeric && (std::isdigit(static_cast<unsigned char>(c)) || c == '.');
                if (numeric)
                    return std::nullopt;
                for (char& c : host.name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // At most one dot can stand at the end, since IsDnsName() refuses an empty label
                // before a dot.
                if (host.name.back() == '.')
                    host.name.pop_back();
            }
        }
    }
    // An empty port here means that none was written, as "name:" was refused above, so the
    // scheme's default stays. An explicit port does not change the security mode.
    if (!port.empty() && !ParsePort(port, &host.port))
        return std::nullopt;
    return host;
}

std::string Pop3Host::Canonical() const
{
    // Only an IPv6 name can hold a colon after Parse(); the brackets keep its last group apart
    // from the port.
    bool v6 = name.find(':') != std::string::npos;
    return (v6 ? "[" + name + "]" : name) + ":" + std::to_string(port);
}
