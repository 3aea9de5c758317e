// AccountFile: one account file, its type and its attributes, through the
// storage kit (BFile, BNode, BNodeInfo).
//
// Files are created empty with mode 0600. A new account appears complete: its
// attributes are written to a private temporary file, which is then linked
// to its name (never replacing a file) and typed.
//
// The password passes through Create and WritePassword only as bytes; it is
// never part of a returned message.
#pragma once

#include <kit/support/Secret.h>
#include <tools/account/AccountField.h>

#include <map>
#include <string>
#include <sys/types.h>

class AccountFile {
public:
    explicit AccountFile(std::string path) : fPath(std::move(path)) { }

    // Makes the file at path with the given non-secret values (by field key;
    // missing ones are stored empty) and the password. Empty on success,
    // else the message; an existing file is left alone ("already exists").
    static std::string Create(const std::string& path, const std::map<std::string, std::string>& values,
                              const char* password, size_t passwordLength);

    // Empty when the file (links followed) exists and has the account type.
    std::string CheckIsAccount() const;

    // A non-secret value, as the utility reads it: at most 255 bytes, up to
    // the first NUL; a missing attribute reads as empty.
    std::string Read(const AccountField& field) const;
    // A secret value (the password), read as Read reads the others; no copy
    // of it is left behind but the one returned, which wipes itself.
    SecretString ReadSecret(const AccountField& field) const;
    // Whether the password attribute holds a non-empty text. The value is
    // wiped from memory after the look.
    bool HasPassword() const;

    // Replaces one attribute. Empty on success, else the message.
    std::string Write(const AccountField& field, const char* value, size_t length) const;

    // The permission bits of the file (links followed); -1 if unknown.
    int Mode() const;

    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};
