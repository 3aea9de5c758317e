// AccessTokens against the scripted authorization server (oauth2_server.py,
// HTTPS with the test CA) and a private GNOME Keyring: the cache and its
// minute, rotation stored back before use, a revoked refresh token that is
// not sent again, every way a token endpoint can fail, each a clear text
// without a secret in it, one that stalls (silent or trickling) bounded by
// the time limits, and a stop request ending a refresh in flight.

#include <kit/mailwire/MailDefs.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/oauth2/AccessTokens.h>
#include <mailservice/secrets/Keyring.h>
#include <tests/support/FreePort.h>
#include <tests/support/MissingTool.h>
#include <tests/support/OAuth2Server.h>
#include <tests/support/PrivateKeyring.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <memory>
#include <sys/stat.h>

namespace {

const std::string kUser = "alice";
const std::string kHost = "pop.vx.test";
const std::string kClient = "vx-test-client";
const std::string kRefresh = "rt-first-0c7f2a9b1e";

class AccessTokensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VX_REQUIRE_INSTALLED(PrivateKeyring::Installed(),
                             "dbus-run-session, gnome-keyring-daemon, secret-tool or gdbus");
        // libsecret keeps its first connection for the process: one bus for all.
        if (!keyring_) {
            keyringDir_ = new TempDir("vx-oauth2-keyring-");
            keyring_ = new PrivateKeyring(*keyringDir_);
            keyring_->Use();
        }
        ASSERT_FALSE(keyring_->Address().empty()) << TempDir::Read(keyringDir_->File("keyring.log"));
        mkdir(dir_.File("ca").c_str(), 0700);
        ca_ = std::make_unique<TestCa>(dir_.File("ca"));
        server_ = std::make_unique<OAuth2Server>(dir_.path(), *ca_, kClient, kUser, kRefresh);
        ASSERT_TRUE(server_->ok()) << TempDir::Read(dir_.File("oauth2-server.out"));
        ASSERT_TRUE(Keyring::Store(kUser, kHost, kRefresh, 20, "oauth2").ok());
        entry_ = Entry(server_->TokenUrl());
        options_.ca_file = ca_->ca_file();
        options_.connect_timeout_s = 5;
        options_.io_timeout_s = 5;
    }

    static AccountSettings Entry(const std::string& token_url)
    {
        AccountSettings entry;
        entry.user = kUser;
        entry.host = kHost;
        entry.auth = "xoauth2";
        entry.password_timeout_s = 20;
        OAuth2Settings oauth2;
        oauth2.client_id = kClient;
        oauth2.token_url = token_url;
        oauth2.scope = "pop smtp";
        entry.oauth2 = std::move(oauth2);
        return entry;
    }

    bool Requested(const std::string& line) const
    {
        return WaitUntil([&] {
            const std::vector<std::string> requests = server_->Requests();
            return std::find(requests.begin(), requests.end(), line) != requests.end();
        });
    }

    // The refresh token the keyring holds for the account, as secret-tool sees it.
    std::string StoredRefreshToken() const
    {
        const std::string out = dir_.File("lookup.out");
        unlink(out.c_str());
        Subprocess::Run(
            {"/usr/bin/secret-tool", "lookup", "service", "vexamund", "user", kUser, "host", kHost, "kind", "oauth2"},
            out);
        return TempDir::Read(out);
    }

    static void TearDownTestSuite()
    {
        delete keyring_;
        delete keyringDir_;
        keyring_ = nullptr;
        keyringDir_ = nullptr;
    }

    static TempDir* keyringDir_;
    static PrivateKeyring* keyring_;
    TempDir dir_ {"vx-oauth2-tokens-"};
    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<OAuth2Server> server_;
    AccountSettings entry_;
    TokenEndpoint::Options options_;
    AccessTokens tokens_;
};

TempDir* AccessTokensTest::keyringDir_ = nullptr;
PrivateKeyring* AccessTokensTest::keyring_ = nullptr;

