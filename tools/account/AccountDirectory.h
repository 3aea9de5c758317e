// AccountDirectory: the Accounts directory and the names of its files.
#pragma once

#include <string>
#include <vector>

class AccountDirectory {
public:
    explicit AccountDirectory(std::string path) : fPath(std::move(path)) { }

    // The Accounts directory vexamund uses when it is installed beside this
    // executable (AccountsLocation: beside it when its directory is the
    // user's own, else $XDG_CONFIG_HOME/vexamund/Accounts); empty when
    // /proc/self/exe cannot be read.
    static std::string DefaultPath();

    // Empty when name can be an account's file name: a plain leaf, not "."
    // or "..", no control characters, at most 255 bytes. Else why not.
    static std::string CheckName(const std::string& name);

    const std::string& Path() const { return fPath; }
    std::string PathOf(const std::string& name) const { return fPath + "/" + name; }
    bool Exists() const;

    // Creates the directory (mode 0700) when it is missing, and any missing
    // parent (AccountsLocation::Prepare). Empty on success, else the
    // message.
    std::string Ensure() const;

    // Entry names, sorted. Empty error on success.
    std::vector<std::string> Names(std::string* error) const;

private:
    std::string fPath;
};
