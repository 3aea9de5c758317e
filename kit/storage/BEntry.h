// BEntry: a file system entry (file, directory or link), possibly missing.
#pragma once

#include <kit/storage/entry_ref.h>
#include <kit/support/SupportDefs.h>

#include <string>

class BPath;

class BEntry {
public:
    BEntry();
    // With traverse true, symbolic links are followed to their final target.
    explicit BEntry(const entry_ref* ref, bool traverse = false);
    explicit BEntry(const char* path, bool traverse = false);

    status_t SetTo(const entry_ref* ref, bool traverse = false);
    status_t SetTo(const char* path, bool traverse = false);
    void Unset();

    // B_OK when the entry is set (it may still not exist); B_NO_INIT when
    // unset; the errno of a failed link traversal.
    status_t InitCheck() const;
    bool Exists() const; // the entry is there (lstat succeeds)

    status_t GetRef(entry_ref* ref) const;
    status_t GetPath(BPath* path) const;
    status_t GetName(char* buffer) const; // buffer of B_FILE_NAME_LENGTH bytes

private:
    entry_ref fRef;
    status_t fStatus = B_NO_INIT;
};
