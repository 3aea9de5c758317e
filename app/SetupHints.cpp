/*
 * Prints advice on standard error when a poll cycle found no mail service or polled no account.
 * app::Poll calls both functions, and neither changes any state.
 */
#include <app/SetupHints.h>

#include <kit/mailwire/MailSocketPath.h>
#include <kit/support/PeerCredentials.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Does not follow links, so a dangling link counts as existing; any lstat failure counts as
// absent.
bool Exists(const std::string& path)
{
    struct stat st { };
    return lstat(path.c_str(), &st) == 0;
}

// Whether the mail kit refused the socket at `path` as not ours (and said
// so): the same checks as it makes before it connects.
bool RefusedAsForeign(const std::string& path, bool private_dir)
{
    const uid_t me = geteuid();
    const size_t slash = path.rfind('/');
    // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!Exists(dir))
        return false;
    if (!(private_dir ? PrivateDirectoryProblem(dir, me) : SharedDirectoryProblem(dir, me)).empty())
        return true;
    // A missing socket is the ordinary case of a service that is not running, so it must not count
    // as refused, or the start hint would be lost.
    return Exists(path) && !OwnSocketProblem(path, me).empty();
}

} // namespace

void SetupHints::NoMailService()
{
    const std::string path = MailSocketPath();
    if (RefusedAsForeign(path, MailSocketPathIsDefault()))
        return;
    fprintf(stderr,
            "vexamund: no mail service answers at %s; start it with: vexamund-maild (or, with its user unit "
            "installed: systemctl --user start vexamund-maild)\n",
            path.c_str());
}

void SetupHints::NoAccounts(const std::string& dir, int error)
{
    const char* next = "make an account with: vexamund-account add NAME --user USER --host HOST";
    // Zero means the directory opened but held nothing that was polled, which includes files of
    // another type.
    if (error == 0)
        fprintf(stderr, "vexamund: no account files in %s; %s\n", dir.c_str(), next);
    else if (error == ENOENT || error == ENOTDIR)
        fprintf(stderr, "vexamund: there is no Accounts directory at %s; %s\n", dir.c_str(), next);
    else
        fprintf(stderr, "vexamund: cannot read the Accounts directory %s: %s\n", dir.c_str(), strerror(error));
}
