/*
 * Holds a reference to a directory entry together with the status of the last attempt to set it.
 * Both SetTo forms end in the entry_ref one, which either stores the reference as given or
 * replaces it with the final target's. The getters return the stored status until a SetTo has
 * succeeded.
 */
#include <kit/storage/BEntry.h>

#include <kit/storage/BPath.h>
#include <kit/storage/PathForms.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

BEntry::BEntry() = default;

BEntry::BEntry(const entry_ref* ref, bool traverse)
{
    SetTo(ref, traverse);
}

BEntry::BEntry(const char* path, bool traverse)
{
    SetTo(path, traverse);
}

status_t BEntry::SetTo(const entry_ref* ref, bool traverse)
{
    Unset();
    if (ref == nullptr || !ref->IsSet())
        return fStatus = B_BAD_VALUE;
    if (!traverse) {
        // Stored without looking at the disk, so a missing file still gives B_OK; Exists is the
        // test for that.
        fRef = *ref;
        return fStatus = B_OK;
    }
    // Follow every link to the final target: the entry becomes the target's.
    std::string resolved;
    if (status_t status = ResolvePath(ref->Path().c_str(), &resolved); status != B_OK)
        return fStatus = status;
    entry_ref target;
    status_t status = get_ref_for_path(resolved.c_str(), &target);
    if (status != B_OK)
        return fStatus = status;
    // Assigned only once both steps have worked; on failure fRef stays empty and fStatus holds the
    // error.
    fRef = std::move(target);
    return fStatus = B_OK;
}

status_t BEntry::SetTo(const char* path, bool traverse)
{
    Unset();
    entry_ref ref;
    if (status_t status = get_ref_for_path(path, &ref); status != B_OK)
        return fStatus = status;
    return SetTo(&ref, traverse);
}

void BEntry::Unset()
{
    fRef = entry_ref();
    fStatus = B_NO_INIT;
}

status_t BEntry::InitCheck() const
{
    return fStatus;
}

bool BEntry::Exists() const
{
    if (fStatus != B_OK)
        return false;
    struct stat st;
    // lstat looks at the link itself, so a dangling link counts as existing.
    return lstat(fRef.Path().c_str(), &st) == 0;
}

status_t BEntry::GetRef(entry_ref* ref) const
{
    if (ref == nullptr)
        return B_BAD_VALUE;
    if (fStatus != B_OK)
        return fStatus;
    *ref = fRef;
    return B_OK;
}

status_t BEntry::GetPath(BPath* path) const
{
    if (path == nullptr)
        return B_BAD_VALUE;
    if (fStatus != B_OK)
        return fStatus;
    return path->SetTo(&fRef);
}

status_t BEntry::GetName(char* buffer) const
{
    if (buffer == nullptr)
        return B_BAD_VALUE;
    if (fStatus != B_OK)
        return fStatus;
    // One byte is kept for the NUL. A name of B_FILE_NAME_LENGTH bytes or more is cut to fit, and
    // the call still returns B_OK.
    size_t length = std::min(fRef.name.size(), B_FILE_NAME_LENGTH - 1);
    memcpy(buffer, fRef.name.data(), length);
    buffer[length] = '\0';
    return B_OK;
}
