// A settings or state file that holds secrets and that others can read
// stops the service at start-up, with a message that says how to fix it
// and without the secret.

#include <kit/mail/MailKit.h>
#include <tests/support/MaildRun.h>
#include <tests/support/PopAccount.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

constexpr char kSecret[] = "Vx-f1le-s3cret";

// Each case starts the service on a fresh directory, so no state or log from an earlier case can
// affect the outcome.
TEST(SecretFiles, ReadableSettingsWithAPasswordAreRefusedWithTheFix)
{
    struct Case {
        unsigned mode;
        bool secret;
        bool starts;
    };
    // Group read (0640) and other read (0604) are each enough for a refusal. The last row has mode
    // 0644 but no password and must start, so the mode alone is not the reason.
    const Case cases[] = {
        {0644, true, false}, {0640, true, false}, {0604, true, false}, {0600, true, true}, {0644, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.secret ? " with" : " without") << " smtp_password");
        TempDir dir("vx-sec-settings-");
        std::string text = "state_dir = \"" + dir.File("state") + "\"\nmaildir = \"" + dir.File("Maildir") + "\"\n";
        if (c.secret)
            text +=
                "smtp = \"smtp://127.0.0.1:1\"\nsmtp_login = \"settings\"\nsmtp_user = \"alice\"\nsmtp_password = \"" +
                std::string(kSecret) + "\"\n";
        // The chmod after the write makes the mode exact whatever the umask: under umask 077 a
        // file created with 0644 ends up 0600, and a case meant to be refused would start.
        const std::string config = dir.Write("maild.toml", text, c.mode);
        ::chmod(config.c_str(), c.mode);
        MaildRun maild(config, dir.File("mail.sock"), dir.File("maild.log"));
        const int outcome = maild.Outcome(dir.File("mail.sock"));
        if (c.starts) {
            EXPECT_EQ(outcome, -1) << TempDir::Read(maild.Log());
        } else {
            EXPECT_EQ(outcome, 2) << TempDir::Read(maild.Log());
            EXPECT_NE(TempDir::Read(maild.Log()).find("chmod 600 " + config), std::string::npos)
                << TempDir::Read(maild.Log());
        }
        // Checked for the cases that start as well as for the refused ones.
        EXPECT_EQ(TempDir::Read(maild.Log()).find(kSecret), std::string::npos) << "the password is in the log";
    }
}

// The service writes the accounts file itself in a first run; the test then loosens its mode and
// expects a second run on the same state to refuse it.
TEST(SecretFiles, ReadableAccountsStateIsRefusedWithTheFix)
{
    for (unsigned mode : {0644u, 0640u, 0604u}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        TempDir dir("vx-sec-state-");
        const std::string config = dir.Write("maild.toml", "state_dir = \"" + dir.File("state") + "\"\nmaildir = \"" +
                                                               dir.File("Maildir") + "\"\n");
        {
            // This run lives in its own scope, so it is gone before the second one uses the same
            // socket path.
            MaildRun maild(config, dir.File("mail.sock"), dir.File("maild.log"));
            ASSERT_EQ(maild.Outcome(dir.File("mail.sock")), -1) << TempDir::Read(maild.Log());
            MaildRun::UseForMailCalls(dir.File("mail.sock"));
            mail_pop_account a = PopAccount("alice", kSecret, "localhost");
            ASSERT_EQ(set_pop_account(&a, 0, true), 0);
            maild.Terminate();
        }
        const std::string accounts = dir.File("state/accounts");
        struct stat st { };
        ASSERT_EQ(::stat(accounts.c_str(), &st), 0);
        // The mask keeps the group and other bits: 0600 gives 0, 0640 gives 0040. Passing here
        // shows that the refusal below comes from the test's chmod.
        EXPECT_EQ(st.st_mode & 0077, 0u) << "the service wrote its accounts readable by others";
        ASSERT_EQ(::chmod(accounts.c_str(), mode), 0);
        // A log of its own keeps the first run's output out of the searches below.
        MaildRun again(config, dir.File("mail.sock"), dir.File("maild2.log"));
        EXPECT_EQ(again.Outcome(dir.File("mail.sock")), 2) << TempDir::Read(again.Log());
        EXPECT_NE(TempDir::Read(again.Log()).find("chmod 600 " + accounts), std::string::npos)
            << TempDir::Read(again.Log());
        EXPECT_EQ(TempDir::Read(again.Log()).find(kSecret), std::string::npos);
    }
}

} // namespace
