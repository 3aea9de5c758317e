// CommandLine: the start of every one of our programs' command lines, on
// CLI11. The program adds its options to App() and calls Parse, which does
// what each program does alike:
//   --help     the help text on standard output, exit status 0;
//   --version  "NAME VERSION" on standard output, exit status 0;
//   otherwise  a bad command line: CLI11's error and the hint to run with
//              --help on standard error, and the program's own usage status
//              (EX_USAGE for most; 2 where the program's page says so).
//
// Untrusted input: argv. CLI11 may quote an argument back in its error
// text; an argument that holds a secret never belongs on a command line.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

class CommandLine {
public:
    // `name` is the program's name (the usage line, the version line).
    CommandLine(const std::string& description, const std::string& name, const std::string& version);

    CLI::App& App() { return fApp; }

    // Parses argv: nullopt to go on with the options filled in, or the
    // status the program exits with (after --help, --version or a bad
    // command line, the text printed as above).
    std::optional<int> Parse(int argc, char** argv, int usageStatus);

private:
    CLI::App fApp;
};
