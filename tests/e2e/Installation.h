// Installation: a private copy of the vexamund executable with its own
// Accounts directory beside it, in a temporary directory owned by the test.
// Account files are written with real user xattrs, as a user's tool would.
#pragma once

#include <tests/e2e/ProgramRun.h>

#include <gtest/gtest.h>

#include <string>

class Installation {
public:
    // Copies the executable at `program` into `dir`/bin/.
    Installation(const std::string& dir, const std::string& program);

    std::string Executable() const { return fBin + "/vexamund"; }
    std::string AccountsPath() const { return fBin + "/Accounts"; }

    // These make the files a test runs on. A failure says which call failed
    // and why; the test would run on something else than it means to, so
    // callers ASSERT_TRUE the result.

    // Makes an account file `name` in the Accounts directory (or at `path`
    // when given) with the five attributes and the given file type. Stops at
    // the first attribute that cannot be written.
    [[nodiscard]] ::testing::AssertionResult
    AddAccount(const std::string& name, const std::string& user, const std::string& host, const std::string& password,
               const std::string& type = "application/x-vnd.qel.vexamund.account", const std::string& path = "");
    // A symbolic link `name` in the Accounts directory pointing at target.
    [[nodiscard]] ::testing::AssertionResult AddLink(const std::string& name, const std::string& target);
    // Sets the user xattr `name` of `file` to `value`.
    [[nodiscard]] ::testing::AssertionResult SetAttribute(const std::string& file, const std::string& name,
                                                          const std::string& value);

    // Entry names of the Accounts directory in the order the file system
    // yields them (the order the utility polls them in).
    std::vector<std::string> DirectoryOrder() const;

    // The utility's command line and environment: headless, with the mail
    // service at `socket`.
    ProgramRun Command(const std::string& socket) const;
    // Runs Command(socket) to completion.
    ProgramResult Run(const std::string& socket, int timeoutSeconds = 120) const;

private:
    std::string fBin;
};
