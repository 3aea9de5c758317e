// The device authorization endpoint's answer, read from untrusted JSON:
// the polling interval and the code's lifetime, as a provider might get
// them wrong or a hostile one might send them (0, negative, huge, not a
// number), each either kept within bounds or refused with what was wrong.

#include <mailservice/oauth2/DeviceAuthorization.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A whole answer but for these fields ("" leaves a field out).
std::string Answer(const std::string& interval, const std::string& expires_in)
{
    // The object stays open here so that fields can be appended, and the return adds the closing
    // brace. Both arguments are pasted in as raw JSON: 7 arrives as a number, while "7" with its
    // own quotes arrives as a string.
    std::string body = R"({"device_code":"dc-1","user_code":"WXYZ-1234","verification_uri":"https://vx.test/device")";
    if (!interval.empty())
        body += R"(,"interval":)" + interval;
    if (!expires_in.empty())
        body += R"(,"expires_in":)" + expires_in;
    return body + "}";
}

// One table covers both outcomes, since an unusable interval falls back to 5 s while an unusable
// lifetime refuses the whole answer. An interval that reaches the lifetime is refused too: 900
// against 900 already fails, not only 1e12.
TEST(DeviceAuthorizationTest, TheIntervalAndTheLifetimeAreBoundedOrRefused)
{
    // A row that expects a refusal passes 0, 0 merely to reach why; the numbers are compared only
    // when ok is true.
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        long interval = 0, expires_in = 0; // when ok
        std::string why = "";              // when not
    };
    const std::string noLifetime = "no expires_in (how long its code is valid)";
    const std::string badLifetime = "an expires_in that is no number of seconds above 0";
    // A lifetime of 1e12 is still a number and is cut to kMaxWait, whereas 1e400 costs the whole
    // answer: the expected reason is the one for a missing user code, not badLifetime.
    const Case cases[] = {
        {"as a provider sends it", Answer("5", "900"), true, 5, 900},
        {"no interval: the default 5 s", Answer("", "900"), true, 5, 900},
        {"interval as a text", Answer(R"("7")", "900"), true, 7, 900},
        {"interval 0", Answer("0", "900"), true, 5, 900},
        {"interval negative", Answer("-3", "900"), true, 5, 900},
        {"interval a fraction of a second", Answer("0.5", "900"), true, 5, 900},
        {"interval not a number", Answer(R"("fast")", "900"), true, 5, 900},
        {"interval an object", Answer("{}", "900"), true, 5, 900},
        {"interval huge", Answer("1e12", "900"), false, 0, 0, "an interval longer than its code is valid (900 s)"},
        {"interval as long as the code", Answer("900", "900"), false, 0, 0,
         "an interval longer than its code is valid (900 s)"},
        {"lifetime as a text", Answer("5", R"("900")"), true, 5, 900},
        {"lifetime huge: 30 minutes at most", Answer("5", "1e12"), true, 5, DeviceAuthorization::kMaxWait},
        {"lifetime missing", Answer("5", ""), false, 0, 0, noLifetime},
        {"lifetime 0", Answer("5", "0"), false, 0, 0, badLifetime},
        {"lifetime negative", Answer("5", "-60"), false, 0, 0, badLifetime},
        {"lifetime a fraction of a second", Answer("5", "0.9"), false, 0, 0, badLifetime},
        {"lifetime not a number", Answer("5", R"("soon")"), false, 0, 0, badLifetime},
        {"lifetime digits too many", Answer("5", R"("99999999999999999999")"), false, 0, 0, badLifetime},
        {"lifetime true", Answer("5", "true"), false, 0, 0, badLifetime},
        {"lifetime beyond a double", Answer("5", "1e400"), false, 0, 0, "no code to enter"},
        {"no user code", R"({"device_code":"d","verification_uri":"https://vx.test/d","expires_in":900})", false, 0, 0,
         "no code to enter"},
        {"a plain http address",
         R"({"device_code":"d","user_code":"U","verification_uri":"http://vx.test/d",)"
         R"("expires_in":900})",
         false, 0, 0, "no code to enter"},
    };
    // The checks are EXPECTs, so a failing row does not hide the rows after it; the trace names
    // the row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceAuthorization device = DeviceAuthorization::Parse(c.body);
        EXPECT_EQ(device.ok, c.ok) << device.why;
        // An accepted answer must also leave why empty, even where the interval was replaced or
        // the lifetime cut.
        if (c.ok) {
            EXPECT_EQ(device.interval, c.interval);
            EXPECT_EQ(device.expires_in, c.expires_in);
            EXPECT_EQ(device.why, "");
        } else {
            // The reason is compared whole, because it is worded to be placed inside a longer
            // message.
            EXPECT_EQ(device.why, c.why);
        }
    }
}

} // namespace
