/*
 * Builds and edits absolute paths purely as text. SetTo makes the input absolute, joins the leaf,
 * then either normalizes or only strips trailing slashes; Append does the same to the path already
 * held. fSet tells whether fPath means anything, and the other methods test it before using the
 * text.
 */
#include <kit/storage/BPath.h>

#include <kit/storage/PathForms.h>

#include <climits>
#include <unistd.h>
#include <vector>

namespace {

// Removes "." and empty components and applies ".." textually. The input is
// absolute; the result is absolute and has no trailing '/'.
std::string NormalizeText(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    // The bound includes size() so that the text after a final slash is visited too; it is an
    // empty part and is dropped. "/a/./b//../c" collects a and b, drops b at "..", adds c and
    // gives "/a/c".
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        std::string part = path.substr(pos, next - pos);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is ignored, so "/../a" gives "/a".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        pos = next + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? std::string("/") : out;
}

void StripTrailingSlashes(std::string* path)
{
    // Stops at one character, so the root keeps its slash.
    while (path->size() > 1 && path->back() == '/')
        path->pop_back();
}

} // namespace

BPath::BPath() = default;

BPath::BPath(const char* path, const char* leaf, bool normalize)
{
    SetTo(path, leaf, normalize);
}

BPath::BPath(const entry_ref* ref)
{
    SetTo(ref);
}

BPath::BPath(const BPath& other) = default;
BPath& BPath::operator=(const BPath& other) = default;

status_t BPath::InitCheck() const
{
    return fSet ? B_OK : B_NO_INIT;
}

status_t BPath::SetTo(const char* path, const char* leaf, bool normalize)
{
    // Unset runs before any check, so a failed SetTo loses the earlier path.
    Unset();
    if (leaf != nullptr && *leaf == '/')
        return B_BAD_VALUE;

    std::string full;
    if (status_t status = AbsolutePath(path, &full); status != B_OK)
        return status;
    if (leaf != nullptr && *leaf != '\0') {
        // The root already ends in a slash; adding another would give "//leaf".
        if (full != "/")
            full += '/';
        full += leaf;
    }
    if (normalize)
        full = NormalizeText(full);
    else
        StripTrailingSlashes(&full);
    fPath = std::move(full);
    fSet = true;
    return B_OK;
}

status_t BPath::SetTo(const entry_ref* ref)
{
    Unset();
    if (ref == nullptr || !ref->IsSet())
        return B_BAD_VALUE;
    return SetTo(ref->Path().c_str());
}

void BPath::Unset()
{
    fPath.clear();
    fSet = false;
}

// Unlike SetTo, a failure here leaves the held path as it was. An empty path changes nothing, even
// with normalize set.
status_t BPath::Append(const char* path, bool normalize)
{
    if (!fSet)
        return B_NO_INIT;
    if (path == nullptr || *path == '/')
        return B_BAD_VALUE;
    if (*path == '\0')
        return B_OK;
    // Joined in a separate string before fPath is replaced, so path may point into this object's
    // own text, such as Leaf().
    std::string joined = fPath + (fPath == "/" ? "" : "/") + path;
    if (normalize)
        joined = NormalizeText(joined);
    else
        StripTrailingSlashes(&joined);
    fPath = std::move(joined);
    return B_OK;
}

status_t BPath::GetParent(BPath* parent) const
{
    if (parent == nullptr)
        return B_BAD_VALUE;
    if (!fSet)
        return B_NO_INIT;
    if (fPath == "/")
        return B_ENTRY_NOT_FOUND;
    size_t slash = fPath.rfind('/');
    // "/a/b" has its last slash at 2 and gives "/a"; "/a" has it at 0, where the cut would be
    // empty, so the root is named outright. The result is complete before parent is written, so
    // parent may be this object.
    std::string up = slash == 0 ? std::string("/") : fPath.substr(0, slash);
    parent->fPath = std::move(up);
    parent->fSet = true;
    return B_OK;
}

const char* BPath::Path() const
{
    return fSet ? fPath.c_str() : nullptr;
}

// Points into fPath, so the pointer lasts only until the path changes. For "/" it is an empty
// text, not null.
const char* BPath::Leaf() const
{
    if (!fSet)
        return nullptr;
    size_t slash = fPath.rfind('/');
    return fPath.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}
