/*
 * Gives a test a unique scratch tree that lives as long as the object: the constructor makes the
 * root and keeps it in path_, File() and Write() build on it, and the destructor deletes it.
 * Read() and Names() are static and take full paths, so they work elsewhere too.
 */
#include <tests/support/TempDir.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp() replaces the X's in place, so it needs a writable, NUL-terminated copy; path_ is
    // then taken from buf, as pattern still ends in XXXXXX.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Make everything writable again first: tests may have locked parts down.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The chmod must come before increment(), which opens the directory to descend into it.
        // Symlinks are skipped because chmod would follow them out of the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& relative) const
{
    return path_ + "/" + relative;
}

std::string TempDir::Write(const std::string& relative, const std::string& content, unsigned mode) const
{
    std::string full = File(relative);
    std::error_code ec;
    fs::create_directories(fs::path(full).parent_path(), ec);
    {
        // The inner scope closes the stream, so the content is flushed before chmod sets the mode
        // regardless of the umask.
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(full.c_str(), mode);
    return full;
}

std::string TempDir::Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> TempDir::Names(const std::string& dir, int* error)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (error != nullptr)
        *error = d == nullptr ? errno : 0;
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}
