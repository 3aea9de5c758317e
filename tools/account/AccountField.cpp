/*
 * Holds the one table of account fields and the checks that follow from it. Lookups return
 * pointers and references into that table, which lives until the program ends, so callers may keep
 * them.
 */
#include <tools/account/AccountField.h>

const std::vector<AccountField>& AccountField::All()
{
    static const std::vector<AccountField> fields = {
        {"user", "username", "user name", 31, false},
        {"host", "host", "host", 63, false},
        {"password", "password", "password", 31, true},
        {"real-name", "real_name", "real name", 64, false},
        {"reply-to", "reply_to", "reply-to address", 64, false},
    };
    return fields;
}

const AccountField* AccountField::ByKey(const std::string& key)
{
    for (const AccountField& field : All()) {
        if (key == field.key)
            return &field;
    }
    return nullptr;
}

const AccountField& AccountField::Password()
{
    // The table must keep its "password" row, as the result is dereferenced without a test.
    return *ByKey("password");
}

std::string AccountField::Check(const char* value, size_t length) const
{
    // length counts bytes: 16 two-byte letters make 32 and exceed a width of 31.
    if (length > width)
        return std::string(label) + " is longer than " + std::to_string(width) + " characters";
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\0')
            return std::string(label) + " contains a NUL byte";
        // Line breaks and other control characters have no place in these
        // settings; the password may hold anything but NUL and line ends.
        if (secret ? (c == '\n' || c == '\r') : (c < 0x20 || c == 0x7f))
            return std::string(label) + " contains a control character";
    }
    return std::string();
}
