// MaildStart: runs vexamund-maild with a settings file until it either
// serves its socket or exits, for start-up checks. The daemon is stopped
// (process group killed) when the object goes away.
#pragma once

#include <Subprocess.h>

#include <memory>
#include <string>
#include <vector>

class MaildStart {
public:
    // Starts `vexamund-maild --config config --socket socket` with its
    // output in `log`, plus `extra` arguments. `shell_prefix`, when not
    // empty, is a shell snippet run before exec (for example "ulimit -c unlimited").
    MaildStart(const std::string& config, const std::string& socket, const std::string& log,
               const std::string& shell_prefix = "", const std::string& cwd = "");

    // -1 when it serves the socket, else its exit code (128 + signal).
    int Outcome();
    pid_t pid() const { return process_->pid(); }
    std::string log() const;
    void Stop();

private:
    std::string socket_, log_;
    std::unique_ptr<Subprocess> process_;
};
