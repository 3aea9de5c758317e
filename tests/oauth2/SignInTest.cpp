// vexamund-account oauth NAME against the scripted authorization server,
// with a private GNOME Keyring: the device grant (the code printed, the
// polls at the server's interval, the user approving), the browser sign-in
// with PKCE and the loopback redirect (a scripted browser follows the
// provider's redirect back to the tool), each refusal with its line and
// status 1 and the keyring as it was, Ctrl-C, a device endpoint whose
// interval or code lifetime is hostile, and `check` telling how the
// refresh went without showing a token.

#include <tests/support/DovecotServer.h>
#include <tests/support/MissingTool.h>
#include <tests/support/OAuth2Server.h>
#include <tests/support/PrivateKeyring.h>
#include <tests/support/SleepingCommand.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>
#include <tests/support/WaitUntil.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kClient = "vx-test-client";
// SetUp puts this token into the keyring, so a test of a failed sign-in can tell "left alone" from
// "emptied" or "replaced" by comparing Stored() with it.
const std::string kOld = "rt-signed-in-before-4b1d";

// Write callback for libcurl, which may call it several times for one page, so it appends.
// Returning anything but size * count would make libcurl abort the transfer.
size_t Keep(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Fixture that gives each test its own directory, keyring, CA and authorization server, plus one
// account named mail. The helpers write a settings file, start the tool in the background and then
// watch two things: the tool's output file and the server's list of requests. Tests steer the
// server with Control while the tool runs.
class SignInTest : public ::testing::Test {
protected:
    // The order matters: the keyring's bus must be in the environment before a program that uses
    // it starts, and the CA must exist before the server that takes it. The ASSERTs end the setup
    // at the first step that fails.
    void SetUp() override
    {
        VX_REQUIRE_INSTALLED(PrivateKeyring::Installed(),
                             "dbus-run-session, gnome-keyring-daemon, secret-tool or gdbus");
        keyring_ = std::make_unique<PrivateKeyring>(dir_);
        ASSERT_FALSE(keyring_->Address().empty()) << TempDir::Read(dir_.File("keyring.log"));
        keyring_->Use(); // the programs started below inherit the bus
        mkdir(dir_.File("ca").c_str(), 0700);
        ca_ = std::make_unique<TestCa>(dir_.File("ca"));
        server_ = std::make_unique<OAuth2Server>(dir_.path(), *ca_, kClient, "alice", "rt-unused");
        ASSERT_TRUE(server_->ok()) << TempDir::Read(dir_.File("oauth2-server.out"));
        // The echo feeds an empty line as the password, so the account is added without one and a
        // login has to rely on OAuth2.
        ASSERT_EQ(Shell("echo | '" VX_ACCOUNT_TOOL "' --dir '" + dir_.File("Accounts") +
                        "' add mail --user alice --host " + host_ + " --password-stdin"),
                  0);
        // An earlier sign-in, which a failed one must leave alone.
        ASSERT_EQ(Shell("printf " + kOld + " | secret-tool store --label=old service vexamund user alice host " +
                        host_ + " kind oauth2"),
                  0);
    }

    // The script is passed to sh as it stands, so values joined into it must hold no characters
    // that the shell would interpret.
    int Shell(const std::string& script) const { return Subprocess::Run({"/bin/sh", "-c", script}); }

    // The settings with an oauth2 table of these lines (and the
    // [[account]] table's own lines `account`).
    std::string Config(const std::string& oauth2, const std::string& account = "") const
    {
        // The extra account lines must come before [account.oauth2], because in TOML a key belongs
        // to the table header above it. host_ and cas_ are read at the time of the call, so a test
        // that changes them must do so before it builds its settings. A second call writes the
        // same file name again.
        return dir_.Write("maild.toml", "ca_file = \"" + cas_ +
                                            "\"\nio_timeout = 10\n[[account]]\nuser = \"alice\"\n"
                                            "host = \"" +
                                            host_ + "\"\n" + account + "[account.oauth2]\n" + oauth2);
    }
    // `more` ends up in the oauth2 table and `account` in the [[account]] table. Giving device_url
    // and no auth_url is what leads the tool to the device grant.
    std::string DeviceConfig(const std::string& client = kClient, const std::string& more = "",
                             const std::string& account = "") const
    {
        return Config("client_id = \"" + client + "\"\ntoken_url = \"" + server_->TokenUrl() + "\"\ndevice_url = \"" +
                          Base() + "/device\"\nscope = \"pop\"\n" + more,
                      account);
    }
    // Has auth_url in place of device_url, which leads the tool to the browser sign-in.
    std::string BrowserConfig() const
    {
        return Config("client_id = \"" + kClient + "\"\ntoken_url = \"" + server_->TokenUrl() + "\"\nauth_url = \"" +
                      Base() + "/authorize\"\nscope = \"pop smtp\"\n");
    }
    // Cuts six characters, the length of "/token", off the token URL to get the address that the
    // other endpoints hang on. A token path of another length would need another number here.
    std::string Base() const { return server_->TokenUrl().substr(0, server_->TokenUrl().size() - 6); }

    // vexamund-account oauth mail, its output (both streams) in a file.
    // `env` (env(1) arguments) sets its environment; --no-browser unless `browser`.
    std::unique_ptr<Subprocess> StartSignIn(const std::string& config, std::vector<std::string> env = {},
                                            bool browser = false)
    {
        // Without this, Says() could match text left by an earlier run in the same test.
        unlink(Output().c_str());
        // Starting through env lets a row both set variables (NAME=value) and remove them (-u
        // NAME) for the tool alone; the test's own environment stays as it is. With no arguments
        // env simply runs the tool.
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {VX_ACCOUNT_TOOL, "--dir", dir_.File("Accounts"), "oauth", "mail", "--config", config});
        if (!browser)
            argv.push_back("--no-browser");
        // The tool is still running when this returns; the caller reads its progress through
        // Says() or Requested() and collects the exit status with Wait().
        return std::make_unique<Subprocess>(argv, Output());
    }
    // vexamund-account check mail, its output in the same file.
    std::unique_ptr<Subprocess> StartCheck(const std::string& config)
    {
        unlink(Output().c_str());
        return std::make_unique<Subprocess>(std::vector<std::string> {VX_ACCOUNT_TOOL, "--dir", dir_.File("Accounts"),
                                                                      "check", "mail", "--config", config},
                                            Output());
    }
    std::string Output() const { return dir_.File("signin.out"); }
    // Polls the output file, since the tool writes it while the test runs; false means that the
    // text did not appear within WaitUntil's time limit.
    bool Says(const std::string& text) const
    {
        return WaitUntil([&] { return TempDir::Read(Output()).find(text) != std::string::npos; });
    }
    bool Requested(const std::string& line) const
    {
        // The whole line has to match, and a line from an earlier sign-in counts as well. Tests
        // that loop over sign-ins and depend on a new request delete token.log between rows.
        return WaitUntil([&] {
            for (const std::string& request : server_->Requests())
                if (request == line)
                    return true;
            return false;
        });
    }
    std::string Stored() const
    {
        const std::string out = dir_.File("lookup.out");
        // Removed first, so that a lookup that fails cannot return the token of the lookup before
        // it.
        unlink(out.c_str());
        Subprocess::Run(
            {"/usr/bin/secret-tool", "lookup", "service", "vexamund", "user", "alice", "host", host_, "kind", "oauth2"},
            out);
        return TempDir::Read(out);
    }
    // Compares against the tokens issued up to now, so it belongs after the sign-in or refresh
    // under test; before that there would be nothing to search for.
    void ExpectNoTokenIn(const std::string& text) const
    {
        for (const std::string& token : server_->Issued())
            EXPECT_EQ(text.find(token), std::string::npos) << "a token in the output";
    }

    // The browser: opens the address (trusting the test CA) and follows the
    // provider's redirect back to the tool. The last page's text.
    std::string Browse(const std::string& url) const
    {
        std::string page;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_->ca_file().c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // Both schemes are needed: the provider's page is served with the test CA's certificate,
        // and its redirect leads to the tool's plain http address on the loopback.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // The asterisk switches proxies off for all hosts, so a proxy set in the environment
        // cannot catch the loopback requests.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
        CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        // A failed transfer becomes text as well, so the caller's search for the expected page
        // fails instead of the test crashing.
        return code == CURLE_OK ? page : "curl: " + std::string(curl_easy_strerror(code));
    }
    // The sign-in address the tool printed.
    std::string PrintedUrl() const
    {
        std::string out = TempDir::Read(Output());
        // The leading newline demands that the address starts a line. at points to that newline,
        // so the address begins at at + 1: in "x\nURL\n" at is 1 and the next newline is at 5,
        // which gives 5 - 1 - 1 = 3 characters. An empty result means that no address was printed.
        size_t at = out.find("\n" + Base() + "/authorize?");
        return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    }

    // Declared first because cas_ is built from it and because members are destroyed in reverse
    // order: the server, the CA and the keyring are gone before the directory they work in.
    TempDir dir_ {"vx-oauth2-signin-"};
    std::unique_ptr<PrivateKeyring> keyring_;
    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<OAuth2Server> server_;
    std::string host_ = "pop.vx.test";
    // Only a path at this point; the file appears once SetUp has created the CA.
    std::string cas_ = dir_.File("ca/ca.pem");
};

