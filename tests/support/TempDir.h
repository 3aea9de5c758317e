// TempDir: a private temporary directory (mode 0700), removed with all its
// contents when the object goes away. Made under $TMPDIR (or /tmp).
#pragma once

#include <string>
#include <vector>

class TempDir {
public:
    // Creates "<tmp>/<prefix>XXXXXX". Aborts the test binary if that fails.
    explicit TempDir(const std::string& prefix = "vx-test-");
    ~TempDir(); // removes the whole tree
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative (no check that it exists).
    std::string File(const std::string& relative) const;
    // Writes `content` to path()/relative (creating parent directories);
    // returns the full path.
    std::string Write(const std::string& relative, const std::string& content, unsigned mode = 0600) const;
    // Reads a whole file (any path); empty string if it cannot be read.
    static std::string Read(const std::string& path);
    // The names in a directory (any path) that do not start with a dot,
    // sorted. A directory that cannot be read gives no names and, when
    // `error` is given, its errno there (0 otherwise).
    static std::vector<std::string> Names(const std::string& dir, int* error = nullptr);

private:
    std::string path_;
};
