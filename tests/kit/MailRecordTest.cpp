// The mail service's account record: 400 bytes, its fields in order with no
// gaps, and the same 400 bytes on the wire to vexamund-maild (integers
// least significant byte first).

#include <kit/mail/MailKit.h>
#include <kit/mailwire/MailWire.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(MailRecordTest, FieldsSitAtTheirOffsetsInMemoryAndOnTheWire)
{
    EXPECT_EQ(sizeof(mail_pop_account), 400u);
    EXPECT_EQ(mailwire::kAccountSize, 400u);
    // Where each field is, and where it must be.
    struct {
        const char* name;
        size_t offset, width;
        size_t at, wantedWidth;
    } const texts[] = {
        {"user name", offsetof(mail_pop_account, pop_name), sizeof(mail_pop_account::pop_name), 0, 32},
        {"password", offsetof(mail_pop_account, pop_password), sizeof(mail_pop_account::pop_password), 32, 32},
        {"host", offsetof(mail_pop_account, pop_host), sizeof(mail_pop_account::pop_host), 64, 64},
        {"real name", offsetof(mail_pop_account, real_name), sizeof(mail_pop_account::real_name), 128, 128},
        {"reply-to", offsetof(mail_pop_account, reply_to), sizeof(mail_pop_account::reply_to), 256, 128},
    };
    struct {
        const char* name;
        size_t offset, at;
    } const settings[] = {
        {"days", offsetof(mail_pop_account, days), 384},
        {"interval", offsetof(mail_pop_account, interval), 388},
        {"port", offsetof(mail_pop_account, port), 392},
        {"auth_method", offsetof(mail_pop_account, auth_method), 396},
    };

    // Each text field full to its width with a letter of its own; the
    // settings as the utility installs them: 0, 900, 0, 0.
    mail_pop_account account {};
    char* bytes = reinterpret_cast<char*>(&account);
    for (size_t i = 0; i < std::size(texts); i++) {
        EXPECT_EQ(texts[i].offset, texts[i].at) << texts[i].name;
        EXPECT_EQ(texts[i].width, texts[i].wantedWidth) << texts[i].name;
        memset(bytes + texts[i].at, 'a' + int(i), texts[i].wantedWidth - 1);
    }
    for (const auto& s : settings)
        EXPECT_EQ(s.offset, s.at) << s.name;
    account.interval = 900;

    uint8_t wire[mailwire::kAccountSize];
    mailwire::EncodeAccount(account, wire);
    std::string expected;
    for (size_t i = 0; i < std::size(texts); i++)
        expected += std::string(texts[i].wantedWidth - 1, char('a' + i)) + '\0';
    expected += std::string(4, '\0');
    expected += std::string("\x84\x03\0\0", 4); // 900
    expected += std::string(8, '\0');
    ASSERT_EQ(expected.size(), 400u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire), sizeof wire), expected);
    EXPECT_EQ(std::string(bytes, sizeof account), expected);

    mail_pop_account back {};
    ASSERT_EQ(mailwire::DecodeAccount(wire, &back), mailwire::WireError::kNone);
    EXPECT_EQ(memcmp(&back, &account, sizeof account), 0);
}

} // namespace
