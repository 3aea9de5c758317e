#include <kit/storage/AccountsLocation.h>

#include <kit/support/PosixFile.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// $HOME when it is absolute, else the password database's entry for `user`.
std::string HomeOf(uid_t user)
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    if (const passwd* pw = getpwuid(user); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return std::string();
}

std::string ConfigHome(uid_t user)
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return config;
    std::string home = HomeOf(user);
    return home.empty() ? std::string() : home + "/.config";
}

// The system's program directories: the package's /usr/bin and
// `cmake --install`'s default /usr/local/bin among them. They are root's,
// but no user's own, root's included: account files never go into /usr.
// Compared by their real paths, so /bin is /usr/bin on a merged /usr.
bool IsSystemProgramDirectory(const std::string& dir)
{
    static const char* const kDirectories[] = {
        "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/bin", "/sbin", "/usr/games",
    };
    char buffer[PATH_MAX];
    const std::string real = realpath(dir.c_str(), buffer) != nullptr ? std::string(buffer) : dir;
    for (const char* system : kDirectories) {
        if (real == system)
            return true;
        if (realpath(system, buffer) != nullptr && real == buffer)
            return true;
    }
    return false;
}

} // namespace

std::string AccountsLocation::For(const std::string& executable, uid_t user)
{
    if (executable.empty() || executable[0] != '/')
        return std::string();
    const size_t slash = executable.rfind('/');
    const std::string dir = slash == 0 ? std::string("/") : executable.substr(0, slash);
    struct stat st { };
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user && !IsSystemProgramDirectory(dir))
        return dir + (dir == "/" ? "" : "/") + "Accounts";
    const std::string config = ConfigHome(user);
    return config.empty() ? std::string() : config + "/vexamund/Accounts";
}

std::string AccountsLocation::ForThisProgram()
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::string();
    return For(std::string(buffer, static_cast<size_t>(length)), geteuid());
}

int AccountsLocation::Prepare(const std::string& path)
{
    if (path.empty())
        return ENOENT;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (int e = posix_file::MakeDirectories(path.substr(0, slash), 0700); e != 0)
            return e;
    }
    if (mkdir(path.c_str(), 0700) == 0) {
        // mkdir's mode is less the umask; the directory is 0700 all the same.
        return chmod(path.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (errno != EEXIST)
        return errno;
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}
