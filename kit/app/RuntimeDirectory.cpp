/*
 * Computes per-user paths from the environment, the effective uid and a hash of the signature.
 * Only PrepareRuntimeDirectory creates anything, so code that binds a socket must run it first.
 */
#include <kit/app/RuntimeDirectory.h>

#include <kit/support/PeerCredentials.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::string RuntimeDirectoryPath()
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat st;
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
            return std::string(runtime) + "/vexamund";
    }
    return "/tmp/vexamund-" + std::to_string(geteuid());
}

std::string PrepareRuntimeDirectory()
{
    std::string dir = RuntimeDirectoryPath();
    // An existing directory is accepted here because the check below judges old and new ones
    // alike.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    return PrivateDirectoryProblem(dir, geteuid()).empty() ? dir : std::string();
}

uint64 NameHash(const std::string& text)
{
    uint64 hash = 1469598103934665603ull;
    // Unsigned, so bytes from 0x80 up are not sign-extended into the hash.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string ApplicationSocketPath(const std::string& signature)
{
    char name[40];
    // 5 + 16 + 5 characters and the terminator take 27 of the 40 bytes.
    snprintf(name, sizeof name, "/app-%016llx.sock", static_cast<unsigned long long>(NameHash(signature)));
    return RuntimeDirectoryPath() + name;
}
