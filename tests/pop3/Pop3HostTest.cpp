#include <Pop3Host.h>

#include <gtest/gtest.h>

using Security = Pop3Host::Security;

TEST(Pop3Host, AcceptedForms)
{
    struct Case {
        std::string field;
        std::string name;
        uint16_t port;
        Security security;
        bool is_ip;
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
    };
    for (const Case& c : cases) {
        auto host = Pop3Host::Parse(c.field);
        ASSERT_TRUE(host.has_value()) << c.field;
        EXPECT_EQ(host->name, c.name) << c.field;
        EXPECT_EQ(host->port, c.port) << c.field;
        EXPECT_EQ(host->security, c.security) << c.field;
        EXPECT_EQ(host->is_ip, c.is_ip) << c.field;
    }
}

TEST(Pop3Host, RefusedForms)
{
    const std::string refused[] = {
        "",
        "pop3://",
        "mail.example.org:",
        "mail.example.org:0",
        "mail.example.org:65536",
        "mail.example.org:99x",
        "mail example.org",
        std::string("mail.example.org\0.evil.test", 27),
        "mail.example.org\r\nUSER x",
        "user@mail.example.org",
        "mail.example.org/path",
        "imap://mail.example.org",
        "[::1",
        "[::1]x",
        "[not-an-address]:110",
        "[127.0.0.1]",
        "1.2.3",
        "..",
        "-lead.example.org",
        "a..b",
        std::string(64, 'a') + ".example.org",
        "m\xc3\xa4il.example.org",
    };
    for (const std::string& field : refused)
        EXPECT_FALSE(Pop3Host::Parse(field).has_value()) << field;
}

TEST(Pop3Host, CanonicalKeyIgnoresSpelling)
{
    EXPECT_EQ(Pop3Host::Parse("Mail.Example.org")->Canonical(), "mail.example.org:995");
    EXPECT_EQ(Pop3Host::Parse("pop3s://mail.example.org:995")->Canonical(), "mail.example.org:995");
    EXPECT_EQ(Pop3Host::Parse("[::1]:5")->Canonical(), "[::1]:5");
}
