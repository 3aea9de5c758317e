#include <SmtpUrl.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

bool ValidHostName(std::string_view h)
{
    if (h.empty() || h.size() > 253 || h.front() == '.' || h.front() == '-')
        return false;
    for (char c : h)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

} // namespace

Result<SmtpUrl> SmtpUrl::Parse(const std::string& setting)
{
    auto refuse = [](const char* text) { return Result<SmtpUrl>::Fail(EINVAL, text); };
    std::string_view s = setting;
    bool tls;
    if (s.starts_with("smtps://")) {
        tls = true;
        s.remove_prefix(8);
    } else if (s.starts_with("smtp://")) {
        tls = false;
        s.remove_prefix(7);
    } else {
        return refuse("it does not start with smtps:// (TLS) or smtp:// (STARTTLS)");
    }
    if (s.ends_with('/'))
        s.remove_suffix(1);
    if (s.empty())
        return refuse("no host name after the scheme");

    std::string_view h, p;
    bool v6 = false;
    if (s.starts_with('[')) {
        size_t close = s.find(']');
        if (close == std::string_view::npos)
            return refuse("an IPv6 address in [ ] lacks its ']'");
        h = s.substr(1, close - 1);
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return refuse("only :port may follow the ']' of an IPv6 address");
            p = rest.substr(1);
            if (p.empty())
                return refuse("no port after ':'");
        }
        in6_addr a6;
        if (inet_pton(AF_INET6, std::string(h).c_str(), &a6) != 1)
            return refuse("what is in [ ] is not an IPv6 address");
        v6 = true;
    } else {
        size_t colon = s.find(':');
        h = s.substr(0, colon);
        if (colon != std::string_view::npos) {
            p = s.substr(colon + 1);
            if (p.empty())
                return refuse("no port after ':'");
        }
        if (h.empty())
            return refuse("no host name before ':'");
        if (!ValidHostName(h))
            return refuse("not a host name (letters, digits, '-' and '.'; an IPv6 address goes in [ ]; "
                          "nothing but a port may follow it)");
    }

    unsigned long portNumber = tls ? 465 : 587;
    if (!p.empty()) {
        if (p.size() > 5)
            return refuse("the port is not a number from 1 to 65535");
        portNumber = 0;
        for (char c : p) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return refuse("the port is not a number from 1 to 65535");
            portNumber = portNumber * 10 + static_cast<unsigned long>(c - '0');
        }
        if (portNumber == 0 || portNumber > 65535)
            return refuse("the port is not a number from 1 to 65535");
    }

    std::string hostText(h);
    bool isLoopback = false;
    if (v6) {
        in6_addr a6, one;
        inet_pton(AF_INET6, hostText.c_str(), &a6);
        inet_pton(AF_INET6, "::1", &one);
        isLoopback = memcmp(&a6, &one, sizeof a6) == 0;
    } else {
        in_addr a4;
        if (inet_pton(AF_INET, hostText.c_str(), &a4) == 1)
            isLoopback = (ntohl(a4.s_addr) >> 24) == 127;
        else
            isLoopback = hostText == "localhost";
    }

    SmtpUrl url;
    url.implicit_tls = tls;
    url.host = hostText;
    url.port = static_cast<uint16_t>(portNumber);
    url.loopback = isLoopback;
    return Result<SmtpUrl>::Ok(std::move(url));
}

std::string SmtpUrl::CurlUrl(const std::string& helo_name) const
{
    std::string url = implicit_tls ? "smtps://" : "smtp://";
    if (host.find(':') != std::string::npos)
        url += "[" + host + "]";
    else
        url += host;
    url += ':';
    url += std::to_string(port);
    url += '/';
    url += helo_name;
    return url;
}
