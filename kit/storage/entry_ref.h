// entry_ref: a reference to a file system entry (which need not exist).
//
// On Linux it holds the absolute path of the entry's directory and the
// entry's leaf name. It is a plain value: copy it freely.
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>

struct entry_ref {
    entry_ref();
    entry_ref(const char* directory, const char* name);

    status_t set_name(const char* name);
    bool operator==(const entry_ref& other) const;
    bool operator!=(const entry_ref& other) const { return !(*this == other); }

    // The full path (directory + "/" + name); empty for an unset reference.
    std::string Path() const;
    bool IsSet() const { return !name.empty(); }

    std::string directory; // absolute path of the containing directory
    std::string name;      // leaf name, no '/'
};

// Fills *ref for path (made absolute against the current directory; the
// leaf is not resolved, so a symbolic link stays the link). B_OK, B_BAD_VALUE
// for an empty path, or the errno of a failing look-up of the directory.
status_t get_ref_for_path(const char* path, entry_ref* ref);
