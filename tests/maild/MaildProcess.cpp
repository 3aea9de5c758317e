/*
 * Runs the daemon binary as a child process and polls it against a deadline. The constructor
 * starts it, WaitUntilServing probes its socket, and Terminate signals it, then shares
 * WaitForExit's polling. The two free functions work on a socket path alone and need no daemon.
 */
#include "MaildProcess.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

bool Address(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    // The zeroed array must keep one byte for the ending NUL: with Linux's 108 bytes, 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

bool Connectable(const std::string& path) {
    sockaddr_un address;
    if (!Address(path, &address)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

bool MakeStaleSocket(const std::string& path) {
    sockaddr_un address;
    if (!Address(path, &address)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Closing does not unlink the file bind created, so later connects find it but are refused.
    close(fd);
    return ok;
}

MaildProcess::MaildProcess(const std::vector<std::string>& args, const std::string& log_file) {
    std::vector<std::string> argv{VX_MAILD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Subprocess>(argv, log_file);
}

bool MaildProcess::WaitUntilServing(const std::string& socket) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the probe, so a daemon already seen to have exited ends the wait early.
        if (!process_->running()) return false;
        if (Connectable(socket)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int MaildProcess::WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_->running()) return process_->Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_->Stop(0);
    // Exit codes run from 0 to 255, so -2 cannot be mistaken for one.
    return -2;
}

int MaildProcess::Terminate() {
    // kill with pid 0 would signal the test's own process group, and -1 nearly every process.
    if (process_->pid() > 0) kill(process_->pid(), SIGTERM);
    return WaitForExit();
}
