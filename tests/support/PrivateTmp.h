// PrivateTmp: a /tmp of a test's own, for child processes that use a fixed
// path under /tmp (the mail calls' and the service's fallback
// /tmp/vexamund-<uid>, when XDG_RUNTIME_DIR is unset).
//
// A child enters a mount namespace of its own in which /tmp is a directory
// of the test, and the test's directory, the source tree and the build tree
// (the programs it starts, a sanitizer's report folder) are still seen at
// their own paths, also where they are under /tmp (a clone there). Runs
// of the suite side by side never meet there, and nothing is written to the
// machine's /tmp. Children that enter the same PrivateTmp see the same
// directory (a Unix socket one of them binds, another reaches). Needs root.
#pragma once

#include <string>
#include <utility>
#include <vector>

class PrivateTmp {
public:
    // `root`: the directory that stands for /tmp, made here (root's, 1777,
    // as /tmp is). `keep`: the test's directory, which the children must
    // still reach at its path. ok() says whether the directories were made.
    PrivateTmp(std::string root, std::string keep);

    bool ok() const { return ok_; }

    // Moves the calling process (a forked child, still root) into a mount
    // namespace of its own with this /tmp. False when that fails.
    bool Enter() const;

    // The argv prefix that starts a program the same way (unshare(1) and a
    // shell that mounts, then execs the rest of the command line).
    std::vector<std::string> Wrapper() const;

    // Where a path under /tmp, as the children see it, is in this process.
    std::string Outside(const std::string& path_under_tmp) const;

private:
    std::string root_;
    std::string keep_;
    // The directories under /tmp that stay in sight, and where each is bound
    // inside root_ (none inside another).
    std::vector<std::pair<std::string, std::string>> binds_;
    bool ok_ = false;
};
