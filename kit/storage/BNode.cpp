/*
 * Ties a resolved path to a status and carries attribute reads, writes and removals to the Linux
 * xattr calls. SetTo must succeed first, since the attribute calls check fStatus and give it back
 * otherwise. Names pass through XattrName and system errors through MapError; the call itself goes
 * to the descriptor in fAttrFd when one is set, else to fPath. Both kinds of read share
 * ReadWindow.
 */
#include <kit/storage/BNode.h>

#include <kit/storage/PathForms.h>
#include <kit/support/Secret.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace {

constexpr size_t kMaxXattrName = 255;    // XATTR_NAME_MAX
constexpr size_t kMaxXattrValue = 65536; // XATTR_SIZE_MAX

// "user." + name, or an empty string for a name that cannot be an attribute.
std::string XattrName(const char* name)
{
    if (name == nullptr || *name == '\0')
        return std::string();
    std::string full = std::string("user.") + name;
    // The limit covers the prefix too: a 250-byte name makes 255 and passes, 251 makes 256 and is
    // refused.
    if (full.size() > kMaxXattrName)
        return std::string();
    return full;
}

// ENODATA is what Linux says for a missing attribute; the kit says ENOENT.
int MapError(int error)
{
    return error == ENODATA ? B_ENTRY_NOT_FOUND : error;
}

} // namespace

BNode::BNode() = default;

// A constructor returns no status, so a failure shows only in InitCheck.
BNode::BNode(const entry_ref* ref)
{
    SetTo(ref);
}

BNode::BNode(const char* path)
{
    SetTo(path);
}

BNode::~BNode() = default;

status_t BNode::SetTo(const entry_ref* ref)
{
    if (ref == nullptr || !ref->IsSet()) {
        Unset();
        return fStatus = B_BAD_VALUE;
    }
    return SetTo(ref->Path().c_str());
}

status_t BNode::SetTo(const char* path)
{
    Unset();
    return fStatus = ResolvePath(path, &fPath);
}

// Resets fAttrFd without closing it, as the descriptor belongs to someone else. SetTo comes
// through here, so a derived class must set fAttrFd after SetTo, not before.
void BNode::Unset()
{
    fPath.clear();
    fStatus = B_NO_INIT;
    fAttrFd = -1;
}

status_t BNode::InitCheck() const
{
    return fStatus;
}

ssize_t BNode::ReadAttr(const char* name, type_code, off_t offset, void* buffer, size_t length) const
{
    return ReadWindow(name, offset, buffer, length, false);
}

ssize_t BNode::ReadSecretAttr(const char* name, type_code, off_t offset, void* buffer, size_t length) const
{
    return ReadWindow(name, offset, buffer, length, true);
}

ssize_t BNode::ReadWindow(const char* name, off_t offset, void* buffer, size_t length, bool secret) const
{
    if (fStatus != B_OK)
        return -fStatus;
    std::string xname = XattrName(name);
    if (xname.empty() || offset < 0 || (buffer == nullptr && length > 0))
        return -B_BAD_VALUE;

    // The whole value is fetched (it is at most 64 KiB), then the asked-for
    // window copied out; a value that grows between the two calls is retried.
    // A secret's scratch is wiped before it is given back: when it goes, and
    // before a larger one replaces it.
    std::vector<char> value;
    // Declared after value, so it is destroyed first, on every return path, while the vector's
    // memory still exists.
    struct WipedScratch {
        std::vector<char>& bytes;
        bool secret;
        ~WipedScratch()
        {
            if (secret)
                WipeBytes(bytes.data(), bytes.size());
        }
    } scratch {value, secret};
    for (int attempt = 0; attempt < 4; attempt++) {
        ssize_t size = fAttrFd >= 0 ? fgetxattr(fAttrFd, xname.c_str(), nullptr, 0)
                                    : getxattr(fPath.c_str(), xname.c_str(), nullptr, 0);
        if (size < 0)
            return -MapError(errno);
        // The spare byte keeps the size above zero, because a zero size would ask for the length
        // again instead of the data. A 10-byte value gets 11 bytes; if it has grown to 12 by the
        // second call, that call fails with ERANGE and the loop measures again.
        const size_t want = std::min(static_cast<size_t>(size), kMaxXattrValue) + 1;
        // Growing past the capacity makes resize free the old block, which the destructor could
        // then no longer reach.
        if (secret && want > value.capacity())
            WipeBytes(value.data(), value.size());
        value.resize(want);
        ssize_t got = fAttrFd >= 0 ? fgetxattr(fAttrFd, xname.c_str(), value.data(), value.size())
                                   : getxattr(fPath.c_str(), xname.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0)
            return -MapError(errno);
        const size_t used = static_cast<size_t>(got); // value keeps its size, so all of it is wiped
        if (static_cast<uint64>(offset) >= used)
            return 0;
        // With a 10-byte value, offset 4 and length 10, this copies the 6 bytes that remain.
        size_t count = std::min(length, used - static_cast<size_t>(offset));
        if (count > 0)
            memcpy(buffer, value.data() + offset, count);
        return static_cast<ssize_t>(count);
    }
    return -B_BUSY;
}

ssize_t BNode::WriteAttr(const char* name, type_code, off_t offset, const void* buffer, size_t length)
{
    if (fStatus != B_OK)
        return -fStatus;
    std::string xname = XattrName(name);
    // setxattr replaces the whole value, so a write at another offset has no counterpart.
    if (xname.empty() || offset != 0 || (buffer == nullptr && length > 0))
        return -B_BAD_VALUE;
    if (length > kMaxXattrValue)
        return -E2BIG;
    const void* data = length > 0 ? buffer : "";
    int result = fAttrFd >= 0 ? fsetxattr(fAttrFd, xname.c_str(), data, length, 0)
                              : setxattr(fPath.c_str(), xname.c_str(), data, length, 0);
    if (result != 0)
        return -MapError(errno);
    return static_cast<ssize_t>(length);
}

status_t BNode::RemoveAttr(const char* name)
{
    // Status is returned positive here, unlike in the read and write calls, where the sign tells
    // an error from a byte count.
    if (fStatus != B_OK)
        return fStatus;
    std::string xname = XattrName(name);
    if (xname.empty())
        return B_BAD_VALUE;
    int result = fAttrFd >= 0 ? fremovexattr(fAttrFd, xname.c_str()) : removexattr(fPath.c_str(), xname.c_str());
    return result == 0 ? B_OK : MapError(errno);
}
