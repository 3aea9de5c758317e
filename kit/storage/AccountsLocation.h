// AccountsLocation: which Accounts directory a program of this package uses.
// vexamund reads it, vexamund-account writes it; both ask here, so the two
// always agree.
//
// The rule: when the directory that holds the executable belongs to the
// user who runs it (a build tree, ~/.local/bin), the Accounts directory is
// the one beside the executable. Otherwise (a packaged program in /usr/bin,
// which is root's and shared by every user, while account files hold
// passwords) it is the user's own $XDG_CONFIG_HOME/vexamund/Accounts, with
// ~/.config for XDG_CONFIG_HOME when that is unset or not an absolute path.
// The system's program directories (/usr/bin, /usr/local/bin, /usr/sbin,
// /usr/local/sbin, /bin, /sbin, /usr/games) count as nobody's own, not even
// root's: root running the packaged vexamund gets ~/.config as well.
#pragma once

#include <string>
#include <sys/types.h>

class AccountsLocation {
public:
    // The Accounts directory for the program at `executable` (an absolute
    // path, symbolic links resolved) run by `user`. Reads the environment
    // (XDG_CONFIG_HOME, HOME; the password database when HOME is unset or
    // relative) and the owner of the executable's directory (a directory
    // that cannot be examined counts as someone else's) on every call;
    // nothing is created. Empty when `executable` is not an absolute path,
    // or when no home directory can be found for the user's own directory.
    static std::string For(const std::string& executable, uid_t user);

    // For(the running executable (/proc/self/exe), the effective uid).
    // Empty when /proc/self/exe cannot be read.
    static std::string ForThisProgram();

    // Makes `path` with mode 0700 (whatever the umask) and any missing
    // parent with mode 0700 less the umask; directories already there are
    // left as they are. 0 on success, else the errno of what failed
    // (ENOTDIR when `path` is there but is not a directory).
    static int Prepare(const std::string& path);
};
