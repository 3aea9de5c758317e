/*
 * Exercises Pop3Host::Parse, which turns the text of one server setting into a name, port,
 * security mode and protocol, or refuses it with a message. Each test walks a table of inputs. The
 * result is read in a fixed order: value() only once ok() has held, and status() and message() for
 * a refusal. The last table covers Canonical(), which builds a key from the parsed parts, so that
 * two spellings of one server give the same key.
 */
#include <mailservice/common/Pop3Host.h>

#include <gtest/gtest.h>

#include <cerrno>

using Security = Pop3Host::Security;
using Protocol = Pop3Host::Protocol;

TEST(Pop3Host, AcceptedForms)
{
    struct Case {
        std::string field;
        // Expected in lower case, without brackets or a closing dot: "[::1]:9995" gives "::1" and
        // "host.example.org." gives "host.example.org".
        std::string name;
        uint16_t port;
        Security security;
        // True for a literal IPv4 or IPv6 address; "localhost" counts as a name.
        bool is_ip;
        // Defaulted so that the POP3 rows can leave it out; it must stay the last member for that
        // to work.
        Protocol protocol = Protocol::kPop3;
    } cases[] = {
        {"mail.example.org", "mail.example.org", 995, Security::kImplicitTls, false},
        {"Mail.Example.ORG:1995", "mail.example.org", 1995, Security::kImplicitTls, false},
        {"pop3s://mail.example.org", "mail.example.org", 995, Security::kImplicitTls, false},
        {"POP3S://mail.example.org:2000", "mail.example.org", 2000, Security::kImplicitTls, false},
        {"pop3://mail.example.org", "mail.example.org", 110, Security::kStartTls, false},
        {"pop3://mail.example.org:1110", "mail.example.org", 1110, Security::kStartTls, false},
        {"127.0.0.1", "127.0.0.1", 995, Security::kImplicitTls, true},
        {"127.0.0.1:9995", "127.0.0.1", 9995, Security::kImplicitTls, true},
        {"[::1]:9995", "::1", 9995, Security::kImplicitTls, true},
        {"[2001:db8::5]", "2001:db8::5", 995, Security::kImplicitTls, true},
        {"pop3://[::1]:110", "::1", 110, Security::kStartTls, true},
        {"localhost", "localhost", 995, Security::kImplicitTls, false},
        {"host.example.org.", "host.example.org", 995, Security::kImplicitTls, false},
        {"imaps://imap.example.org", "imap.example.org", 993, Security::kImplicitTls, false, Protocol::kImap},
        {"IMAPS://Imap.Example.org:1993", "imap.example.org", 1993, Security::kImplicitTls, false, Protocol::kImap},
        {"imap://imap.example.org", "imap.example.org", 143, Security::kStartTls, false, Protocol::kImap},
        {"imap://127.0.0.1:1143", "127.0.0.1", 1143, Security::kStartTls, true, Protocol::kImap},
        {"imaps://[::1]", "::1", 993, Security::kImplicitTls, true, Protocol::kImap},
    };
    for (const Case& c : cases) {
        Result<Pop3Host> parsed = Pop3Host::Parse(c.field);
        // A failed parse has no host to read, so this ends the test before value() is called.
        ASSERT_TRUE(parsed.ok()) << c.field << ": " << parsed.message();
        const Pop3Host& host = parsed.value();
        EXPECT_EQ(host.name, c.name) << c.field;
        EXPECT_EQ(host.port, c.port) << c.field;
        EXPECT_EQ(host.security, c.security) << c.field;
        EXPECT_EQ(host.is_ip, c.is_ip) << c.field;
        EXPECT_EQ(host.protocol, c.protocol) << c.field;
    }
}

