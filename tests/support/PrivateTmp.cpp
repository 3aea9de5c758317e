#include "PrivateTmp.h"

#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <utility>

namespace {

bool MakeDirectory(const std::string& path, mode_t mode)
{
    return (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) && chmod(path.c_str(), mode) == 0;
}

} // namespace

PrivateTmp::PrivateTmp(std::string root, std::string keep) : root_(std::move(root)), keep_(std::move(keep))
{
    ok_ = MakeDirectory(root_, 01777);
    if (keep_.rfind("/tmp/", 0) == 0) {
        // Hidden by the new /tmp unless bound again inside it, at the same
        // path (a directory per level).
        inner_ = root_;
        for (size_t from = 5; ok_ && from <= keep_.size();) {
            size_t to = keep_.find('/', from);
            if (to == std::string::npos)
                to = keep_.size();
            inner_ += keep_.substr(from - 1, to - from + 1);
            ok_ = MakeDirectory(inner_, 0755);
            from = to + 1;
        }
    }
}

bool PrivateTmp::Enter() const
{
    if (!ok_ || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (!inner_.empty() && mount(keep_.c_str(), inner_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    return mount(root_.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

std::vector<std::string> PrivateTmp::Wrapper() const
{
    std::string script;
    if (!inner_.empty())
        script = "mount --bind '" + keep_ + "' '" + inner_ + "' && ";
    script += "mount --rbind '" + root_ + "' /tmp && exec \"$@\"";
    return {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"};
}

std::string PrivateTmp::Outside(const std::string& path_under_tmp) const
{
    return root_ + path_under_tmp.substr(4);
}
