/*
 * Splits a path into a directory and a leaf name and joins them again. get_ref_for_path makes the
 * path absolute as text, cuts it at the last slash and then resolves the directory part, so the
 * directory must exist. Path() rebuilds the text from the two fields, and an empty name marks the
 * reference as unset.
 */
#include <kit/storage/entry_ref.h>

#include <kit/storage/PathForms.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

entry_ref::entry_ref() = default;

entry_ref::entry_ref(const char* dir, const char* leaf) : directory(dir ? dir : ""), name(leaf ? leaf : "") { }

status_t entry_ref::set_name(const char* leaf)
{
    if (leaf == nullptr) {
        name.clear();
        return B_OK;
    }
    std::string candidate(leaf);
    // A refused leaf leaves the old name in place.
    if (candidate.find('/') != std::string::npos)
        return B_BAD_VALUE;
    name = std::move(candidate);
    return B_OK;
}

bool entry_ref::operator==(const entry_ref& other) const
{
    return directory == other.directory && name == other.name;
}

std::string entry_ref::Path() const
{
    if (!IsSet())
        return std::string();
    // The root already ends in a slash: "/" and "etc" give "/etc", not "//etc".
    if (!directory.empty() && directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

status_t get_ref_for_path(const char* path, entry_ref* ref)
{
    if (ref == nullptr)
        return B_BAD_VALUE;
    std::string full;
    if (status_t status = AbsolutePath(path, &full); status != B_OK)
        return status;

    size_t slash = full.rfind('/');
    // For "/etc" the slash is at 0, where substr(0, 0) would give an empty directory that
    // ResolvePath refuses.
    std::string dir = slash == 0 ? std::string("/") : full.substr(0, slash);
    std::string leaf = full.substr(slash + 1);

    // "/", "." and ".." name no leaf of their own: resolve them to a real
    // directory entry first.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        std::string resolved;
        if (status_t status = ResolvePath(full.c_str(), &resolved); status != B_OK)
            return status;
        // The root has no parent to name it in, so "." serves as a non-empty leaf and IsSet()
        // holds.
        if (resolved == "/") {
            *ref = entry_ref("/", ".");
            return B_OK;
        }
        slash = resolved.rfind('/');
        dir = slash == 0 ? std::string("/") : resolved.substr(0, slash);
        leaf = resolved.substr(slash + 1);
    }

    std::string resolvedDir;
    if (status_t status = ResolvePath(dir.c_str(), &resolvedDir); status != B_OK)
        return status;
    ref->directory = std::move(resolvedDir);
    ref->name = std::move(leaf);
    return B_OK;
}
