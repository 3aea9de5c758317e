// Text that came from a server or a client reaches the service's log with
// each byte outside printable ASCII shown as \xNN, so that neither can write
// to the terminal or forge log lines.
#include <kit/mail/MailKit.h>
#include <mailservice/common/Log.h>
#include <tests/pop3/ScriptedPop3Server.h>
#include <tests/support/MailService.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(LogEscaping, AServersWordsAreLoggedWithoutTheirControlCharacters)
{
    ScriptedPop3Server server("+OK hi\r\n", {
                                                {"CAPA", "+OK\r\nUSER\r\nUIDL\r\n.\r\n"},
                                                {"USER", "+OK\r\n"},
                                                {"PASS", "+OK\r\n"},
                                                {"LIST", "+OK\r\n1 40\r\n.\r\n"},
                                                {"UIDL", "+OK\r\n1 uid-1\r\n.\r\n"},
                                                {"RETR", "-ERR damaged\x1b[2J\x07 forged\x7fline\r\n"},
                                                {"QUIT", "+OK\r\n"},
                                            });
    TempDir dir("vx-log-escaping-");
    MailService::Options options;
    options.allowPlaintext = true;
    MailService service(dir.path(), options);
    ASSERT_TRUE(service.Start());
    const std::string log = service.Log();

    const std::string host = "pop3://127.0.0.1:" + std::to_string(server.port());
    mail_pop_account account = PopAccount("alice", "alice-secret", host);
    ASSERT_EQ(set_pop_account(&account, 0, false), 0);
    int32_t count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_ACCESS_ERROR);

    // A client's words (here an installed account's user name) are shown
    // as \xNN.
    std::strncpy(account.pop_name, "al\x1b[2Jice", sizeof account.pop_name - 1);
    set_pop_account(&account, 0, false);

    const std::string text = TempDir::Read(log);
    EXPECT_NE(text.find("al\\x1b[2Jice@" + host), std::string::npos) << text;
    EXPECT_NE(text.find("the server refused RETR: -ERR damaged\\x1b[2J\\x07 forged\\x7fline\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_EQ(text.find('\x7f'), std::string::npos);
}

// The one way text is made printable: a bound never splits an escape, and
// text made printable once stays as it is, so no step shows it twice escaped.
TEST(LogEscaping, PrintableTextIsBoundedWholeAndStaysAsItIs)
{
    struct Case {
        std::string text;
        size_t max_shown;
        std::string shown;
    } cases[] = {
        {"plain words", Log::kUnbounded, "plain words"},
        {"line\r\nforged: \x1b[2J\x7f", Log::kUnbounded, "line\\x0d\\x0aforged: \\x1b[2J\\x7f"},
        {"P\xc3\xa4sswort", Log::kUnbounded, "P\\xc3\\xa4sswort"},
        {"a\\x41 stays", Log::kUnbounded, "a\\x41 stays"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef..."},
        {"abc\x01"
         "def",
         6, "abc..."}, // the escape would not fit whole
        {"abc\x01"
         "def",
         7, "abc\\x01..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string shown = Log::Printable(c.text, c.max_shown);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(Log::Printable(shown), shown);
    }
}

} // namespace
