// BNodeInfo: a node's MIME type, kept in the xattr "user.mime_type".
#pragma once

#include <kit/support/SupportDefs.h>

class BNode;

class BNodeInfo {
public:
    BNodeInfo();
    explicit BNodeInfo(BNode* node); // node is not owned; it must outlive this

    status_t SetTo(BNode* node);
    status_t InitCheck() const;

    // Copies the type into buffer (B_MIME_TYPE_LENGTH bytes), NUL-terminated.
    // B_OK; B_ENTRY_NOT_FOUND when the node has no type; B_BAD_DATA when the
    // stored type is too long or not a valid type text.
    status_t GetType(char* buffer) const;
    // Stores the type (without a NUL); B_BAD_VALUE for a text that is not a
    // "type/subtype" made of token characters. A null type removes it.
    status_t SetType(const char* type);

private:
    BNode* fNode = nullptr;
};
