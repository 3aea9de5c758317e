// ProgramRun: runs a program to completion with its own environment and
// collects its standard output and standard error separately. A program
// that does not end within the deadline is killed, so a test never hangs.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct ProgramResult {
    int status = -1; // exit code, 128 + signal when killed, -1 when it could not start
    bool timedOut = false;
    std::string out; // standard output
    std::string err; // standard error
};

class ProgramRun {
public:
    explicit ProgramRun(std::vector<std::string> argv);

    // Adds or replaces one variable of the child's environment (which starts
    // as a copy of this process's).
    ProgramRun& Env(const std::string& name, const std::string& value);
    ProgramRun& Unset(const std::string& name);
    ProgramRun& Input(std::string text); // standard input (default: empty)
    // Standard output is a pipe whose reading end is already closed, as
    // after `program | head -1` has read its line.
    ProgramRun& ClosedOutput();
    // Stores the child's pid in *pid once it runs (read from any thread).
    ProgramRun& Pid(std::atomic<int>* pid);
    // Calls seen() on the thread in Wait() with the child's standard error
    // so far, each time more of it arrives: a test waits on a line the
    // program writes while it runs.
    ProgramRun& OnErr(std::function<void(const std::string& err)> seen);
    // Runs the program as `uid` (OtherUser::Become; this process must be
    // root); status 127 when the switch fails.
    ProgramRun& AsUser(uid_t uid);

    ProgramResult Wait(int timeoutSeconds = 120);

private:
    std::vector<std::string> fArgv;
    std::vector<std::pair<std::string, std::string>> fEnv;
    std::vector<std::string> fUnset;
    std::string fInput;
    bool fClosedOutput = false;
    std::atomic<int>* fPid = nullptr;
    std::function<void(const std::string&)> fOnErr;
    std::optional<uid_t> fUser;
};
