/*
 * Gives child processes a different directory as /tmp by bind mounts. The constructor picks the
 * directories that must stay visible and makes a mount point for each; Enter() and Wrapper() then
 * do the same mounts from that list. In both, the kept directories are bound before root_ covers
 * /tmp, because afterwards their source paths would lead into the new /tmp.
 */
#include <tests/support/PrivateTmp.h>

#include <algorithm>
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <utility>

namespace {

bool MakeDirectory(const std::string& path, mode_t mode)
{
    // The chmod is needed because mkdir applies the umask (01777 under 022 would give 01755) and
    // leaves an existing directory's mode alone.
    return (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) && chmod(path.c_str(), mode) == 0;
}

} // namespace

PrivateTmp::PrivateTmp(std::string root, std::string keep) : root_(std::move(root)), keep_(std::move(keep))
{
    ok_ = MakeDirectory(root_, 01777);
    // Hidden by the new /tmp unless bound again inside it, at the same path
    // (a directory per level). One inside another is seen through it.
    std::vector<std::string> under_tmp;
    for (std::string dir : {keep_, std::string(VX_SOURCE_ROOT), std::string(VX_BUILD_ROOT)}) {
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (dir.rfind("/tmp/", 0) == 0)
            under_tmp.push_back(dir);
    }
    // Sorted, a parent comes before what it holds, so one pass finds nested and duplicate entries.
    std::sort(under_tmp.begin(), under_tmp.end());
    for (const std::string& dir : under_tmp) {
        bool inside = false;
        for (const auto& bind : binds_)
            inside = inside || dir == bind.first || dir.rfind(bind.first + "/", 0) == 0;
        if (inside)
            continue;
        std::string inner = root_;
        // Starts after "/tmp/": for /tmp/a/b the rounds append "/a", then "/b".
        for (size_t from = 5; ok_ && from <= dir.size();) {
            size_t to = dir.find('/', from);
            if (to == std::string::npos)
                to = dir.size();
            inner += dir.substr(from - 1, to - from + 1);
            ok_ = MakeDirectory(inner, 0755);
            from = to + 1;
        }
        binds_.emplace_back(dir, inner);
    }
}

bool PrivateTmp::Enter() const
{
    // Private propagation keeps the mounts below from reaching the parent namespace.
    if (!ok_ || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const auto& [dir, inner] : binds_) {
        if (mount(dir.c_str(), inner.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return false;
    }
    return mount(root_.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

std::vector<std::string> PrivateTmp::Wrapper() const
{
    std::string script;
    for (const auto& [dir, inner] : binds_)
        script += "mount --rbind '" + dir + "' '" + inner + "' && ";
    script += "mount --rbind '" + root_ + "' /tmp && exec \"$@\"";
    // The last "sh" becomes $0, so the caller's command line is exactly "$@".
    return {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"};
}

std::string PrivateTmp::Outside(const std::string& path_under_tmp) const
{
    return root_ + path_under_tmp.substr(4);
}