TEST_F(AccessTokensTest, ATokenServesUntilAMinuteIsLeft)
{
    bool refreshed = false;
    Result<SecretString> first = tokens_.Get(entry_, kUser, kHost, options_, &refreshed);
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_TRUE(refreshed);
    ASSERT_EQ(server_->Issued().size(), 1u);
    EXPECT_EQ(first.value().View(), server_->Issued()[0]);
    AccessTokens::Status status = tokens_.StatusOf(kUser, "POP.vx.test");
    EXPECT_TRUE(status.refreshed);
    EXPECT_GT(status.seconds_left, 3000);
    EXPECT_LE(status.seconds_left, 3600);

    Result<SecretString> cached = tokens_.Get(entry_, kUser, kHost, options_, &refreshed);
    ASSERT_TRUE(cached.ok()) << cached.message();
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(cached.value().View(), first.value().View());
    EXPECT_EQ(server_->Requests(), (std::vector<std::string> {"refresh ok"}));

    // A token that lives 60 s or less is used once, not kept.
    tokens_.Forget(kUser, kHost);
    server_->Control(R"({"expires_in": 60})");
    for (int i = 0; i < 2; i++) {
        Result<SecretString> shortLived = tokens_.Get(entry_, kUser, kHost, options_, &refreshed);
        ASSERT_TRUE(shortLived.ok()) << shortLived.message();
        EXPECT_TRUE(refreshed);
        EXPECT_EQ(shortLived.value().View(), server_->Issued().back());
    }
    EXPECT_EQ(server_->Requests().size(), 3u);
    // Another account has a token of its own.
    EXPECT_EQ(tokens_.StatusOf("bob", kHost).seconds_left, -1);
}

TEST_F(AccessTokensTest, ARotatedRefreshTokenIsStoredBeforeTheNewAccessTokenServes)
{
    server_->Control(R"({"expires_in": 30, "rotate": true})");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        Result<SecretString> token = tokens_.Get(entry_, kUser, kHost, options_);
        ASSERT_TRUE(token.ok()) << token.message();
        // The server forgot the refresh token it was given: the next refresh
        // works only with the one stored now.
        ASSERT_FALSE(server_->LastRefreshToken().empty());
        EXPECT_EQ(StoredRefreshToken(), server_->LastRefreshToken());
    }
    EXPECT_EQ(server_->Requests(), (std::vector<std::string> {"refresh ok", "refresh ok", "refresh ok"}));
    // The password item of the same account is another item: neither
    // replaces nor stands in for the other.
    EXPECT_EQ(Keyring::Lookup(kUser, kHost, 20).status(), B_MAIL_ACCESS_ERROR);
    EXPECT_TRUE(Keyring::Store(kUser, kHost, "the-password", 20).ok());
    EXPECT_EQ(StoredRefreshToken(), server_->LastRefreshToken());
    Result<SecretString> password = Keyring::Lookup(kUser, kHost, 20);
    ASSERT_TRUE(password.ok()) << password.message();
    EXPECT_EQ(password.value().View(), "the-password");
    // One stored by hand without a kind is a password too.
    ASSERT_EQ(Subprocess::Run({"/bin/sh", "-c",
                               "printf by-hand | secret-tool store --label=x service vexamund user alice host other"}),
              0);
    Result<SecretString> byHand = Keyring::Lookup(kUser, "other", 20);
    ASSERT_TRUE(byHand.ok()) << byHand.message();
    EXPECT_EQ(byHand.value().View(), "by-hand");
    EXPECT_EQ(Keyring::Lookup(kUser, "other", 20, "oauth2").status(), B_MAIL_ACCESS_ERROR);
}

