// Login mechanisms against Dovecot configured for each: SCRAM-SHA-256 and
// SCRAM-SHA-1 (a SCRAM hash in the passdb), PLAIN, USER/PASS, APOP, and
// OAUTHBEARER and XOAUTH2 through Dovecot's oauth2 passdb with a local
// token-introspection server. The mechanism used is read from Dovecot's own
// log ("method=..."); a scripted peer covers a server that skips its proof.

#include <tests/pop3/ScriptedPop3Server.h>

#include <kit/mailwire/MailDefs.h>
#include <mailservice/fetch/MailFetcher.h>
#include <mailservice/sasl/SaslClient.h>
#include <tests/support/DovecotFetchOptions.h>
#include <tests/support/DovecotServer.h>
#include <tests/support/FreePort.h>
#include <tests/support/OAuth2Introspection.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// What a command prints on its standard output (trailing newline removed).
std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A SCRAM entry for Dovecot's passdb ("{SCRAM-SHA-256}i,salt,StoredKey,
// ServerKey", RFC 5802 3) with any iteration count, made with OpenSSL's
// own PBKDF2 (doveadm always uses 4096).
std::string ScramEntry(const char* mechanism, const std::string& password, const std::string& salt, int iterations)
{
    const EVP_MD* md = std::string(mechanism) == "SCRAM-SHA-1" ? EVP_sha1() : EVP_sha256();
    const int size = EVP_MD_get_size(md);
    unsigned char salted[EVP_MAX_MD_SIZE], client_key[EVP_MAX_MD_SIZE], stored_key[EVP_MAX_MD_SIZE],
        server_key[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, md, size, salted) != 1 ||
        HMAC(md, salted, size, reinterpret_cast<const unsigned char*>("Client Key"), 10, client_key, &n) == nullptr ||
        EVP_Digest(client_key, static_cast<size_t>(size), stored_key, &n, md, nullptr) != 1 ||
        HMAC(md, salted, size, reinterpret_cast<const unsigned char*>("Server Key"), 10, server_key, &n) == nullptr)
        return std::string();
    auto b64 = [size](const unsigned char* data) {
        return SaslClient::Base64(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(size)));
    };
    return "{" + std::string(mechanism) + "}" + std::to_string(iterations) + "," + SaslClient::Base64(salt) + "," +
           b64(stored_key) + "," + b64(server_key);
}

class LoginMechanismTest : public ::testing::Test {
protected:
    FetchOptions Options(const DovecotServer& server, const std::string& auth) const
    {
        FetchOptions o = DovecotFetchOptions(server, local_);
        o.auth = auth;
        return o;
    }

    struct Case {
        const char* name;
        std::string user, secret, auth;
        int32_t status;
        std::string method; // what Dovecot logs for a login that worked
        std::string detail; // part of the report's detail, when it failed
    };

    // Runs each case and checks the status, and Dovecot's log for the method.
    void Run(DovecotServer& server, const std::vector<Case>& cases)
    {
        const std::string host = "localhost:" + std::to_string(server.pop3s_port());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            size_t before = server.Log().size();
            FetchReport report = MailFetcher(Options(server, c.auth)).Fetch({c.user, SecretString(c.secret), host});
            EXPECT_EQ(report.status, c.status) << report.detail;
            EXPECT_EQ(report.detail.find(c.secret), std::string::npos) << report.detail;
            if (!c.detail.empty()) {
                EXPECT_NE(report.detail.find(c.detail), std::string::npos) << report.detail;
            }
            std::string log;
            // Dovecot writes its login line as the session starts.
            WaitUntil([&] {
                log = server.Log().substr(before);
                return c.method.empty() || log.find("Login: user=<") != std::string::npos;
            });
            if (!c.method.empty()) {
                EXPECT_NE(log.find("Login: user=<" + c.user + ">, method=" + c.method + ","), std::string::npos) << log;
            } else {
                EXPECT_EQ(log.find("Login: user=<"), std::string::npos) << log;
            }
        }
    }

    TempDir local_ {"vx-mechanism-"};
};

