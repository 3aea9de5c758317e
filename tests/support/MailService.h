// MailService: the one way a test has a serving vexamund-maild: a private
// process for one test, with its own settings file, state, Maildir, outbox,
// socket and log in the test's directory. MaildRun is the process under it;
// a test uses MaildRun alone only for a run that is not meant to serve (a
// daemon that must refuse its settings, odd command lines, wrappers).
#pragma once

#include <tests/support/MaildRun.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

class MailService {
public:
    // What MaildRun::WriteSettings writes (caFile, smtp, timeouts, extra
    // lines with [[account]] entries, ...), and:
    struct Options : MaildRun::Settings {
        std::string program; // empty: the vexamund-maild of this build
        // A settings file the test wrote itself: the service reads it as it
        // is (the daemon's own defaults for what it leaves out) and the
        // fields above are not used. Empty: `dir`/maild.toml from them.
        std::string config;
    };

    // Options for a settings file the test wrote (options.config).
    static Options SettingsFile(const std::string& config);

    // Makes `dir`/run (0700) and, unless options.config names one, writes
    // the settings file; starts nothing.
    MailService(const std::string& dir, const Options& options);
    ~MailService(); // the process, if still running, is SIGKILLed (MaildRun)

    // Starts the service, waits until its socket answers and points this
    // process's mail calls at it. A failure carries the service's log; a
    // test cannot go on without the service, so callers ASSERT_TRUE it.
    [[nodiscard]] ::testing::AssertionResult Start();
    void Kill(); // SIGKILL, like a crash
    void Stop(); // SIGTERM, as systemd stops it; waits for the exit, which must be 0

    // The running daemon: null before Start and after Kill or Stop.
    MaildRun* Process() const { return fProcess.get(); }

    std::string Config() const { return fConfig; }
    std::string Socket() const { return fDir + "/run/mail.sock"; }
    std::string Maildir() const { return fDir + "/Maildir"; }
    std::string Outbox() const { return fDir + "/outbox"; }
    std::string Sent() const { return fDir + "/sent"; }
    std::string Log() const { return fDir + "/maild.log"; }

    // Messages delivered into the Maildir's new/ so far.
    int CountDelivered() const;

private:
    std::string fDir;
    std::string fConfig;
    std::string fProgram; // empty: the built vexamund-maild
    std::unique_ptr<MaildRun> fProcess;
};
