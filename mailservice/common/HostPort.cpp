/*
 * Parses a bracketed IPv6 address with an optional port, and a port number on its own.
 * ParseBracketed splits the text at the first ']', checks the address with inet_pton and hands the
 * digits to ParsePort, passing its failure on unchanged.
 */
#include <mailservice/common/HostPort.h>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>

Result<HostPort> HostPort::ParseBracketed(std::string_view text)
{
    auto refuse = [](const char* why) { return Result<HostPort>::Fail(EINVAL, why); };
    if (text.empty() || text.front() != '[')
        return refuse("an IPv6 address goes in [ ]");
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
        return refuse("an IPv6 address in [ ] lacks its ']'");
    HostPort parsed;
    // For "[::1]:995", close is 4, so this takes 3 characters, "::1", and after becomes ":995".
    parsed.address = std::string(text.substr(1, close - 1));
    std::string_view port;
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
        if (after.front() != ':')
            return refuse("only :port may follow the ']' of an IPv6 address");
        port = after.substr(1);
        if (port.empty())
            return refuse("no port after ':'");
    }
    in6_addr a {};
    if (inet_pton(AF_INET6, parsed.address.c_str(), &a) != 1)
        return refuse("what is in [ ] is not an IPv6 address");
    // Empty here means no port was written, since a lone ':' was refused above; parsed.port then
    // stays unset.
    if (!port.empty()) {
        Result<uint16_t> number = ParsePort(port);
        if (!number.ok())
            return Result<HostPort>::Fail(number.status(), number.message());
        parsed.port = number.value();
    }
    return Result<HostPort>::Ok(std::move(parsed));
}

Result<uint16_t> HostPort::ParsePort(std::string_view digits)
{
    unsigned value = 0;
    const char* end = digits.data() + digits.size();
    if (digits.empty() || digits.size() > 5)
        return Result<uint16_t>::Fail(EINVAL, "the port is not a number from 1 to 65535");
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // from_chars stops at the first non-digit, so "99x" is caught by ptr; five digits allow 99999,
    // which the range test catches.
    if (ec != std::errc() || ptr != end || value == 0 || value > 65535)
        return Result<uint16_t>::Fail(EINVAL, "the port is not a number from 1 to 65535");
    return Result<uint16_t>::Ok(static_cast<uint16_t>(value));
}
