// What a token endpoint answers, read from untrusted JSON: tokens, lifetime
// in both forms providers send, errors, wrong types, no JSON at all, and a
// server that echoes the secrets it was sent.

#include <mailservice/oauth2/TokenReply.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds token endpoint bodies to TokenReply::Parse and checks the reply it hands back. The first
// test runs a table of bodies with no secrets to hide, comparing the JSON flag, both tokens, the
// error and the lifetime. The second passes the secrets of the request along with a body that
// repeats them, and checks the texts that come out. A field of the wrong type reads as if absent
// and leaves the other fields usable.
TEST(TokenReplyTest, FieldsAreReadAndWrongTypesCountAsMissing)
{
    struct Case {
        const char* name;
        // A std::string, not a C string, because one body carries a NUL byte that would end a C
        // string early.
        std::string body;
        // True only when the body parses to a JSON object, so the array row expects false although
        // it is valid JSON.
        bool json;
        std::string access, refresh, error;
        // In seconds, with -1 for no usable lifetime. Fractions are cut (59.9 gives 59) and huge
        // values stop at 366 days, so 1e300 gives 31622400.
        long expires_in;
    };
    const Case cases[] = {
        {"a whole answer",
         R"({"access_token":"at-1","token_type":"Bearer","expires_in":3599,"refresh_token":"rt-2","scope":"x"})", true,
         "at-1", "rt-2", "", 3599},
        {"lifetime as a text", R"({"access_token":"at","expires_in":"3600"})", true, "at", "", "", 3600},
        {"lifetime as a fraction", R"({"access_token":"at","expires_in":59.9})", true, "at", "", "", 59},
        {"lifetime too long", R"({"access_token":"at","expires_in":1e300})", true, "at", "", "", 366L * 24 * 3600},
        {"negative lifetime", R"({"access_token":"at","expires_in":-5})", true, "at", "", "", -1},
        {"lifetime not digits", R"({"access_token":"at","expires_in":"1h"})", true, "at", "", "", -1},
        {"lifetime an object", R"({"access_token":"at","expires_in":{}})", true, "at", "", "", -1},
        {"token a number", R"({"access_token":42,"refresh_token":["r"]})", true, "", "", "", -1},
        {"an error", R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", true, "",
         "", "invalid_grant", -1},
        {"error a number", R"({"error":400})", true, "", "", "", -1},
        {"an array", R"([{"access_token":"at"}])", false, "", "", "", -1},
        {"html", "<html>surprise</html>", false, "", "", "", -1},
        {"cut short", R"({"access_token":"at)", false, "", "", "", -1},
        {"empty", "", false, "", "", "", -1},
        {"deep nesting", std::string(20000, '[') + std::string(20000, ']'), false, "", "", "", -1},
        {"a NUL inside", std::string("{\"access_token\":\"a\0b\"}", 23), false, "", "", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenReply reply = TokenReply::Parse(c.body, {});
        EXPECT_EQ(reply.json, c.json);
        EXPECT_EQ(reply.access_token.View(), c.access);
        EXPECT_EQ(reply.refresh_token.View(), c.refresh);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(reply.expires_in, c.expires_in);
    }
}

TEST(TokenReplyTest, EchoedSecretsAreScrubbedAndTextsBounded)
{
    const std::string refresh = "rt-0123456789", secret = "client-secret-xyz";
    // The \n stands in a raw string, so it reaches the parser as a JSON escape and becomes a real
    // line end only once decoded. The empty entry among the secrets must match nothing, since an
    // empty text is found at every position.
    TokenReply reply = TokenReply::Parse(R"({"error":"invalid_request rt-0123456789",)"
                                         R"("error_description":"got rt-0123456789 and client-secret-xyz\n)" +
                                             std::string(500, 'x') + R"("})",
                                         {refresh, secret, ""});
    EXPECT_EQ(reply.error, "invalid_request [secret]");
    EXPECT_EQ(reply.error_description.find(refresh), std::string::npos);
    EXPECT_EQ(reply.error_description.find(secret), std::string::npos);
    // 34 characters: 25 up to the second [secret], 4 for the escaped line end and 5 of the x's.
    EXPECT_EQ(reply.error_description.substr(0, 34), "got [secret] and [secret]\\x0a" + std::string(5, 'x'));
    EXPECT_LE(reply.error_description.size(), TokenReply::kMaxText + 3); // the line end shown as "\x0a"
}

} // namespace
