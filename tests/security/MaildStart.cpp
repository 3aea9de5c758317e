/*
 * Starts the daemon through a shell and then polls until it answers a mail call or exits, with
 * each Outcome call pointing the process-wide socket variable at this daemon.
 */
#include "MaildStart.h"

#include <MailKit.h>
#include <TempDir.h>

#include <chrono>
#include <cstdlib>
#include <thread>

MaildStart::MaildStart(const std::string& config, const std::string& socket, const std::string& log,
                       const std::string& shell_prefix, const std::string& cwd)
    : socket_(socket), log_(log) {
    // Paths passed as $0 to $2 need no quoting, and exec makes the pid and exit code the daemon's
    // own.
    std::string script = (cwd.empty() ? "" : "cd '" + cwd + "' && ") + (shell_prefix.empty() ? "" : shell_prefix + " && ") +
                         "exec \"$0\" --config \"$1\" --socket \"$2\"";
    process_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"sh", "-c", script, VX_MAILD_BINARY, config, socket}, log);
}

int MaildStart::Outcome() {
    ::setenv("VEXAMUND_MAIL_SOCKET", socket_.c_str(), 1);
    // 2000 rounds of 10 ms give about 20 seconds, then -2.
    for (int i = 0; i < 2000; ++i) {
        if (!process_->running()) return process_->Wait();
        mail_pop_account probe{};
        if (get_pop_account(&probe, -1) != B_MAIL_NO_DAEMON) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
}

std::string MaildStart::log() const { return TempDir::Read(log_); }

void MaildStart::Stop() { process_->Stop(); }
