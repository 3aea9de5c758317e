// DebianPackage: the package a new user makes with the README's commands,
// and what dpkg-deb says about it. The source tree is configured afresh as
// the README says (a Release build), with GoogleTest and Google Benchmark
// hidden from CMake as on a system that has only the packages of
// `scripts/install-deps --build`, built, and packaged by `cpack -G DEB`,
// all in directories of the test's own.
#pragma once

#include <tests/e2e/ProgramRun.h>

#include <set>
#include <string>

class DebianPackage {
public:
    // Empty when cpack and dpkg-deb are both there, else what is missing.
    static std::string MissingTools();

    // Configures and builds the source tree in `build`, then runs cpack on
    // it into `dir`; check error() afterwards.
    DebianPackage(const std::string& build, const std::string& dir);

    const std::string& error() const { return fError; }
    const std::string& BuildDirectory() const { return fBuild; }
    const std::string& ConfigureOutput() const { return fConfigureOutput; }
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
    std::string fBuild;
    std::string fConfigureOutput;
    std::string fFile;
    std::string fError;
};
