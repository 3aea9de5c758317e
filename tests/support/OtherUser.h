// OtherUser: runs part of a test as another uid, in a forked child, for the
// permission tests (the suite runs as root).
#pragma once

#include <tests/support/PrivateTmp.h>

#include <functional>
#include <string>
#include <sys/types.h>

class OtherUser {
public:
    static constexpr uid_t kNobody = 65534;

    // Whether this process may switch to other uids (it runs as root).
    static bool Available();

    // Turns this process into `uid` (its gid the same number, no
    // supplementary groups); false when a step fails. For a child between
    // fork and exec.
    static bool Become(uid_t uid);

    // Runs body() in a forked child whose uid and gid are `uid` (no
    // supplementary groups), with its standard error appended to
    // `stderr_file` when that is not empty. Returns what body returned
    // (0 to 255), or -1 when the child could not switch or did not exit.
    // With `tmp`, the child sees that /tmp (entered before the switch).
    static int Run(uid_t uid, const std::function<int()>& body, const std::string& stderr_file = "",
                   const PrivateTmp* tmp = nullptr);

    // Whether `uid` can reach (stat) `path`: a private TMPDIR above a test
    // directory keeps other users out.
    static bool CanReach(uid_t uid, const std::string& path);
};
