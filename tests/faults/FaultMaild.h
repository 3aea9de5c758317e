// FaultMaild: a real vexamund-maild for the fault runs, with its settings
// file, Maildir, state, outbox and socket in one test directory.
//
// It can be SIGKILLed and started again on the same files. With
// Options::private_maildir_fs the daemon runs in its own mount namespace
// (unshare -m, root only) where a small tmpfs is mounted over its Maildir;
// the test reads that Maildir through /proc/<pid>/root (MaildirView) and
// can remount it read-only at any moment (SetMaildirReadOnly). The outbox
// can have such a file system of its own too (private_outbox_fs).
#pragma once

#include <tests/support/MaildRun.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class FaultMaild {
public:
    struct Options {
        std::string ca_file; // trusted CA for the POP3 server
        std::string smtp;    // smtp setting, may be empty
        int io_timeout_s = 2;
        bool private_maildir_fs = false; // tmpfs over the Maildir (root only)
        bool private_state_fs = false;   // a tmpfs over the state directory too
        bool private_outbox_fs = false;  // a tmpfs over the outbox too
        std::string tmpfs_size = "1m";
        bool keep_on_server = false;
    };

    // Options for a daemon whose Maildir is a private tmpfs of `size`
    // (root only: CanUsePrivateFs).
    static Options PrivateMaildir(const std::string& size);

    FaultMaild(std::string dir, Options options);
    ~FaultMaild(); // kills the daemon
    FaultMaild(const FaultMaild&) = delete;
    FaultMaild& operator=(const FaultMaild&) = delete;

    // Starts the daemon and waits until it serves its socket; points the
    // mail calls of this process at it. False (with the log in error()) on failure.
    bool Start();
    void Kill(); // SIGKILL, then reaps it
    // The daemon's pid, -1 when none; safe to read from any thread (the
    // fault proxy's callbacks kill it from theirs).
    pid_t pid() const { return pid_; }
    std::string error() const;
    // A call for FaultProxy::Arm: sends `signal` to the daemon running at
    // the moment of the call (from the proxy's thread).
    std::function<void()> SignalCall(int signal);

    std::string Maildir() const { return dir_ + "/Maildir"; } // as the daemon sees it
    std::string MaildirView() const;                          // where this process reads it
    std::string StateView() const;                            // the state directory, likewise
    std::string OutboxView() const;                           // the outbox, likewise
    // Every message delivered so far (new/ and cur/), taken out of the
    // Maildir: the next call gives only what came since.
    std::vector<std::string> TakeDelivered() const;
    std::string Outbox() const { return dir_ + "/outbox"; }
    std::string Sent() const { return dir_ + "/sent"; }
    std::string Log() const { return dir_ + "/maild.log"; }
    const std::string& dir() const { return dir_; }

    // Remounts the private Maildir file system; 0 or the tool's exit code.
    int SetMaildirReadOnly(bool read_only);
    int SetOutboxReadOnly(bool read_only); // likewise, for private_outbox_fs

    // True when this process may run private_maildir_fs daemons.
    static bool CanUsePrivateFs(std::string* why);

private:
    int Remount(const std::string& path, bool read_only);
    std::string View(bool private_fs, const std::string& path) const;

    std::string dir_;
    Options options_;
    std::unique_ptr<MaildRun> process_;
    std::atomic<pid_t> pid_ {-1};
};
