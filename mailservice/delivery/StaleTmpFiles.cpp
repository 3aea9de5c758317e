/*
 * Scans one directory and unlinks regular files that have gone unused for too long. The short form
 * passes the default age and no name filter to the long one, where an entry must pass the name,
 * type and age tests before it is removed.
 */
#include <mailservice/delivery/StaleTmpFiles.h>

#include <mailservice/common/Log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int StaleTmpFiles::Sweep(const std::string& tmp_dir)
{
    return Sweep(tmp_dir, kMaxAge, nullptr);
}

int StaleTmpFiles::Sweep(const std::string& tmp_dir, std::chrono::seconds max_age_s, bool (*unfinished)(const char*))
{
    int dir_fd = open(tmp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        if (errno != ENOENT)
            Log::Line("cannot look for stale files in %s: %s", Log::Printable(tmp_dir).c_str(), std::strerror(errno));
        return 0;
    }
    // On success the stream owns dir_fd, so closedir releases both. Until then the descriptor also
    // serves the lookups and unlinks.
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        close(dir_fd);
        return 0;
    }
    const time_t now = time(nullptr);
    const time_t max_age = max_age_s.count();
    int removed = 0;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (unfinished != nullptr && !unfinished(entry->d_name))
            continue;
        struct stat st { };
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The later time counts, so a recent read or write keeps a file. At the default limit of
        // 129600 seconds, a file of exactly that age stays and one of 129601 goes.
        const time_t last_used = std::max(st.st_atime, st.st_mtime);
        if (now - last_used <= max_age)
            continue;
        if (unlinkat(dir_fd, entry->d_name, 0) == 0) {
            ++removed;
            const long long age = now - last_used;
            Log::Line("removed %s/%s, left unfinished %lld %s ago", Log::Printable(tmp_dir).c_str(),
                      Log::Printable(entry->d_name).c_str(), age >= 3600 ? age / 3600 : age / 60,
                      age >= 3600 ? "hours" : "minutes");
        }
    }
    closedir(dir);
    return removed;
}
