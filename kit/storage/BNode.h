// BNode: a file system node and its attributes.
//
// Attributes are Linux extended attributes in the "user." namespace: the
// attribute "username" is the xattr "user.username". Linux keeps no type for
// an xattr, so the type argument is accepted and not stored. Attribute values
// are outside input: callers bound what they read.
//
// A file system without user xattrs makes the attribute calls fail with
// B_NOT_SUPPORTED (ENOTSUP). Attribute names are 1 to 250 bytes (the
// kernel's 255 less "user."); values at most 64 KiB.
#pragma once

#include <kit/storage/entry_ref.h>
#include <kit/support/SupportDefs.h>

#include <string>

class BNode {
public:
    BNode();
    explicit BNode(const entry_ref* ref); // follows symbolic links
    explicit BNode(const char* path);
    virtual ~BNode();

    BNode(const BNode&) = delete;
    BNode& operator=(const BNode&) = delete;

    status_t SetTo(const entry_ref* ref);
    status_t SetTo(const char* path);
    void Unset();
    status_t InitCheck() const; // B_OK, or the errno of opening the node

    // Reads up to length bytes of the attribute from offset. Returns the number
    // of bytes read, or a negative status (-ENOENT/-B_ENTRY_NOT_FOUND when the
    // attribute is missing, -ENOTSUP without xattr support).
    ssize_t ReadAttr(const char* name, type_code type, off_t offset, void* buffer, size_t length) const;
    // As ReadAttr, for an attribute that holds a secret (the account's
    // password): every copy of the value made on the way is wiped (WipeBytes)
    // before its memory is given back. What lands in `buffer` is the caller's
    // to wipe.
    ssize_t ReadSecretAttr(const char* name, type_code type, off_t offset, void* buffer, size_t length) const;
    // Writes the whole attribute (offset must be 0). Returns bytes written or a negative status.
    ssize_t WriteAttr(const char* name, type_code type, off_t offset, const void* buffer, size_t length);
    status_t RemoveAttr(const char* name);

    // The path the node was opened with (links resolved).
    const char* Path() const { return fPath.c_str(); }

protected:
    std::string fPath;
    status_t fStatus = B_NO_INIT;
    // An open descriptor for the node (set by BFile, not owned here): when
    // valid, attributes go through it instead of the path.
    int fAttrFd = -1;

private:
    // ReadAttr and ReadSecretAttr: `secret` says whether the scratch copy is wiped.
    ssize_t ReadWindow(const char* name, off_t offset, void* buffer, size_t length, bool secret) const;
};
