// BDirectory: iterate over the entries of a directory.
#pragma once

#include <kit/support/SupportDefs.h>

#include <dirent.h>
#include <string>

class BEntry;

class BDirectory {
public:
    BDirectory();
    explicit BDirectory(const char* path);
    ~BDirectory();

    BDirectory(const BDirectory&) = delete;
    BDirectory& operator=(const BDirectory&) = delete;

    status_t SetTo(const char* path);
    status_t InitCheck() const; // B_OK, or the errno of opening it

    // Number of entries ("." and ".." excluded); negative (a -errno) when the
    // directory cannot be read. Does not disturb GetNextEntry's position.
    int32 CountEntries() const;

    // The next entry in the order the file system yields them ("." and ".."
    // skipped); with traverse true, symbolic links are resolved and the entry
    // is the final target (its name is the target's). B_ENTRY_NOT_FOUND at the
    // end. A link that cannot be resolved gives its errno (ENOENT for a
    // dangling one) and the walk moves past it.
    status_t GetNextEntry(BEntry* entry, bool traverse = false);
    status_t Rewind();

private:
    std::string fPath;
    DIR* fDir = nullptr;
    status_t fStatus = B_NO_INIT;
};
