/*
 * Lays out a bin directory with a copied program and its Accounts directory, fills the latter, and
 * launches the copy. An account is an empty file whose data sits entirely in extended attributes,
 * so the file system must support user xattrs. Run is Command plus a wait, so both launch with the
 * same environment.
 */
#include <tests/e2e/Installation.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

Installation::Installation(const std::string& dir, const std::string& program) : fBin(dir + "/bin")
{
    std::filesystem::create_directories(fBin + "/Accounts");
    std::filesystem::copy_file(program, Executable(), std::filesystem::copy_options::overwrite_existing);
    chmod(Executable().c_str(), 0700);
}

::testing::AssertionResult Installation::SetAttribute(const std::string& file, const std::string& name,
                                                      const std::string& value)
{
    // Linux keeps free-form attributes under the "user." prefix, so "host" is stored as
    // "user.host". The value carries no terminating NUL, and flags 0 mean create or replace, so a
    // repeated call overwrites.
    if (setxattr(file.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0) != 0)
        return ::testing::AssertionFailure() << "setxattr " << name << " on " << file << ": " << strerror(errno);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Installation::AddAccount(const std::string& name, const std::string& user,
                                                    const std::string& host, const std::string& password,
                                                    const std::string& type, const std::string& path)
{
    std::string file = path.empty() ? AccountsPath() + "/" + name : path;
    // O_TRUNC empties an existing file but leaves its xattrs; the six written below replace their
    // old values and others stay.
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return ::testing::AssertionFailure() << "open " << file << ": " << strerror(errno);
    close(fd);
    const std::pair<const char*, std::string> attributes[] = {
        {"mime_type", type},
        {"username", user},
        {"host", host},
        {"password", password},
        {"real_name", "Test User " + user},
        {"reply_to", user + "@example.test"},
    };
    for (const auto& [attribute, value] : attributes) {
        ::testing::AssertionResult set = SetAttribute(file, attribute, value);
        if (!set)
            return set;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Installation::AddLink(const std::string& name, const std::string& target)
{
    const std::string link = AccountsPath() + "/" + name;
    // The target is stored as given and need not exist, but a link name already taken fails with
    // EEXIST.
    if (symlink(target.c_str(), link.c_str()) != 0)
        return ::testing::AssertionFailure() << "symlink " << link << " -> " << target << ": " << strerror(errno);
    return ::testing::AssertionSuccess();
}

std::vector<std::string> Installation::DirectoryOrder() const
{
    std::vector<std::string> names;
    DIR* dir = opendir(AccountsPath().c_str());
    // An unreadable or missing directory looks the same as an empty one.
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

ProgramRun Installation::Command(const std::string& socket) const
{
    ProgramRun run({Executable()});
    // Without the display variables, the child cannot inherit the desktop session of whoever runs
    // the tests.
    run.Env("VEXAMUND_MAIL_SOCKET", socket).Env("VEXAMUND_HEADLESS", "1").Unset("DISPLAY").Unset("WAYLAND_DISPLAY");
    return run;
}

ProgramResult Installation::Run(const std::string& socket, int timeoutSeconds) const
{
    return Command(socket).Wait(timeoutSeconds);
}
