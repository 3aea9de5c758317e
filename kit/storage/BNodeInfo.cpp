/*
 * Reads and writes a node's MIME type as one attribute, through a borrowed BNode. The same check,
 * IsValidType, guards both directions, so a malformed type is neither stored nor handed out. BNode
 * reports attribute errors as negative numbers, which are turned back into positive status values
 * here.
 */
#include <kit/storage/BNodeInfo.h>

#include <kit/storage/BNode.h>

#include <cstring>
#include <string_view>

namespace {

constexpr const char* kTypeAttr = "mime_type";

// A MIME type text: "type/subtype", both parts non-empty, made of letters,
// digits and the token characters of RFC 2045 that types use.
bool IsValidType(std::string_view type)
{
    if (type.empty() || type.size() >= B_MIME_TYPE_LENGTH)
        return false;
    size_t slash = type.find('/');
    // Both sides need text: in "text/" the slash is at 4 and 4 + 1 equals the size, so it is
    // refused.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size())
        return false;
    if (type.find('/', slash + 1) != std::string_view::npos)
        return false;
    for (char c : type) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("!#$&-^_.+/", c) != nullptr;
        // strchr also matches the terminator of its list, so a NUL inside the type has to be
        // refused separately.
        if (!ok || c == '\0')
            return false;
    }
    return true;
}

} // namespace

BNodeInfo::BNodeInfo() = default;

BNodeInfo::BNodeInfo(BNode* node)
{
    SetTo(node);
}

status_t BNodeInfo::SetTo(BNode* node)
{
    // Dropped first, so a failed SetTo leaves no node behind rather than the previous one.
    fNode = nullptr;
    if (node == nullptr)
        return B_BAD_VALUE;
    if (status_t status = node->InitCheck(); status != B_OK)
        return status;
    fNode = node;
    return B_OK;
}

status_t BNodeInfo::InitCheck() const
{
    if (fNode == nullptr)
        return B_NO_INIT;
    return fNode->InitCheck();
}

status_t BNodeInfo::GetType(char* buffer) const
{
    if (buffer == nullptr)
        return B_BAD_VALUE;
    // Callers that ignore the status still find a terminated, empty text after a later failure.
    buffer[0] = '\0';
    if (status_t status = InitCheck(); status != B_OK)
        return status;

    // One byte more than a type may take (with its NUL), to notice longer ones.
    char value[B_MIME_TYPE_LENGTH + 1];
    ssize_t got = fNode->ReadAttr(kTypeAttr, B_MIME_STRING_TYPE, 0, value, sizeof value);
    if (got < 0)
        return static_cast<status_t>(-got);
    size_t length = static_cast<size_t>(got);
    if (length > 0 && value[length - 1] == '\0') // stored with its NUL
        length--;
    std::string_view type(value, length);
    // This also bounds the copy below: an accepted length is at most B_MIME_TYPE_LENGTH - 1, which
    // leaves room for the NUL.
    if (!IsValidType(type))
        return B_BAD_DATA;
    memcpy(buffer, value, length);
    buffer[length] = '\0';
    return B_OK;
}

status_t BNodeInfo::SetType(const char* type)
{
    if (status_t status = InitCheck(); status != B_OK)
        return status;
    if (type == nullptr) {
        status_t status = fNode->RemoveAttr(kTypeAttr);
        // Removing a type that is not there counts as success, so the call can be repeated.
        return status == B_ENTRY_NOT_FOUND ? B_OK : status;
    }
    if (!IsValidType(type))
        return B_BAD_VALUE;
    ssize_t written = fNode->WriteAttr(kTypeAttr, B_MIME_STRING_TYPE, 0, type, strlen(type));
    return written < 0 ? static_cast<status_t>(-written) : B_OK;
}
