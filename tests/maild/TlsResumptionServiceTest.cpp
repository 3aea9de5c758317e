// The service resumes TLS sessions across its checks, and says how many it
// resumed in its log when it stops.
#include <kit/mail/MailKit.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/MailService.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <string>

TEST(TlsResumptionService, LaterChecksResumeAndTheStopLineCountsThem)
{
    DovecotServer::Options o;
    o.login_process_per_connection = false; // a server that resumes
    o.users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}};
    DovecotServer dovecot(o);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    TempDir dir("vx-resume-maild-");
    MailService::Options options;
    options.caFile = dovecot.ca_file();
    MailService service(dir.path(), options);
    ASSERT_TRUE(service.Start());
    const std::string log = service.Log();

    const std::string host = "localhost:" + std::to_string(dovecot.pop3s_port());
    for (const char* user : {"alice", "bob", "alice"}) {
        mail_pop_account account = PopAccount(user, std::string(user) + "-secret", host);
        ASSERT_EQ(set_pop_account(&account, 0, false), 0);
        int32_t count = -1;
        ASSERT_EQ(check_for_mail(&count), 0) << TempDir::Read(log);
        EXPECT_EQ(count, 0);
    }
    service.Stop(); // expects exit code 0
    const std::string text = TempDir::Read(log);
    EXPECT_NE(text.find("TLS handshakes: 3, 2 of them resumed\n"), std::string::npos) << text;
}
