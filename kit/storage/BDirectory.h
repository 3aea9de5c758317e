// BDirectory: iterate over the entries of a directory.
#pragma once

#include <SupportDefs.h>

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
    status_t InitCheck() const;   // B_OK, or the errno of opening it

    // Number of entries ("." and ".." excluded); negative (a -errno) when the
    // directory cannot be read. Does not disturb GetNextEntry's position.
    int32 CountEntries() const;

    // The next entry in the order the file system yields them; with
    // traverse true, symbolic links are resolved. B_ENTRY_NOT_FOUND at the end.
    status_t GetNextEntry(BEntry* entry, bool traverse = false);
    status_t Rewind();

private:
    std::string fPath;
    DIR* fDir = nullptr;
    status_t fStatus = B_NO_INIT;
};
