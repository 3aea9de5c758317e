// DebianPackage: the package `cpack -G DEB` makes from this build, in a
// directory of the test's own, and what dpkg-deb says about it.
#pragma once

#include <ProgramRun.h>

#include <set>
#include <string>

class DebianPackage {
public:
    // Empty when cpack and dpkg-deb are both there, else what is missing.
    static std::string MissingTools();

    // Runs cpack on the build into `dir`; check error() afterwards.
    explicit DebianPackage(const std::string& dir);

    const std::string& error() const { return fError; }
    const std::string& File() const { return fFile; } // the .deb
    std::string FileName() const;                     // its leaf name

    std::set<std::string> Paths() const;              // dpkg-deb -c, as "/usr/bin/..."
    std::string Field(const std::string& name) const; // dpkg-deb -f
    // Unpacks into `root` (dpkg-deb -x); empty on success, else why.
    std::string Unpack(const std::string& root) const;

    // Runs a program to its end; a bare name is looked up on PATH.
    static ProgramResult Run(std::vector<std::string> argv, int timeoutSeconds = 120);
    // The full path of `program` on PATH, or "" when it is not there.
    static std::string Which(const std::string& program);

private:
    std::string fFile;
    std::string fError;
};
