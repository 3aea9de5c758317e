// The bracketed IPv6 form is parsed once (HostPort) for the account's host
// field and the smtp setting: each row is checked on HostPort and on both
// of its callers, which must agree with it.
#include <mailservice/common/HostPort.h>
#include <mailservice/common/Pop3Host.h>
#include <mailservice/settings/SmtpUrl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

// The rows also fix the order in which faults are reported: what follows the ']' is judged before
// the address, and the address before the port number. In "[[::1]]" the first ']' closes the
// brackets around "[::1", which is no address, yet the complaint expected is about the second ']'.
TEST(HostPort, BracketedFormsAreReadAlikeByBothCallers)
{
    // Messages are compared whole and through all three parsers, so a change of wording has to be
    // made here as well.
    const std::string kNotV6 = "what is in [ ] is not an IPv6 address";
    const std::string kPort = "the port is not a number from 1 to 65535";
    const std::string kAfter = "only :port may follow the ']' of an IPv6 address";
    struct Case {
        std::string text;
        // The text between the brackets as it was written: "[2001:DB8::5]" keeps its capitals.
        std::string address;          // when accepted
        // In an accepted row nullopt means that no port was given. Leading zeros do not make a
        // port octal: "00025" is 25.
        std::optional<uint16_t> port; // when accepted and given
        std::string why;              // empty when accepted
    } cases[] = {
        {"[::1]", "::1", std::nullopt, ""},
        {"[::1]:9995", "::1", 9995, ""},
        {"[2001:db8::5]:1", "2001:db8::5", 1, ""},
        {"[2001:DB8::5]:65535", "2001:DB8::5", 65535, ""},
        {"[::ffff:127.0.0.1]:25", "::ffff:127.0.0.1", 25, ""},
        {"[::1]:00025", "::1", 25, ""},
        {"[::1", "", std::nullopt, "an IPv6 address in [ ] lacks its ']'"},
        {"[", "", std::nullopt, "an IPv6 address in [ ] lacks its ']'"},
        {"[::1]x", "", std::nullopt, kAfter},
        {"[::1]]", "", std::nullopt, kAfter},
        {"[::1][::2]", "", std::nullopt, kAfter},
        {"[::1]:", "", std::nullopt, "no port after ':'"},
        {"[]", "", std::nullopt, kNotV6},
        {"[]:25", "", std::nullopt, kNotV6},
        {"[[::1]]", "", std::nullopt, kAfter},
        {"[127.0.0.1]", "", std::nullopt, kNotV6},
        {"[mail.example.org]:25", "", std::nullopt, kNotV6},
        {"[fe80::1%eth0]", "", std::nullopt, kNotV6}, // zone ids are not taken
        {"[fe80::1%25eth0]:110", "", std::nullopt, kNotV6},
        {"[not-v6]:0", "", std::nullopt, kNotV6}, // the address is judged before the port
        {"[::1]:0", "", std::nullopt, kPort},
        {"[::1]:65536", "", std::nullopt, kPort},
        {"[::1]:123456", "", std::nullopt, kPort},
        {"[::1]:99999", "", std::nullopt, kPort},
        {"[::1]:+25", "", std::nullopt, kPort},
        {"[::1]:-1", "", std::nullopt, kPort},
        {"[::1]:0x19", "", std::nullopt, kPort},
        {"[::1]:25:26", "", std::nullopt, kPort},
    };
    for (const Case& c : cases) {
        const bool ok = c.why.empty();
        Result<HostPort> parsed = HostPort::ParseBracketed(c.text);
        // The verdict is an ASSERT because the checks below read value() or the error depending on
        // it; a wrong verdict ends the test at that row.
        ASSERT_EQ(parsed.ok(), ok) << c.text << ": " << parsed.message();
        if (ok) {
            EXPECT_EQ(parsed.value().address, c.address) << c.text;
            EXPECT_EQ(parsed.value().port, c.port) << c.text;
        } else {
            EXPECT_EQ(parsed.status(), EINVAL) << c.text;
            EXPECT_EQ(parsed.message(), c.why) << c.text;
        }

        Result<Pop3Host> host = Pop3Host::Parse(c.text);
        ASSERT_EQ(host.ok(), ok) << "pop3 host " << c.text << ": " << host.message();
        if (ok) {
            EXPECT_EQ(host.value().name, c.address) << c.text;
            // HostPort leaves a missing port empty and the caller fills it in: "[::1]" gives 995
            // here, "[::1]:9995" gives 9995.
            EXPECT_EQ(host.value().port, c.port.value_or(995)) << c.text;
            EXPECT_TRUE(host.value().is_ip) << c.text;
        } else {
            EXPECT_EQ(host.status(), EINVAL) << "pop3 host " << c.text;
            EXPECT_EQ(host.message(), c.why) << "pop3 host " << c.text;
        }

        // Only the input gains a scheme; a refused row must still give the same message as the
        // bare text.
        Result<SmtpUrl> url = SmtpUrl::Parse("smtp://" + c.text);
        ASSERT_EQ(url.ok(), ok) << "smtp " << c.text << ": " << url.message();
        if (ok) {
            EXPECT_EQ(url.value().host, c.address) << c.text;
            // The default differs from the one for POP3: the same "[::1]" gives 587 here.
            EXPECT_EQ(url.value().port, c.port.value_or(587)) << c.text;
        } else {
            EXPECT_EQ(url.status(), EINVAL) << c.text;
            EXPECT_EQ(url.message(), c.why) << "smtp " << c.text;
        }
    }
}

// Length is limited apart from value: "00110" has five digits and reads as 110, while "000001" has
// six and is refused although it equals 1. "4294967297" is 2^32 + 1, which would pass as 1 if the
// sum wrapped at 32 bits.
TEST(HostPort, PortIsOneToFiveDigitsUpTo65535)
{
    struct Case {
        std::string digits;
        // Here nullopt means refused; in the table above it can also belong to an accepted text.
        std::optional<uint16_t> port;
    } cases[] = {
        {"1", 1},
        {"995", 995},
        {"65535", 65535},
        {"00110", 110},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"000001", std::nullopt},
        {"4294967297", std::nullopt},
        {"+1", std::nullopt},
        {"1 ", std::nullopt},
        {" 1", std::nullopt},
        {"1a", std::nullopt},
    };
    for (const Case& c : cases) {
        Result<uint16_t> port = HostPort::ParsePort(c.digits);
        // The quotes make an empty string or a stray space visible in the failure output.
        ASSERT_EQ(port.ok(), c.port.has_value()) << "'" << c.digits << "'";
        if (c.port)
            EXPECT_EQ(port.value(), *c.port) << c.digits;
        else
            EXPECT_EQ(port.message(), "the port is not a number from 1 to 65535") << c.digits;
    }
}
