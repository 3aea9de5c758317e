// The service refuses a SCRAM iteration count above its bound at once: the
// check gets "General Error", and the log line names the count and the
// bound, while the service goes on answering.
#include <kit/mail/MailKit.h>
#include <tests/pop3/ScramChallenge.h>
#include <tests/pop3/ScriptedPop3Server.h>
#include <tests/support/MailService.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScramBoundService, AnIterationCountAboveTheBoundIsRefusedAndLogged)
{
    ScriptedPop3Server server("+OK hi\r\n", {
                                                {"CAPA", "+OK\r\nUSER\r\nUIDL\r\nSASL SCRAM-SHA-256\r\n.\r\n"},
                                                {"QUIT", "+OK\r\n"},
                                            });
    server.SetResponder("AUTH", [](const std::string& line) { return ScramChallenge(line, "4294967295"); });
    TempDir dir("vx-scram-bound-");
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
    // Still serving: a second check gets the same answer.
    EXPECT_EQ(check_for_mail(&count), B_MAIL_ACCESS_ERROR);

    const std::string text = TempDir::Read(log);
    EXPECT_NE(text.find("status 0x80008004, 0 delivered, 0 bytes, "), std::string::npos) << text;
    EXPECT_NE(text.find("s: AUTH SCRAM-SHA-256: the server's iteration count 4294967295 is above the limit of "
                        "1000000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("alice-secret"), std::string::npos) << text;
}

} // namespace
