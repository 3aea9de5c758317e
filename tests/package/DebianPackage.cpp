/*
 * Makes a .deb from the source tree and answers questions about it through dpkg-deb. The
 * constructor configures, builds and packs in that order, and the first step that fails leaves its
 * output in fError and ends the work. On success fFile holds the path of the package, which the
 * query methods pass to dpkg-deb. Every command goes through Run, which finds bare names with
 * Which.
 */
#include <tests/package/DebianPackage.h>

#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <unistd.h>

std::string DebianPackage::Which(const std::string& program)
{
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current directory, so ":/bin" tries "./program" first.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

ProgramResult DebianPackage::Run(std::vector<std::string> argv, int timeoutSeconds)
{
    // A name with a slash is used as given. One that Which can't find stays bare, and the failure
    // then shows in the result of the run.
    if (!argv.empty() && argv[0].find('/') == std::string::npos) {
        std::string full = Which(argv[0]);
        if (!full.empty())
            argv[0] = full;
    }
    return ProgramRun(std::move(argv)).Wait(timeoutSeconds);
}

std::string DebianPackage::MissingTools()
{
    // Each entry starts with a space, so a caller that prints the list drops the first character.
    std::string missing;
    if (access(VX_CMAKE, X_OK) != 0)
        missing += " cmake (" VX_CMAKE ")";
    if (access(VX_CPACK, X_OK) != 0)
        missing += " cpack (" VX_CPACK ")";
    if (Which("dpkg-deb").empty())
        missing += " dpkg-deb";
    return missing;
}

DebianPackage::DebianPackage(const std::string& build, const std::string& dir) : fBuild(build)
{
    // The README's commands. CMAKE_DISABLE_FIND_PACKAGE_<name> makes
    // find_package act as if the package were not installed (and fails one
    // that is REQUIRED).
    ProgramResult configure =
        Run({VX_CMAKE, "-S", VX_SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
             "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"},
            300);
    // Stored before the status is checked, so the output can be read after a failed configure too.
    fConfigureOutput = configure.out + configure.err;
    if (configure.status != 0) {
        fError = "configuring without GoogleTest and Google Benchmark failed (" + std::to_string(configure.status) +
                 "):\n" + fConfigureOutput;
        return;
    }
    ProgramResult built = Run({VX_CMAKE, "--build", build, "-j4"}, 1200);
    if (built.status != 0) {
        fError = "the build failed (" + std::to_string(built.status) + "):\n" + built.out + built.err;
        return;
    }
    // CPackConfig.cmake is written into the build directory by the configure step, so cpack can't
    // run before it.
    ProgramResult r = Run({VX_CPACK, "-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", dir}, 300);
    if (r.status != 0) {
        fError = "cpack failed (" + std::to_string(r.status) + "):\n" + r.out + r.err;
        return;
    }
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        fError = "no output directory " + dir;
        return;
    }
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        // The size test keeps size() - 4 from wrapping on short names and passes over a file
        // called just ".deb".
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) {
            // Any .deb already in the directory counts as well, so `dir` must hold none
            // beforehand. The loop goes on after a second find, and fFile ends as the last one
            // read.
            if (!fFile.empty())
                fError = "more than one package: " + fFile + " and " + name;
            fFile = dir + "/" + name;
        }
    }
    closedir(listing);
    if (fFile.empty())
        fError = "cpack made no .deb:\n" + r.out;
}

std::string DebianPackage::FileName() const
{
    // With no package rfind gives npos, and npos + 1 wraps to 0, so the result is an empty string.
    return fFile.substr(fFile.rfind('/') + 1);
}

std::set<std::string> DebianPackage::Paths() const
{
    // Each line: mode owner size date time ./path [-> target]
    std::set<std::string> paths;
    std::istringstream lines(Run({"dpkg-deb", "-c", fFile}).out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(" ./");
        if (at == std::string::npos)
            continue;
        // Skips the space and the dot but keeps the slash: " ./usr/bin/" becomes "/usr/bin/", and
        // "/usr/bin" once the end slash is dropped below.
        std::string path = line.substr(at + 2);
        if (size_t arrow = path.find(" -> "); arrow != std::string::npos)
            path.resize(arrow);
        // The length test keeps the root entry "/" from becoming an empty path.
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        paths.insert(path);
    }
    return paths;
}

std::string DebianPackage::Field(const std::string& name) const
{
    // Only the output is used, so a field the package lacks comes back as an empty string.
    std::string value = Run({"dpkg-deb", "-f", fFile, name}).out;
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

std::string DebianPackage::Unpack(const std::string& root) const
{
    ProgramResult r = Run({"dpkg-deb", "-x", fFile, root});
    return r.status == 0 ? std::string() : "dpkg-deb -x failed: " + r.err;
}
