// BPath: an absolute path held as text.
#pragma once

#include <kit/storage/entry_ref.h>
#include <kit/support/SupportDefs.h>

#include <string>

class BPath {
public:
    BPath();
    explicit BPath(const char* path, const char* leaf = nullptr, bool normalize = false);
    explicit BPath(const entry_ref* ref);
    BPath(const BPath& other);
    BPath& operator=(const BPath& other);

    status_t InitCheck() const; // B_OK, or B_NO_INIT when unset
    status_t SetTo(const char* path, const char* leaf = nullptr, bool normalize = false);
    status_t SetTo(const entry_ref* ref);
    void Unset();

    // Appends a relative path; with normalize false the text is joined as is.
    status_t Append(const char* path, bool normalize = false);
    status_t GetParent(BPath* parent) const; // B_ENTRY_NOT_FOUND for "/"

    const char* Path() const; // null when unset
    const char* Leaf() const; // last component; null when unset

private:
    std::string fPath;
    bool fSet = false;
};
