/*
 * Checks account names and finds, makes and lists the directory that holds the account files. The
 * path is fixed when the object is made and nothing read from the disk is kept, so each call looks
 * anew. Where the default directory lies and how a missing one is made is left to
 * AccountsLocation.
 */
#include <tools/account/AccountDirectory.h>

#include <kit/storage/AccountsLocation.h>
#include <kit/storage/BDirectory.h>
#include <kit/storage/BEntry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::string AccountDirectory::DefaultPath()
{
    return AccountsLocation::ForThisProgram();
}

std::string AccountDirectory::CheckName(const std::string& name)
{
    if (name.empty())
        return "the account name is empty";
    if (name == "." || name == "..")
        return "the account name cannot be \".\" or \"..\"";
    if (name.find('/') != std::string::npos)
        return "the account name cannot contain '/': it is a file name in the Accounts directory";
    // Unsigned, so UTF-8 bytes from 0x80 up are not taken for negative numbers and pass; a tab
    // (0x09) is refused.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return "the account name cannot contain control characters";
    }
    if (name.size() > 255)
        return "the account name is longer than 255 bytes";
    return std::string();
}

bool AccountDirectory::Exists() const
{
    struct stat st;
    return stat(fPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AccountDirectory::Ensure() const
{
    int e = AccountsLocation::Prepare(fPath);
    if (e == 0)
        return std::string();
    // ENOTDIR can also mean that a parent is a plain file; only when fPath itself can be reached
    // is it the one in the way.
    if (e == ENOTDIR && access(fPath.c_str(), F_OK) == 0)
        return fPath + " exists and is not a directory";
    return "cannot create the Accounts directory " + fPath + ": " + strerror(e);
}

std::vector<std::string> AccountDirectory::Names(std::string* error) const
{
    std::vector<std::string> names;
    error->clear();
    BDirectory directory(fPath.c_str());
    // A missing directory is an empty list, not an error.
    if (directory.InitCheck() != 0) {
        if (directory.InitCheck() != ENOENT)
            *error = "cannot read " + fPath + ": " + strerror(directory.InitCheck());
        return names;
    }
    BEntry entry;
    char name[B_FILE_NAME_LENGTH];
    for (;;) {
        status_t status = directory.GetNextEntry(&entry, false);
        if (status == B_ENTRY_NOT_FOUND)
            break;
        if (status != B_OK) {
            *error = "cannot read " + fPath + ": " + strerror(status);
            // Names read so far are still returned, so callers must look at error first.
            break;
        }
        if (entry.GetName(name) == B_OK)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}
