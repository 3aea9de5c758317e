// SleepingCommand: a program for password_command or client_secret_command
// that never prints its secret, as a password manager waiting for a PIN
// nobody types: it writes its pid to a file and sleeps for ten minutes. A
// test waits until it runs, stops the program that started it, and asks
// whether it is gone. The destructor kills it when it is still there (after
// a failed run only), so no test leaves it behind.
#pragma once

#include <tests/support/TempDir.h>

#include <chrono>
#include <string>
#include <sys/types.h>

class SleepingCommand {
public:
    explicit SleepingCommand(const TempDir& dir);
    ~SleepingCommand();
    SleepingCommand(const SleepingCommand&) = delete;
    SleepingCommand& operator=(const SleepingCommand&) = delete;

    // The TOML array that runs it, for the settings file.
    std::string Toml() const;
    // Waits until it runs (its pid is in the file); its pid, or -1 when it
    // was not started within `limit`.
    pid_t WaitRunning(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // kill(pid, 0) fails with ESRCH: the process has ended and whoever
    // started it has reaped it.
    static bool Reaped(pid_t pid);

private:
    std::string fPidFile;
    pid_t fPid = -1;
};