TEST_F(AccessTokensTest, ARevokedRefreshTokenIsAWrongPasswordAndNotSentAgain)
{
    server_->Control(R"({"revoke_refresh": true})");
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Result<SecretString> token = tokens_.Get(entry_, kUser, kHost, options_);
        ASSERT_FALSE(token.ok());
        EXPECT_EQ(token.status(), B_MAIL_WRONG_PASSWORD);
        EXPECT_NE(token.message().find("sign in again with: vexamund-account oauth NAME"), std::string::npos)
            << token.message();
        EXPECT_EQ(token.message().find(kRefresh), std::string::npos);
    }
    EXPECT_EQ(server_->Requests(), (std::vector<std::string> {"refresh invalid_grant"}));
    // A new sign-in puts another refresh token in the keyring: that one is tried.
    ASSERT_TRUE(Keyring::Store(kUser, kHost, "rt-another-one", 20, "oauth2").ok());
    Result<SecretString> again = tokens_.Get(entry_, kUser, kHost, options_);
    EXPECT_EQ(again.status(), B_MAIL_WRONG_PASSWORD);
    EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(AccessTokensTest, AFailingEndpointIsAGeneralErrorThatSaysWhatAndNoSecret)
{
    const std::string secret = "client-secret-71e3";
    struct Case {
        const char* name;
        std::string control;
        std::string says;
        std::string url = "";    // "" = the server's token endpoint
        bool trusted = true;     // ca_file given
        std::string client = ""; // "" = the registered client
    };
    const std::string nobody = "https://127.0.0.1:" + std::to_string(FreePort::Get()) + "/token";
    const Case cases[] = {
        {"nobody listening", "{}", "token endpoint 127.0.0.1:", nobody},
        {"slow", R"({"mode": "slow"})", ": no progress for 1 s (io_timeout)"},
        {"not JSON", R"({"mode": "garbage"})", " answered no JSON object (HTTP 200)"},
        {"10 MB", R"({"mode": "huge"})", ": its answer is larger than 64 KiB"},
        {"closed without a word", R"({"mode": "drop"})", "token endpoint 127.0.0.1:"},
        {"no access token", R"({"mode": "no_token"})", " answered without an access token (HTTP 200)"},
        {"echoes the secrets", R"({"mode": "echo"})",
         " refused the refresh (HTTP 400, invalid_request: bad request: refresh_token=[secret] "
         "client_secret=[secret])"},
        {"unknown client", "{}",
         " refused the refresh (HTTP 401, invalid_client: unknown client); check client_id and client_secret", "", true,
         "someone-else"},
        {"untrusted certificate", "{}", ": certificate not trusted (", "", false},
        {"plain http to the TLS port", "{}", "token endpoint 127.0.0.1:", "http" + server_->TokenUrl().substr(5)},
        {"plain http off this machine", "{}",
         "token endpoint http://pop.vx.test/token: must start with https:// (http:// only to a loopback address",
         "http://pop.vx.test/token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->Control(c.control);
        AccountSettings entry = Entry(c.url.empty() ? server_->TokenUrl() : c.url);
        entry.oauth2->client_secret.CopyFrom(secret);
        if (!c.client.empty())
            entry.oauth2->client_id = c.client;
        TokenEndpoint::Options options = options_;
        options.io_timeout_s = 1;
        if (!c.trusted)
            options.ca_file.clear();
        AccessTokens tokens;
        Result<SecretString> token = tokens.Get(entry, kUser, kHost, options);
        ASSERT_FALSE(token.ok());
        EXPECT_EQ(token.status(), B_MAIL_ACCESS_ERROR);
        EXPECT_NE(token.message().find(c.says), std::string::npos) << token.message();
        EXPECT_EQ(token.message().find(kRefresh), std::string::npos) << token.message();
        EXPECT_EQ(token.message().find(secret), std::string::npos) << token.message();
        EXPECT_EQ(tokens.StatusOf(kUser, kHost).seconds_left, -1);
    }
}

TEST_F(AccessTokensTest, WhatTheRefreshNeedsComesFromTheKeyringAndTheSecretCommand)
{
    server_->Control(R"({"client_secret": "from-the-command"})");
    AccountSettings entry = Entry(server_->TokenUrl());
    entry.oauth2->client_secret_command = {"/bin/echo", "from-the-command"};
    Result<SecretString> token = tokens_.Get(entry, kUser, kHost, options_);
    EXPECT_TRUE(token.ok()) << token.message();

    entry.oauth2->client_secret_command = {"/bin/sh", "-c", "echo 'vault sealed' >&2; exit 4"};
    tokens_.Forget(kUser, kHost);
    token = tokens_.Get(entry, kUser, kHost, options_);
    EXPECT_EQ(token.status(), B_MAIL_ACCESS_ERROR);
    EXPECT_EQ(token.message(), "client_secret_command: password_command '/bin/sh': exited with status 4: vault sealed");

    entry.user = "bob";
    token = tokens_.Get(entry, "bob", kHost, options_);
    EXPECT_EQ(token.status(), B_MAIL_ACCESS_ERROR);
    EXPECT_EQ(token.message(), "no OAuth2 refresh token: keyring item (oauth2) for bob@" + kHost +
                                   ": there is none, or the keyring is locked and was not unlocked (sign in with: "
                                   "vexamund-account oauth NAME)");
    EXPECT_EQ(server_->Requests(), (std::vector<std::string> {"refresh ok"}));
}

// A token endpoint that never answers, or sends its answer a byte a second
// and never finishes: io_timeout without progress ends the silent one and
// the one trickling its header (not one line of it comes); one that
// trickles its body makes progress every second, and the limit of the
// whole exchange (connect_timeout + io_timeout) ends it. Each a General
// Error that says which.
// The 40 s below guard the test against a hang (the stop request then ends
// the refresh); they are no measurement.
TEST_F(AccessTokensTest, AStallingEndpointIsBoundedByTheTimeLimits)
{
    const struct {
        const char* mode;
        const char* says;
    } cases[] = {
        {"stall", ": no progress for 2 s (io_timeout)"},
        {"trickle", ": no progress for 2 s (io_timeout)"},
        {"trickle_body", ": no whole answer in time (connect_timeout 2 s + io_timeout 2 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        server_->Control(std::string(R"({"rotate": true, "mode": ")") + c.mode + "\"}");
        TokenEndpoint::Options options = options_;
        options.connect_timeout_s = 2;
        options.io_timeout_s = 2;
        StopSignal stop;
        options.stop = &stop;
        AccessTokens tokens;
        const auto asked = std::chrono::steady_clock::now();
        auto refresh = std::async(std::launch::async, [&] { return tokens.Get(entry_, kUser, kHost, options); });
        const bool ended = refresh.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
        if (!ended)
            stop.Raise();
        ASSERT_TRUE(ended) << "no end in 40 s with connect_timeout 2 s and io_timeout 2 s";
        std::cout << c.mode << ": ended after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s\n";
        Result<SecretString> token = refresh.get();
        EXPECT_EQ(token.status(), B_MAIL_ACCESS_ERROR);
        EXPECT_NE(token.message().find(c.says), std::string::npos) << token.message();
        EXPECT_TRUE(Requested(c.mode));
        EXPECT_EQ(StoredRefreshToken(), kRefresh);
        EXPECT_EQ(tokens.StatusOf(kUser, kHost).seconds_left, -1);
    }
}

// A stop request (the service's StopSignal, as FetchOptions carries it)
// while the refresh waits on a token endpoint that stalls, with time limits
// the test does not wait for: the refresh ends with what happened, nothing is
// stored or cached, the keyring keeps the refresh token it had. Raised
// before a refresh, it sends nothing at all.
TEST_F(AccessTokensTest, AStopRequestEndsARefreshInFlight)
{
    server_->Control(R"({"rotate": true, "mode": "stall"})");
    options_.connect_timeout_s = 60; // far beyond the 20 s the test waits
    options_.io_timeout_s = 60;
    StopSignal stop;
    options_.stop = &stop;
    auto refresh = std::async(std::launch::async, [&] { return tokens_.Get(entry_, kUser, kHost, options_); });
    ASSERT_TRUE(Requested("stall"));
    const auto asked = std::chrono::steady_clock::now();
    stop.Raise();
    ASSERT_EQ(refresh.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::cout << "the stop ended the refresh in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s\n";
    Result<SecretString> token = refresh.get();
    EXPECT_EQ(token.status(), B_MAIL_ACCESS_ERROR);
    EXPECT_NE(token.message().find(": stopped before it answered"), std::string::npos) << token.message();
    EXPECT_EQ(StoredRefreshToken(), kRefresh);
    EXPECT_EQ(tokens_.StatusOf(kUser, kHost).seconds_left, -1);

    server_->Control(R"({"rotate": true})");
    token = tokens_.Get(entry_, kUser, kHost, options_);
    EXPECT_EQ(token.status(), B_MAIL_ACCESS_ERROR);
    EXPECT_NE(token.message().find("stopped"), std::string::npos) << token.message();
    EXPECT_EQ(server_->Requests(), (std::vector<std::string> {"stall"}));
    EXPECT_EQ(StoredRefreshToken(), kRefresh);
}

} // namespace