TEST_F(LoginMechanismTest, ScramIsPreferredAndEachMechanismCanBeNamed)
{
    std::string scram = Output("doveadm pw -s SCRAM-SHA-256 -p alice-scram-secret");
    ASSERT_EQ(scram.rfind("{SCRAM-SHA-256}", 0), 0u) << scram;
    DovecotServer::Options options;
    options.users = {{"alice", scram}, {"bob", "bob-secret"}};
    options.auth_mechanisms = "plain scram-sha-1 scram-sha-256";
    DovecotServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();

    Run(server, {
                    {"strongest offered", "alice", "alice-scram-secret", "", 0, "SCRAM-SHA-256", ""},
                    {"SCRAM refused", "alice", "not-the-secret", "", B_MAIL_WRONG_PASSWORD, "",
                     "login refused: server said: -ERR [AUTH] "},
                    {"SCRAM-SHA-1 named", "bob", "bob-secret", "scram-sha-1", 0, "SCRAM-SHA-1", ""},
                    {"PLAIN named", "bob", "bob-secret", "plain", 0, "PLAIN", ""},
                    {"PLAIN refused", "bob", "not-bobs", "plain", B_MAIL_WRONG_PASSWORD, "", ""},
                    {"USER and PASS named", "bob", "bob-secret", "user", 0, "PLAIN", ""},
                    {"token mechanism not offered", "bob", "bob-secret", "oauthbearer", B_MAIL_ACCESS_ERROR, "",
                     "the server does not offer AUTH OAUTHBEARER (auth = \"oauthbearer\")"},
                    {"APOP not offered", "bob", "bob-secret", "apop", B_MAIL_ACCESS_ERROR, "",
                     "the server does not offer APOP"},
                });
}

// The client derives its key itself, for any count up to the bound and any
// salt; a real server whose users' entries ask for more is refused before
// the work, and nobody is logged in.
TEST_F(LoginMechanismTest, ScramUpToTheIterationBoundWithADerivationOfOurOwn)
{
    const std::string long_salt(64, '\x9c');
    DovecotServer::Options options;
    options.users = {{"alice", ScramEntry("SCRAM-SHA-256", "alice-secret", long_salt, 1000000)},
                     {"bob", ScramEntry("SCRAM-SHA-1",
                                        "b\xc3\xb6"
                                        "b-secret",
                                        "bob-salt", 1000000)},
                     {"carol", ScramEntry("SCRAM-SHA-256", "carol-secret", "carol-salt", 5000)},
                     {"dave", ScramEntry("SCRAM-SHA-256", "dave-secret", "dave-salt", 1000001)}};
    for (const auto& user : options.users)
        ASSERT_FALSE(user.password.empty()) << user.name;
    options.auth_mechanisms = "scram-sha-1 scram-sha-256";
    DovecotServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();

    Run(server, {
                    {"SCRAM-SHA-256 at the bound, a long salt", "alice", "alice-secret", "", 0, "SCRAM-SHA-256", ""},
                    {"SCRAM-SHA-1 at the bound", "bob",
                     "b\xc3\xb6"
                     "b-secret",
                     "scram-sha-1", 0, "SCRAM-SHA-1", ""},
                    {"an unusual count", "carol", "carol-secret", "", 0, "SCRAM-SHA-256", ""},
                    {"wrong secret", "carol", "not-carols", "", B_MAIL_WRONG_PASSWORD, "", "login refused"},
                    {"above the bound", "dave", "dave-secret", "", B_MAIL_ACCESS_ERROR, "",
                     "AUTH SCRAM-SHA-256: the server's iteration count 1000001 is above the limit of 1000000"},
                });
}

// APOP only when the account's entry names it: a time stamp in the
// greeting is not enough.
TEST_F(LoginMechanismTest, ApopOnlyWhenNamed)
{
    DovecotServer::Options options;
    options.users = {{"alice", "alice-secret"}};
    options.auth_mechanisms = "plain apop";
    DovecotServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_FALSE(server.AddMessage("alice", "Subject: a\r\n\r\napop\r\n").empty());

    Run(server, {
                    {"not chosen unasked", "alice", "alice-secret", "", 0, "PLAIN", ""},
                    {"named", "alice", "alice-secret", "apop", 0, "APOP", ""},
                    {"refused", "alice", "wrong-secret", "apop", B_MAIL_WRONG_PASSWORD, "", "login refused"},
                });
    EXPECT_EQ(server.CountMessages("alice"), 0u);
}

