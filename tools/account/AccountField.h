// AccountField: the settings an account file carries, as the tool names them.
//
// Each is a "user." xattr holding the text without a trailing NUL. The
// widths are what the utility keeps of each value when it reads the file
// (real name and reply-to address: 64 characters), so the tool refuses
// anything longer instead of letting it be cut.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct AccountField {
    const char* key;       // the tool's name for it: "user", "real-name", ...
    const char* attribute; // the attribute: "username", "real_name", ...
    const char* label;     // for messages: "user name", "reply-to address", ...
    size_t width;          // longest value accepted, in bytes
    bool secret;           // the password: never shown, never on the command line

    static const std::vector<AccountField>& All();
    static const AccountField* ByKey(const std::string& key); // null when unknown
    static const AccountField& Password();

    // Empty when the value fits the field; else the message that refuses it
    // ("user name is longer than 31 characters"). Never quotes the value.
    std::string Check(const char* value, size_t length) const;
    std::string Check(const std::string& value) const { return Check(value.data(), value.size()); }
};

// The account file type.
inline constexpr const char* kAccountType = "application/x-vnd.qel.vexamund.account";