// The server leaves the code pending until the test approves it, so the tool has to survive at
// least one "not yet" before it gets its token.
TEST_F(SignInTest, TheDeviceGrantPollsUntilTheUserSignsIn)
{
    std::unique_ptr<Subprocess> tool = StartSignIn(DeviceConfig());
    ASSERT_TRUE(Says("Waiting for the sign-in")) << TempDir::Read(Output());
    // Approving only after this poll proves that the tool went on waiting; an earlier approval
    // could be met by the very first poll.
    ASSERT_TRUE(Requested("device authorization_pending")) << TempDir::Read(Output());
    // Nine characters is the length of a code written as four, a dash and four, such as WXYZ-1234;
    // whatever follows it in the file is left out.
    const std::string code = TempDir::Read(dir_.File("user_codes")).substr(0, 9);
    EXPECT_NE(TempDir::Read(Output()).find("To sign in alice@" + host_ + ", open " + Base() +
                                           "/activate\nand enter the code " + code + "\n"),
              std::string::npos)
        << TempDir::Read(Output());
    server_->Control(R"({"device": "approve"})");
    EXPECT_EQ(tool->Wait(), 0) << TempDir::Read(Output());
    const std::string out = TempDir::Read(Output());
    EXPECT_NE(out.find("Signed in: the refresh token for alice@" + host_ + " is in the keyring"), std::string::npos)
        << out;
    // The new token has taken the place of kOld, which was stored under the same attributes.
    EXPECT_EQ(Stored(), server_->LastRefreshToken());
    for (const std::string& request : server_->Requests())
        EXPECT_NE(request, "device too fast") << "polled sooner than the server's interval";
    ExpectNoTokenIn(out);
}

