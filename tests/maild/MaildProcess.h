// MaildProcess: a real vexamund-maild started by a test, killed with its
// process group when the object goes away (Subprocess).
#pragma once

#include <Subprocess.h>

#include <memory>
#include <string>
#include <vector>

class MaildProcess {
public:
    // Starts the daemon binary with `args`; stdout and stderr are appended
    // to `log_file`.
    MaildProcess(const std::vector<std::string>& args, const std::string& log_file);

    // Waits until `socket` accepts connections (true) or the daemon exits or
    // 20 s pass (false).
    bool WaitUntilServing(const std::string& socket);

    // Waits up to 20 s for the daemon to exit by itself and returns its exit
    // code (128 + signal when killed); -2 if it was still running (it is
    // killed then).
    int WaitForExit();

    // SIGTERM, then its exit code as above.
    int Terminate();

    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<Subprocess> process_;
};

// True when something accepts a connection on the Unix socket `path`.
bool Connectable(const std::string& path);

// A socket file at `path` that nobody listens on (bound, then closed).
bool MakeStaleSocket(const std::string& path);
