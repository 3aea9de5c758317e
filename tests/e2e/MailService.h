// MailService: a private vexamund-maild process for one test, with its own
// settings file, state, Maildir, outbox and socket in the test's directory.
#pragma once

#include <tests/support/MaildRun.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

class MailService {
public:
    struct Options {
        std::string program; // empty: the vexamund-maild of this build
        std::string caFile;
        std::string smtp; // empty: no SMTP server configured
        bool allowPlaintext = false;
        int ioTimeout = 20;
        int connectTimeout = 5; // for SMTP this also covers waiting for the greeting
        std::string extra;      // more settings lines, appended ([[account]] entries)
    };

    MailService(const std::string& dir, const Options& options);
    ~MailService();

    // Starts the service, waits until its socket answers and points this
    // process's mail calls at it. A failure carries the service's log; a
    // test cannot go on without the service, so callers ASSERT_TRUE it.
    [[nodiscard]] ::testing::AssertionResult Start();
    void Kill(); // SIGKILL, like a crash
    void Stop(); // SIGTERM, as systemd stops it; waits for the exit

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