TEST(Pop3Host, RefusedFormsNameTheProblem)
{
    // The row with 64 letters is one past the limit of 63, and "a..b" has an empty part between
    // its dots.
    const std::string kName = "not a host name (letters, digits, '-', '_' and '.', "
                              "parts of 1 to 63 characters, not starting with '-' or '.')";
    // 0 and 65536 are the nearest values outside the range; "99x" shows that digits followed by
    // other text are not cut down to 99.
    const std::string kPort = "the port is not a number from 1 to 65535";
    const std::string kSpace = "the host holds a space or a control character";
    const std::string kSchemes = "only pop3s:// and imaps:// (TLS), pop3:// (STLS) and imap:// (STARTTLS) addresses "
                                 "are understood";
    struct Case {
        // A std::string keeps the NUL row whole: its length of 27 is 16 for the name, 1 for the
        // NUL and 10 for the rest. Read as a C string it would end at the NUL and look like a
        // valid host.
        std::string field;
        std::string why;
    } cases[] = {
        {"", "the host is empty"},
        {"pop3://", "no host name after pop3://"},
        {"pop3s://", "no host name after pop3s://"},
        {"mail.example.org:", "no port after ':'"},
        {"localhost:", "no port after ':'"},
        {":110", "no host name before ':'"},
        {"mail.example.org:0", kPort},
        {"mail.example.org:65536", kPort},
        {"mail.example.org:99x", kPort},
        {"localhost:abc", kPort},
        {"mail example.org", kSpace},
        {"pop3://evil host:1", kSpace},
        {std::string("mail.example.org\0.evil.test", 27), kSpace},
        {"mail.example.org\r\nUSER x", kSpace},
        {"\tmail.example.org", kSpace},
        {"user@mail.example.org", "the host holds an '@': the user name is a setting of its own, not part of the host"},
        {"pop3://user@mail.example.org",
         "the host holds an '@': the user name is a setting of its own, not part of the host"},
        {"mail.example.org/path", "the host holds a '/': give a name or address and a port only"},
        {"imap4://mail.example.org", kSchemes},
        {"https://mail.example.org", kSchemes},
        {"imaps://", "no host name after imaps://"},
        {"imap://", "no host name after imap://"},
        {"imaps://user@imap.example.org",
         "the host holds an '@': the user name is a setting of its own, not part of the host"},
        {"imap://imap.example.org/INBOX", "the host holds a '/': give a name or address and a port only"},
        {"imaps://imap.example.org:0", kPort},
        {"[::1", "an IPv6 address in [ ] lacks its ']'"},
        {"[::1]x", "only :port may follow the ']' of an IPv6 address"},
        {"[::1]:", "no port after ':'"},
        {"[not-an-address]:110", "what is in [ ] is not an IPv6 address"},
        {"[127.0.0.1]", "what is in [ ] is not an IPv6 address"},
        {"mail.example.org:110:5", "more than one ':' and not an IPv6 address (write [address]:port)"},
        {"1.2.3", "not a valid IPv4 address (four numbers from 0 to 255)"},
        {"999.1.1.1", "not a valid IPv4 address (four numbers from 0 to 255)"},
        {"..", kName},
        {"-lead.example.org", kName},
        {"a..b", kName},
        {"mail!.example.org", kName},
        {std::string(64, 'a') + ".example.org", kName},
        {"m\xc3\xa4il.example.org",
         "the host holds a non-ASCII character (write an international name in its xn-- form)"},
    };
    for (const Case& c : cases) {
        Result<Pop3Host> parsed = Pop3Host::Parse(c.field);
        EXPECT_FALSE(parsed.ok()) << c.field;
        // All refusals share this status, so only the message tells them apart.
        EXPECT_EQ(parsed.status(), EINVAL) << c.field;
        EXPECT_EQ(parsed.message(), c.why) << c.field;
    }
}

TEST(Pop3Host, CanonicalKeyIgnoresSpelling)
{
    struct Case {
        const char* field;
        // The port is written even when it is the default, the scheme is dropped, and an IPv6
        // address gets its brackets back so that its colons stay apart from the one before the
        // port.
        const char* canonical;
    } cases[] = {
        {"Mail.Example.org", "mail.example.org:995"},
        {"pop3s://mail.example.org:995", "mail.example.org:995"},
        {"[::1]:5", "[::1]:5"},
        {"IMAPS://Imap.Example.org", "imap.example.org:993"},
    };
    for (const Case& c : cases) {
        Result<Pop3Host> parsed = Pop3Host::Parse(c.field);
        ASSERT_TRUE(parsed.ok()) << c.field << ": " << parsed.message();
        EXPECT_EQ(parsed.value().Canonical(), c.canonical) << c.field;
    }
}
