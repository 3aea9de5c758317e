// MaildRun: a real vexamund-maild process started by a test: its settings
// file written, the process started, waited for until it serves its socket,
// and stopped. MailService, the one way a test has a serving service, runs
// on it; a test starts MaildRun itself only for a run that is not meant to
// serve as usual (settings it must refuse, odd command lines, a wrapper).
// The daemon runs in its own process group and is SIGKILLed with it when the
// object goes away, also when a test fails (Subprocess).
#pragma once

#include <tests/support/Subprocess.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class MaildRun {
public:
    // The built vexamund-maild executable.
    static std::string Binary();

    // What the settings file says. Every place the daemon writes is under
    // the directory it is written to: Maildir/, outbox/, sent/, state/.
    struct Settings {
        std::string caFile;
        std::string smtp;      // empty: no SMTP server
        std::string smtpLogin; // empty: the daemon's default
        bool allowPlaintext = false;
        bool keepOnServer = false;
        int connectTimeout = 5;
        int ioTimeout = 20;
        std::string extra; // more lines, written as they are
    };
    // Writes `dir`/maild.toml (mode 0600) and returns its path; makes the
    // Maildir, state and outbox directories (the outbox also serves as a
    // mount point for a private file system).
    static std::string WriteSettings(const std::string& dir, const Settings& settings);

    struct Launch {
        std::vector<std::string> args; // after the executable's name
        std::string log;               // stdout and stderr appended; empty: /dev/null
        // Run in front of the daemon: the wrapper's last word is handed the
        // daemon's command line ("$@"), for example {"unshare", "-m", "sh",
        // "-c", "mount ... && exec \"$@\"", "sh"}.
        std::vector<std::string> wrapper;
    };
    // `program`: another vexamund-maild executable (an installed one);
    // empty: Binary().
    explicit MaildRun(const Launch& launch, const std::string& program = {});
    // `--config config --socket socket`, output to log.
    MaildRun(const std::string& config, const std::string& socket, const std::string& log);
    ~MaildRun();
    MaildRun(const MaildRun&) = delete;
    MaildRun& operator=(const MaildRun&) = delete;

    // Waits until something accepts connections on the Unix socket `socket`
    // (true), or the daemon exits or `limit` passes (false).
    bool WaitUntilServing(const std::string& socket, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Like WaitUntilServing: -1 when it serves the socket, its exit code
    // (128 + signal) when it exited first, -2 when the limit passed.
    int Outcome(const std::string& socket, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits up to `limit` for the daemon to exit by itself and returns its
    // exit code (128 + signal when killed); -2 if it was still running (it
    // is killed then).
    int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // SIGTERM, then WaitForExit.
    int Terminate();
    // SIGKILL, like a crash, and reaps it.
    void Kill();

    // Points the mail calls of this process at `socket`
    // (VEXAMUND_MAIL_SOCKET).
    static void UseForMailCalls(const std::string& socket);

    // The daemon's peak resident size so far (VmHWM), in KiB; -1 when it
    // cannot be read (not running).
    long PeakResidentKb() const;

    pid_t pid() const { return fPid; }
    const std::string& Log() const { return fLog; }

private:
    std::unique_ptr<Subprocess> fProcess;
    pid_t fPid = -1;
    std::string fLog;
};