// The mode is set before the tool starts, so that its first poll is the one told to slow down.
TEST_F(SignInTest, SlowDownMakesThePollsFiveSecondsFurtherApart)
{
    server_->Control(R"({"device": "slow_down"})");
    std::unique_ptr<Subprocess> tool = StartSignIn(DeviceConfig());
    ASSERT_TRUE(Requested("device slow_down")) << TempDir::Read(Output());
    server_->Control(R"({"device": "approve"})");
    EXPECT_EQ(tool->Wait(), 0) << TempDir::Read(Output());
    // The exact list proves the spacing: a poll sent too early would add a "device too fast" line
    // between slow_down and ok.
    EXPECT_EQ(server_->Requests(),
              (std::vector<std::string> {"device authorization ok", "device slow_down", "device ok"}));
}

TEST_F(SignInTest, TheBrowserIsOpenedOnlyWithADisplayAndWithoutNoBrowser)
{
    // xdg-open, as the tool finds it on PATH: it notes what it was asked to open.
    const std::string opened = dir_.File("opened");
    // Writes one line per argument, so the comparison below also fails if the tool passes more
    // than the address. The mode makes the script executable.
    dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened + "'\n", 0700);
    // The scripted xdg-open comes before one that may be installed in the system directories.
    const std::string path = "PATH=" + dir_.File("bin") + ":/usr/bin:/bin";
    // `browser` false adds --no-browser; `opens` is whether xdg-open must have been called.
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool browser;
        bool opens;
    } cases[] = {
        {"X display", {"-u", "WAYLAND_DISPLAY", "DISPLAY=:97", path}, true, true},
        {"Wayland display", {"-u", "DISPLAY", "WAYLAND_DISPLAY=wayland-97", path}, true, true},
        {"no display", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", path}, true, false},
        {"--no-browser", {"-u", "WAYLAND_DISPLAY", "DISPLAY=:97", path}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the row before would look like a browser opened in this one.
        unlink(opened.c_str());
        std::unique_ptr<Subprocess> tool = StartSignIn(DeviceConfig(), c.env, c.browser);
        ASSERT_TRUE(Requested("device authorization_pending")) << TempDir::Read(Output());
        // xdg-open runs as a process of its own and may write its note later than the first poll,
        // so the note is awaited before the tool is interrupted.
        if (c.opens) {
            EXPECT_TRUE(WaitUntil([&] { return !TempDir::Read(opened).empty(); })) << TempDir::Read(Output());
        }
        // Nobody approves these sign-ins, so the signal is what ends them, with status 1 like
        // other unfinished sign-ins.
        ASSERT_EQ(kill(tool->pid(), SIGINT), 0);
        EXPECT_EQ(tool->Wait(), 1);
        // With the tool gone, the rows without a browser can be judged too: the file must be
        // missing or empty.
        EXPECT_EQ(TempDir::Read(opened), c.opens ? Base() + "/activate\n" : "");
        // Clears the recorded requests, or Requested() in the next row would be satisfied at once
        // by this row's poll.
        unlink((dir_.path() + "/token.log").c_str());
    }
}

// The first two rows are refused while polling and the last one because of its client_id. No
// signal is sent: the provider's answer alone must end the tool with status 1.
TEST_F(SignInTest, ARefusedOrExpiredSignInSaysSoAndLeavesTheKeyringAsItWas)
{
    struct Case {
        const char* name;
        std::string control;
        std::string client;
        std::string says;
    } cases[] = {
        {"the user refused", R"({"device": "deny"})", kClient,
         "vexamund-account: the sign-in was refused (access_denied); nothing stored\n"},
        {"the code expired", R"({"device": "expire"})", kClient,
         "vexamund-account: the code expired before the sign-in was finished (expired_token); nothing stored; run "
         "vexamund-account oauth mail again\n"},
        {"an unknown client", "{}", "someone-else",
         "vexamund-account: the provider refused the client (invalid_client: unknown client); check client_id and "
         "client_secret in the oauth2 table; nothing stored\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the tool starts, so that the answer is already in place at its first request.
        server_->Control(c.control);
        std::unique_ptr<Subprocess> tool = StartSignIn(DeviceConfig(c.client));
        EXPECT_EQ(tool->Wait(), 1);
        std::string out = TempDir::Read(Output());
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(Stored(), kOld);
    }
}

// A device authorization answer whose interval or expires_in is 0,
// negative, huge or no number, the user never signing in: each wait is
// bounded by what the code may live (refused at once when that is no
// number of seconds), and the sign-in ends with its line, status 1 and
// the keyring as it was. The 30 s limit guards the test against a hang;
// it is no measurement.
TEST_F(SignInTest, AHostileIntervalOrLifetimeEndsWithALineAndNothingStored)
{
    // Unlike the message for a provider's refusal, this one carries no (expired_token): the tool
    // itself noticed that the 3 s were over.
    const std::string expired = "vexamund-account: the code expired before the sign-in was finished; nothing stored; "
                                "run vexamund-account oauth mail again\n";
    const std::string badLifetime = "vexamund-account: the device authorization endpoint answered an expires_in that "
                                    "is no number of seconds above 0 (HTTP 200); nothing stored\n";
    // polls_at_most counts requests after the first one. For a code that lives 3 s it allows 3,
    // one a second, so polling without a pause would exceed it; 0 means that the answer must be
    // refused before a poll is made.
    struct Case {
        const char* name;
        std::string control;
        std::string says;
        size_t polls_at_most;
    } cases[] = {
        {"interval 0", R"({"device_answer": {"interval": 0, "expires_in": 3}})", expired, 3},
        {"interval negative", R"({"device_answer": {"interval": -5, "expires_in": 3}})", expired, 3},
        {"interval not a number", R"({"device_answer": {"interval": "soon", "expires_in": 3}})", expired, 3},
        {"interval huge", R"({"device_answer": {"interval": 1e12}})",
         "vexamund-account: the device authorization endpoint answered an interval longer than its code is valid "
         "(600 s) (HTTP 200); nothing stored\n",
         0},
        {"expires_in 0", R"({"device_answer": {"expires_in": 0}})", badLifetime, 0},
        {"expires_in negative", R"({"device_answer": {"expires_in": -600}})", badLifetime, 0},
        {"expires_in not a number", R"({"device_answer": {"expires_in": "soon"}})", badLifetime, 0},
        {"expires_in missing", R"({"device_answer": {"expires_in": null}})",
         "vexamund-account: the device authorization endpoint answered no expires_in (how long its code is valid) "
         "(HTTP 200); nothing stored\n",
         0},
        // Kept to 30 minutes; the provider ends this one at the first poll.
        {"expires_in huge", R"({"device": "expire", "device_answer": {"expires_in": 1e12}})",
         "(the code is valid for 1800 s; Ctrl-C ends it)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the row with an empty record, so that requests[0] below is this row's own device
        // authorization.
        unlink((dir_.path() + "/token.log").c_str());
        server_->Control(c.control);
        std::unique_ptr<Subprocess> tool = StartSignIn(DeviceConfig());
        const bool ended = WaitUntil([&] { return !tool->running(); }, std::chrono::seconds(30));
        EXPECT_TRUE(ended) << TempDir::Read(Output());
        // A tool that still runs is stopped first, and the -1 then fails the comparison with 1;
        // calling Wait() on it could block the test instead.
        EXPECT_EQ(ended ? tool->Wait() : (tool->Stop(), -1), 1);
        const std::string out = TempDir::Read(Output());
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(Stored(), kOld);
        std::vector<std::string> requests = server_->Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0], "device authorization ok");
        // The first entry is the device authorization, the rest are polls: in the row with the
        // huge lifetime two requests make 2 - 1 = 1 poll, just what is allowed.
        EXPECT_LE(requests.size() - 1, c.polls_at_most) << out;
        for (const std::string& request : requests)
            EXPECT_NE(request, "device too fast") << "polled sooner than the server's interval";
    }
}

TEST_F(SignInTest, CtrlCLeavesNothingStored)
{
    std::unique_ptr<Subprocess> tool = StartSignIn(DeviceConfig());
    // Makes sure that the signal arrives while the tool is between polls, with a code already
    // handed out.
    ASSERT_TRUE(Requested("device authorization_pending")) << TempDir::Read(Output());
    ASSERT_EQ(kill(tool->pid(), SIGINT), 0);
    EXPECT_EQ(tool->Wait(), 1);
    EXPECT_NE(TempDir::Read(Output()).find("vexamund-account: interrupted; nothing stored\n"), std::string::npos)
        << TempDir::Read(Output());
    EXPECT_EQ(Stored(), kOld);
}

// Ctrl-C (SIGINT) or SIGTERM while a client_secret_command sleeps, in a
// sign-in or in the refresh that `check` makes, or while `check` waits for
// a keyring that never answers (its daemon frozen), with password_timeout
// far off (60 s): the tool ends at once with status 1 and its line, the
// command is killed and reaped, and the keyring holds what it held. The
// 10 s limit guards the test; it is no measurement.
TEST_F(SignInTest, CtrlCOrSigtermWhileTheSecretIsFetchedEndsAtOnce)
{
    // SetUp has checked the tools for a keyring; freezing one needs dbus-monitor as well, so only
    // this test is skipped where that is missing.
    VX_REQUIRE_INSTALLED(PrivateKeyring::StallInstalled(),
                         "dbus-run-session, gnome-keyring-daemon, secret-tool, gdbus or dbus-monitor");
    enum class Tool { kOAuth, kCheck };
    // What the tool is blocked on when the signal comes; it decides both how the row is prepared
    // and how the test knows that the wait has begun.
    enum class Waits { kClientSecretCommand, kKeyring };
    struct Case {
        const char* name;
        Tool tool;
        Waits waits;
        int signal;
        std::string says;
    } cases[] = {
        {"oauth, SIGINT in client_secret_command", Tool::kOAuth, Waits::kClientSecretCommand, SIGINT,
         "vexamund-account: interrupted; nothing stored\n"},
        {"oauth, SIGTERM in client_secret_command", Tool::kOAuth, Waits::kClientSecretCommand, SIGTERM,
         "vexamund-account: interrupted; nothing stored\n"},
        {"check, SIGINT in the refresh's client_secret_command", Tool::kCheck, Waits::kClientSecretCommand, SIGINT,
         "\nresult: interrupted\n"},
        {"check, SIGINT in the keyring lookup of the refresh token", Tool::kCheck, Waits::kKeyring, SIGINT,
         "\nresult: interrupted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new command for each row, so its process cannot be confused with that of the row
        // before; it has to outlive the Reaped() check.
        SleepingCommand command(dir_);
        const std::string config =
            DeviceConfig(kClient, "client_secret_command = " + command.Toml() + "\n", "password_timeout = 60\n");
        // The keyring must be frozen before the tool starts, or the lookup could be answered
        // before the signal. Stall() returns an empty text on success, otherwise the text shows in
        // the failure.
        if (c.waits == Waits::kKeyring) {
            ASSERT_EQ(keyring_->Stall(), "");
        }
        std::unique_ptr<Subprocess> tool = c.tool == Tool::kOAuth ? StartSignIn(config) : StartCheck(config);
        // Stays -1 in the keyring row, where no command is awaited, and so skips the Reaped()
        // check.
        pid_t started = -1;
        // The signal may only go out once the tool is known to be blocked: either a call has
        // reached the frozen keyring or the command's process is running.
        if (c.waits == Waits::kKeyring) {
            ASSERT_TRUE(WaitUntil([&] { return keyring_->CallsWhileStalled() > 0; }, std::chrono::seconds(20),
                                  std::chrono::milliseconds(10)))
                << TempDir::Read(Output());
        } else {
            started = command.WaitRunning();
            ASSERT_GT(started, 0) << TempDir::Read(Output());
        }
        // If the tool had already ended by itself, its exit would say nothing about the signal.
        ASSERT_TRUE(tool->running()) << TempDir::Read(Output());
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(tool->pid(), c.signal), 0);
        const bool ended = WaitUntil([&] { return !tool->running(); }, std::chrono::seconds(10));
        std::cout << c.name << ": ended "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()
                  << " s after the signal\n";
        EXPECT_TRUE(ended) << "the tool goes on: " << TempDir::Read(Output());
        EXPECT_EQ(ended ? tool->Wait() : (tool->Stop(), -1), 1) << TempDir::Read(Output());
        EXPECT_NE(TempDir::Read(Output()).find(c.says), std::string::npos) << TempDir::Read(Output());
        if (started > 0) {
            EXPECT_TRUE(SleepingCommand::Reaped(started)) << "client_secret_command still runs (or was never reaped)";
        }
        // Has to come before Stored(), whose own lookup would otherwise wait on the frozen
        // keyring.
        keyring_->Resume();
        EXPECT_EQ(Stored(), kOld);
        // The secret and the refresh token are needed before the first request, so an interrupted
        // fetch must leave the server's record empty. That is also why this loop need not clear
        // token.log.
        EXPECT_TRUE(server_->Requests().empty()) << "the provider was asked";
    }
}

// Needs a real Dovecot because `check` at the end logs in with the access token. The test goes
// through a forged answer, the real one, the check and a refusal, in that order.
TEST_F(SignInTest, TheBrowserComesBackToTheLoopbackRedirect)
{
    DovecotServer::Options options;
    // The password is deliberately no token; the XOAUTH2 login is decided by the passdb that asks
    // the authorization server.
    options.users = {{"alice", "not-the-token"}};
    options.auth_mechanisms = "plain xoauth2";
    options.extra_config = server_->DovecotPassdb();
    DovecotServer dovecot(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    // The host is part of the keyring attributes, so from here on Stored() looks under the new
    // one. The account and the settings have to name the same host, hence the change to both
    // before BrowserConfig().
    host_ = "127.0.0.1:" + std::to_string(dovecot.pop3s_port());
    ASSERT_EQ(Shell("'" VX_ACCOUNT_TOOL "' --dir '" + dir_.File("Accounts") + "' set mail host --value " + host_), 0);
    // The tool takes a single ca_file but meets two CAs, Dovecot's and that of the token endpoint.
    cas_ = dir_.Write("cas.pem", TempDir::Read(dovecot.ca_file()) + TempDir::Read(ca_->ca_file()));
    const std::string config = BrowserConfig();

    // Started with --no-browser, so the tool prints the address and Browse() plays the browser.
    std::unique_ptr<Subprocess> tool = StartSignIn(config);
    ASSERT_TRUE(Says("Waiting for the browser to come back to http://127.0.0.1:")) << TempDir::Read(Output());
    const std::string url = PrintedUrl();
    ASSERT_FALSE(url.empty()) << TempDir::Read(Output());
    EXPECT_NE(url.find("&code_challenge_method=S256"), std::string::npos) << url;
    // A request that is not the provider's answer is turned away; the wait goes on.
    const std::string out = TempDir::Read(Output());
    // 13 is the length of "come back to ", so back is the start of the redirect address, which
    // ends at the next space.
    const size_t back = out.find("come back to ") + 13;
    const std::string redirect = out.substr(back, out.find(' ', back) - back);
    // The state does not match the one of this sign-in, so the tool must answer with a refusal
    // page and keep listening; the next line depends on that.
    EXPECT_NE(Browse(redirect + "?code=forged&state=wrong").find("not the one"), std::string::npos);
    EXPECT_NE(Browse(url).find("Signed in. You can close this window"), std::string::npos);
    EXPECT_EQ(tool->Wait(), 0) << TempDir::Read(Output());
    EXPECT_EQ(Stored(), server_->LastRefreshToken());
    EXPECT_NE(Stored(), kOld);
    // The forged code must not have been sent to the token endpoint, or a further line would stand
    // here.
    std::vector<std::string> expected = {"authorize ok", "code ok"};
    EXPECT_EQ(server_->Requests(), expected);

    // check: the token source, a refresh that worked, the lifetime; no token.
    const std::string checked = dir_.File("check.out");
    // Written to a file of its own, because the sign-in's output is searched for tokens together
    // with this report below.
    Subprocess::Run({VX_ACCOUNT_TOOL, "--dir", dir_.File("Accounts"), "check", "mail", "--config", config}, checked);
    const std::string report = TempDir::Read(checked);
    EXPECT_NE(report.find("password: ******** (OAuth2 access token, refreshed with the refresh token in the "
                          "keyring)\noauth2: the refresh worked (token endpoint " +
                          server_->TokenUrl() + "); the access token has "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("result: the login works\n"), std::string::npos) << report;
    ExpectNoTokenIn(report + TempDir::Read(Output()));

    // The user says no in the browser.
    server_->Control(R"({"authorize": "deny"})");
    // The new start deletes the old output, so PrintedUrl() finds the address of this sign-in and
    // not the finished one's.
    tool = StartSignIn(config);
    ASSERT_TRUE(Says("Waiting for the browser")) << TempDir::Read(Output());
    EXPECT_NE(Browse(PrintedUrl()).find("The sign-in was refused"), std::string::npos);
    EXPECT_EQ(tool->Wait(), 1);
    EXPECT_NE(
        TempDir::Read(Output()).find("vexamund-account: the sign-in was refused (access_denied); nothing stored\n"),
        std::string::npos)
        << TempDir::Read(Output());
}

} // namespace
