/*
 * Turns the smtp setting into a TLS mode, host, port and loopback flag, and builds libcurl's URL
 * from them. Parse strips the scheme and one trailing slash, then takes either the bracketed IPv6
 * branch or the host[:port] branch; the first problem ends it with a failed Result.
 * OutboxSender::SendAll permits plain text only when loopback is true, so that flag matters beyond
 * the URL.
 */
#include <mailservice/settings/SmtpUrl.h>

#include <mailservice/common/HostPort.h>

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
    // The cast is needed because isalnum is undefined for negative char values.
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

    SmtpUrl url;
    url.implicit_tls = tls;
    url.port = tls ? 465 : 587;
    if (s.starts_with('[')) {
        Result<HostPort> bracketed = HostPort::ParseBracketed(s);
        if (!bracketed.ok())
            return Result<SmtpUrl>::Fail(bracketed.status(), bracketed.message());
        url.host = std::move(bracketed.value().address);
        url.port = bracketed.value().port.value_or(url.port);
        in6_addr a6, one;
        inet_pton(AF_INET6, url.host.c_str(), &a6);
        inet_pton(AF_INET6, "::1", &one);
        // Comparing bytes, not text, lets "0:0:0:0:0:0:0:1" count as ::1 too.
        url.loopback = memcmp(&a6, &one, sizeof a6) == 0;
        return Result<SmtpUrl>::Ok(std::move(url));
    }

    // Without a colon, find gives npos and substr takes the whole text; "host:2525" splits into
    // "host" and "2525".
    size_t colon = s.find(':');
    std::string_view h = s.substr(0, colon);
    std::string_view p;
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
    if (!p.empty()) {
        Result<uint16_t> number = HostPort::ParsePort(p);
        if (!number.ok())
            return Result<SmtpUrl>::Fail(number.status(), number.message());
        url.port = number.value();
    }
    url.host = std::string(h);
    in_addr a4;
    if (inet_pton(AF_INET, url.host.c_str(), &a4) == 1)
        url.loopback = (ntohl(a4.s_addr) >> 24) == 127;
    else
        url.loopback = url.host == "localhost";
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
