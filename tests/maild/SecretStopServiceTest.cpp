// The real vexamund-maild stopped (SIGTERM, as systemd stops it) while a
// check waits for its secret, with password_timeout far off (60 s), so
// only the stop can end the wait: a password_command and an OAuth2
// client_secret_command that sleep, and a keyring lookup that the Secret
// Service never answers (a private GNOME Keyring whose daemon is frozen,
// the call held on the bus). Each time the service exits cleanly well
// within the password timeout (the 10 s limit of WaitForExit guards the
// test, it is no measurement; the time taken is printed), the check
// reports a General Error saying it was stopped, the program it started is
// gone, and the keyring holds what it held.

#include <kit/mail/MailKit.h>
#include <tests/support/BackgroundCheck.h>
#include <tests/support/MaildRun.h>
#include <tests/support/MissingTool.h>
#include <tests/support/PopAccount.h>
#include <tests/support/PrivateKeyring.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace {

enum class Waits { kPasswordCommand, kClientSecretCommand, kKeyring };

struct StopCase {
    const char* name; // the test's
    Waits waits;
};

// Stored and read by secret-tool, as other tools do: this process keeps no
// connection to a bus that ends with the test.
int Store(const TempDir& dir, const std::string& host, const std::string& kind, const std::string& secret)
{
    return Subprocess::Run({"/bin/sh", "-c", "printf %s \"$0\" | /usr/bin/secret-tool store --label=test \"$@\"",
                            secret, "service", "vexamund", "user", "alice", "host", host, "kind", kind},
                           dir.File("store.out"));
}

// The keyring's secret for alice at `host` ("" when there is none).
std::string Stored(const TempDir& dir, const std::string& host, const std::string& kind)
{
    const std::string out = dir.File("lookup.out");
    unlink(out.c_str());
    Subprocess::Run(
        {"/usr/bin/secret-tool", "lookup", "service", "vexamund", "user", "alice", "host", host, "kind", kind}, out);
    return TempDir::Read(out);
}

// The process is gone (or a zombie nobody waits for any more).
bool Gone(pid_t pid)
{
    return kill(pid, 0) != 0 ||
           TempDir::Read("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
}

class SecretStopTest : public ::testing::TestWithParam<StopCase> { };

TEST_P(SecretStopTest, SigtermEndsTheWaitForTheSecret)
{
    const StopCase& c = GetParam();
    VX_REQUIRE_INSTALLED(PrivateKeyring::StallInstalled(),
                         "dbus-run-session, gnome-keyring-daemon, secret-tool, gdbus or dbus-monitor");
    TempDir dir("vx-secret-stop-");
    PrivateKeyring keyring(dir);
    ASSERT_FALSE(keyring.Address().empty()) << TempDir::Read(dir.File("keyring.log"));
    keyring.Use(); // the service started below inherits the bus

    const std::string host = "pop.vx.test"; // never reached: the check ends before its login
    const std::string password = "pw-in-the-keyring-7f3a";
    const std::string refresh = "rt-kept-3c9e51";
    ASSERT_EQ(Store(dir, host, "password", password), 0);
    ASSERT_EQ(Store(dir, host, "oauth2", refresh), 0);
    const std::string pid_file = dir.File("command.pid");
    const std::string command = "[\"/bin/sh\", \"-c\", \"echo $$ > " + pid_file + "; exec sleep 600\"]";

    MaildRun::Settings settings;
    settings.extra = "[[account]]\nuser = \"alice\"\nhost = \"" + host + "\"\npassword_timeout = 60\n";
    switch (c.waits) {
    case Waits::kPasswordCommand: settings.extra += "password_command = " + command + "\n"; break;
    case Waits::kClientSecretCommand:
        settings.extra += "[account.oauth2]\nclient_id = \"vx-client\"\ntoken_url = "
                          "\"https://127.0.0.1:9/token\"\nscope = \"pop\"\nclient_secret_command = " +
                          command + "\n";
        break;
    case Waits::kKeyring: settings.extra += "keyring = true\n"; break;
    }
    const std::string config = MaildRun::WriteSettings(dir.path(), settings);
    const std::string socket = dir.File("run/mail.sock");
    MaildRun::UseForMailCalls(socket);
    MaildRun daemon(config, socket, dir.File("maild.log"));
    ASSERT_TRUE(daemon.WaitUntilServing(socket)) << TempDir::Read(dir.File("maild.log"));
    auto log = [&] { return TempDir::Read(dir.File("maild.log")); };

    if (c.waits == Waits::kKeyring) {
        const std::string stalled = keyring.Stall();
        ASSERT_EQ(stalled, "");
    }
    mail_pop_account account = PopAccount("alice", "", host);
    ASSERT_EQ(set_pop_account(&account, 0, true), 0);
    auto call = CheckInBackground();
    // The check waits for its secret: the command runs, or the frozen
    // keyring has been asked.
    pid_t child = -1;
    if (c.waits == Waits::kKeyring) {
        ASSERT_TRUE(WaitUntil([&] { return keyring.CallsWhileStalled() > 0; }, std::chrono::seconds(20),
                              std::chrono::milliseconds(10)))
            << log();
    } else {
        ASSERT_TRUE(WaitUntil([&] { return TempDir::Read(pid_file).find('\n') != std::string::npos; },
                              std::chrono::seconds(20), std::chrono::milliseconds(10)))
            << log();
        child = static_cast<pid_t>(std::stol(TempDir::Read(pid_file)));
    }
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << log();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    const int exit_code = daemon.WaitForExit(std::chrono::seconds(10));
    std::cout << c.name << ": SIGTERM ended the wait and the service in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s\n";
    EXPECT_EQ(exit_code, 0) << log();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(call.get(), B_MAIL_ACCESS_ERROR);
    EXPECT_NE(log().find("check alice@" + host + ": status 0x80008004, 0 delivered, 0 bytes, "), std::string::npos)
        << log();
    EXPECT_NE(log().find(": stopped: the service was asked to stop\n"), std::string::npos) << log();
    if (child > 0) {
        EXPECT_TRUE(WaitUntil([&] { return Gone(child); }, std::chrono::seconds(5))) << "the command still runs";
        if (!Gone(child))
            kill(child, SIGKILL); // left by a failed run only
    }

    keyring.Resume();
    EXPECT_EQ(Stored(dir, host, "password"), password);
    EXPECT_EQ(Stored(dir, host, "oauth2"), refresh);
    EXPECT_EQ(log().find(password), std::string::npos);
    EXPECT_EQ(log().find(refresh), std::string::npos);
    unsetenv("VEXAMUND_MAIL_SOCKET");
}

INSTANTIATE_TEST_SUITE_P(Waits, SecretStopTest,
                         ::testing::Values(StopCase {"PasswordCommand", Waits::kPasswordCommand},
                                           StopCase {"ClientSecretCommand", Waits::kClientSecretCommand},
                                           StopCase {"KeyringLookup", Waits::kKeyring}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

} // namespace
