// A folder's UTF-8 name in IMAP's modified UTF-7 (RFC 3501 section 5.1.3):
// the RFC's own example, ASCII and "&", one run for neighbouring
// characters, characters beyond U+FFFF as surrogate pairs, the base64
// padding, and every kind of bad input refused without a guess.
#include <mailservice/imap/ModifiedUtf7.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ModifiedUtf7Test, NamesAreEncodedAsTheRfcSays)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::string encoded;
    };
    // Each run holds UTF-16 units cut into groups of six bits, with zero bits filling the last
    // group and no "=" after it. U+00FC is 16 bits, 000000 001111 1100, so two zero bits are added
    // and "APw" comes out. Three U+00E9 are 48 bits, exactly the eight characters "AOkA6QDp".
    // U+1F600 is the pair D83D DE00, 32 bits, so six characters. Value 63 is written "," because
    // "/" is a common folder separator.
    const Case cases[] = {
        {"RFC 3501's example", "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"an ampersand", "&", "&-"},
        {"ampersands among ASCII", "Q&A & more", "Q&-A &- more"},
        {"ASCII as it is", "INBOX.Lists/dev ~x_y-z+1", "INBOX.Lists/dev ~x_y-z+1"},
        {"the whole printable range", std::string(" !\"#$%'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"),
         " !\"#$%'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
        {"one two-byte character (16 bits: padded)", "Entw\xc3\xbcrfe", "Entw&APw-rfe"},
        {"at the start and the end", "\xc3\xa9t\xc3\xa9", "&AOk-t&AOk-"},
        {"neighbours share one run", "\xc3\xa9\xc3\xa9\xc3\xa9", "&AOkA6QDp-"},
        {"a run then an ampersand", "\xc3\xa9&", "&AOk-&-"},
        {"RFC 2152's smiley, modified", "Hi Mom -\xe2\x98\xba-!", "Hi Mom -&Jjo--!"},
        {"beyond U+FFFF: a surrogate pair", "\xf0\x9f\x98\x80", "&2D3eAA-"},
        {"the last code point", "\xf4\x8f\xbf\xbf", "&2,,f,w-"},
        {"a base64 slash becomes a comma", "\xe3\xbf\xbf", "&P,8-"},
        {"a C1 character is text too", "\xc2\x80", "&AIA-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> got = ModifiedUtf7::Encode(c.utf8);
        // ASSERT leaves the whole test at the first refusal, so value() is read only from a result
        // that holds one.
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_EQ(got.value(), c.encoded);
    }
}

TEST(ModifiedUtf7Test, BadNamesAreRefused)
{
    struct Case {
        const char* name;
        std::string utf8;
        const char* why;
    };
    const char* kNotUtf8 = "the folder's name is not valid UTF-8";
    // The bytes sit just past each limit: c0 af would decode to "/" (2f), f0 8f bf bf to U+FFFF,
    // ed a0 80 to U+D800, and f4 90 80 80 to U+110000. The NUL case gives its length, since a
    // plain literal would end at the NUL. A CRLF let through would end the command line and turn
    // the rest of the name into a command of its own.
    const Case cases[] = {
        {"a Latin-1 byte", "Entw\xfcrfe", kNotUtf8},
        {"a stray continuation byte", "a\x80", kNotUtf8},
        {"a two-byte form cut short", "a\xc3", kNotUtf8},
        {"a three-byte form cut short", "\xe6\x97", kNotUtf8},
        {"a broken continuation", "\xe6\x97x", kNotUtf8},
        {"an overlong slash", "a\xc0\xaf", kNotUtf8},
        {"an overlong three-byte form", "\xe0\x80\xaf", kNotUtf8},
        {"an overlong four-byte form", "\xf0\x8f\xbf\xbf", kNotUtf8},
        {"a high surrogate", "\xed\xa0\x80", kNotUtf8},
        {"a low surrogate", "\xed\xbf\xbf", kNotUtf8},
        {"above U+10FFFF", "\xf4\x90\x80\x80", kNotUtf8},
        {"a five-byte lead", "\xf8\x88\x80\x80\x80", kNotUtf8},
        {"0xff", "\xff", kNotUtf8},
        {"a NUL", std::string("a\0b", 3), "the folder's name holds a control character"},
        {"a line break", "INBOX\r\nA1 DELETE x", "the folder's name holds a control character"},
        {"DEL", "a\x7f", "the folder's name holds a control character"},
        {"one byte too long", std::string(ModifiedUtf7::kMaxInput + 1, 'f'),
         "the folder's name is longer than 1000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> got = ModifiedUtf7::Encode(c.utf8);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.message(), c.why);
    }
}

TEST(ModifiedUtf7Test, TheLongestNamesStayWithinTheBound)
{
    // The forms that grow most: a two-byte character between ASCII ones,
    // ampersands, four-byte characters each apart, and a mixture.
    const std::string forms[] = {"a\xc3\xa9", "&", "a\xf0\x9f\x98\x80", "\xc3\xa9&"};
    for (const std::string& form : forms) {
        std::string name;
        // Only whole forms are added, so no character is cut and the name may end a little below
        // kMaxInput.
        while (name.size() + form.size() <= ModifiedUtf7::kMaxInput)
            name += form;
        SCOPED_TRACE(name.substr(0, 12));
        Result<std::string> got = ModifiedUtf7::Encode(name);
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_LE(got.value().size(), ModifiedUtf7::kMaxOutput);
        EXPECT_GT(got.value().size(), name.size());
    }
    // This name fills kMaxInput exactly, which the loop above need not do. It must be accepted,
    // where BadNamesAreRefused has one byte more refused.
    Result<std::string> exact = ModifiedUtf7::Encode(std::string(ModifiedUtf7::kMaxInput, '&'));
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact.value().size(), 2 * ModifiedUtf7::kMaxInput);
}

} // namespace
