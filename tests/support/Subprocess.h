// Subprocess: a child process owned by a test.
//
// The child runs in its own process group and gets SIGKILL if the test
// process dies (PR_SET_PDEATHSIG), so no server outlives a crashed test. The
// destructor stops the whole group: SIGTERM, a grace period, then SIGKILL,
// and reaps the child.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class Subprocess {
public:
    // Starts argv[0] (searched in PATH) with the given arguments. stdout and
    // stderr go to `log_file` (appended) or to /dev/null when it is empty;
    // stdin is /dev/null. Check running() / pid() for success.
    explicit Subprocess(const std::vector<std::string>& argv, const std::string& log_file = "");
    ~Subprocess(); // Stop()
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }
    bool running(); // not yet exited (reaps if it has)
    // SIGTERM to the process group, wait up to grace_ms, then SIGKILL.
    // Returns the wait() status, or -1 when there was no child.
    int Stop(int grace_ms = 3000);
    // Waits for the child to exit by itself; returns its exit code, or
    // 128 + signal, or -1 when there is no child.
    int Wait();

    // Runs argv to completion (output to log_file or /dev/null) and returns
    // its exit code (128 + signal when killed, -1 when it could not start).
    static int Run(const std::vector<std::string>& argv, const std::string& log_file = "");

private:
    pid_t pid_ = -1;
    int status_ = -1;
};