// Many servers show a time stamp but keep no secret for APOP: they refuse
// it for a good password. Without auth = "apop", such a server gets
// USER/PASS, and the login works.
TEST_F(LoginMechanismTest, TimeStampWithoutApopSecretGetsUserPass)
{
    ScriptedPop3Server peer("+OK ready <4711.1@vx.test>\r\n", {{"CAPA", "+OK\r\nUSER\r\nUIDL\r\n.\r\n"},
                                                               {"APOP", "-ERR [AUTH] authentication failed\r\n"},
                                                               {"USER", "+OK\r\n"},
                                                               {"PASS", "+OK in\r\n"},
                                                               {"LIST", "+OK\r\n.\r\n"},
                                                               {"UIDL", "+OK\r\n.\r\n"},
                                                               {"QUIT", "+OK bye\r\n"}});
    ASSERT_NE(peer.port(), 0);
    FetchOptions options;
    options.maildir = local_.File("Maildir");
    options.state_dir = local_.File("state");
    options.allow_plaintext = true;
    options.io_timeout_s = 10;
    FetchReport report = MailFetcher(options).Fetch(
        {"alice", SecretString("alice-secret"), "pop3://127.0.0.1:" + std::to_string(peer.port())});
    EXPECT_EQ(report.status, 0) << report.detail;
    const std::vector<std::string> reads = peer.reads();
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[1], "USER alice\r\n");
    EXPECT_EQ(reads[2], "PASS alice-secret\r\n");
}

TEST_F(LoginMechanismTest, OAuth2TokensThroughDovecotsOAuth2Passdb)
{
    std::string token; // access tokens run to a kilobyte and more
    for (int i = 0; token.size() < 1200; i++)
        token += "ya29." + std::to_string(i * 7919) + "-";
    OAuth2Introspection introspection(local_.path(), token, "alice");
    ASSERT_TRUE(introspection.ok()) << TempDir::Read(local_.File("introspection.out"));
    DovecotServer::Options options;
    options.users = {{"alice", "alice-password"}};
    options.auth_mechanisms = "plain oauthbearer xoauth2";
    options.extra_config = introspection.DovecotPassdb();
    DovecotServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();

    Run(server, {
                    {"OAUTHBEARER", "alice", token, "oauthbearer", 0, "OAUTHBEARER", ""},
                    {"XOAUTH2", "alice", token, "xoauth2", 0, "XOAUTH2", ""},
                    {"OAUTHBEARER with a bad token", "alice", token + "x", "oauthbearer", B_MAIL_WRONG_PASSWORD, "",
                     "login refused"},
                    {"XOAUTH2 with a bad token", "alice", "bad-" + token, "xoauth2", B_MAIL_WRONG_PASSWORD, "",
                     "login refused"},
                    // Never sent unasked: the strongest password mechanism is used.
                    {"a password account", "alice", "alice-password", "", 0, "PLAIN", ""},
                });
    std::string asked = introspection.Verdicts();
    EXPECT_NE(asked.find("good\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("bad\n"), std::string::npos) << asked;
}

// A server must prove that it knows the password before SCRAM trusts it;
// one that lets anyone in, or sends a damaged challenge, ends the login.
TEST_F(LoginMechanismTest, ScramServerThatDoesNotProveItselfIsRefused)
{
    const std::string capa = "+OK\r\nUSER\r\nUIDL\r\nSASL SCRAM-SHA-256 PLAIN\r\n.\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::string detail;
    } cases[] = {
        {"lets anyone in", "+OK welcome\r\n",
         "AUTH SCRAM-SHA-256: the server let us in without proving that it knows the password"},
        {"damaged challenge", "+ bm90IHNjcmFt\r\n", "AUTH SCRAM-SHA-256: the server's answer does not check out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPop3Server peer("+OK hi\r\n", {{"CAPA", capa}, {"AUTH", c.answer}, {"LIST", "+OK\r\n.\r\n"}});
        FetchOptions o;
        o.maildir = local_.File("Maildir");
        o.state_dir = local_.File("state");
        o.allow_plaintext = true;
        o.io_timeout_s = 5;
        FetchReport report = MailFetcher(o).Fetch(
            {"alice", SecretString("alice-secret"), "pop3://127.0.0.1:" + std::to_string(peer.port())});
        EXPECT_EQ(report.status, B_MAIL_ACCESS_ERROR) << report.detail;
        EXPECT_NE(report.detail.find(c.detail), std::string::npos) << report.detail;
    }
}

} // namespace
