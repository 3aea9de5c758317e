// DovecotServer: a private Dovecot POP3 (and, when asked, IMAP) server for
// one test, on 127.0.0.x.
//
// Everything lives in its own temporary directory: configuration, base and
// state directories, the log, a test CA with a server certificate for
// "localhost" (SAN DNS:localhost, IP:127.0.0.1), a passwd-file with
// {PLAIN} passwords and one Maildir per user. Three listeners on free ports:
//   pop3s_port()  implicit TLS on 127.0.0.1
//   pop3_port()   plain POP3 on 127.0.0.1 offering STLS
//   plain_port()  POP3 without any TLS on plain_address() (127.0.0.2;
//                 Dovecot switches TLS off per local address)
// With Options::imap, three more for Dovecot's imap on the same mailboxes:
//   imaps_port()       implicit TLS on 127.0.0.1
//   imap_port()        plain IMAP on 127.0.0.1 offering STARTTLS
//   imap_plain_port()  IMAP without any TLS on plain_address()
// (dovecot-imapd must be installed; scripts/install-deps installs it).
// Works as root (login processes run as a system user, mail as "nobody")
// and as a normal user (everything as that user, no chroot). Several
// instances can run at once. The destructor stops the server (SIGTERM,
// then SIGKILL) and removes the directory.
//
// Test messages are put in place by writing files into the user's Maildir
// new/ directly (AddMessage) before a session.
#pragma once

#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class DovecotServer {
public:
    struct User {
        std::string name;
        std::string password; // a test password, kept in the passwd-file ("{SCHEME}..." for a hash)
    };
    struct Options {
        std::vector<User> users {{"alice", "alice-secret"}};
        bool self_signed = false; // serve a certificate no CA vouches for
        // The name the server certificate is for; any other than "localhost"
        // also leaves out IP:127.0.0.1, for name-mismatch tests.
        std::string cert_name = "localhost";
        // Dovecot's default starts a login process (with TLS keys of its
        // own) for every connection, so no TLS session outlives one
        // connection. false: one login process serves them all (Dovecot's
        // "performance mode"), and resumes sessions it issued.
        bool login_process_per_connection = true;
        // Take a message's UIDL from its X-UIDL header where it has one, as
        // a server that moved mail from another one does: two copies of one
        // mail then share a UIDL, and a long header gives a long UIDL.
        bool uidl_from_header = false;
        // The SASL mechanisms offered (Dovecot's auth_mechanisms).
        std::string auth_mechanisms = "plain";
        // Appended to the configuration as it stands (later settings win).
        std::string extra_config;
        // Serve IMAP as well (the three imap listeners above).
        bool imap = false;
    };

    // Starts the server and waits until it accepts connections; check ok().
    explicit DovecotServer(Options options);
    DovecotServer() : DovecotServer(Options {}) { }
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; } // why it did not start (with the log)

    uint16_t pop3s_port() const { return pop3s_port_; }
    uint16_t pop3_port() const { return pop3_port_; }
    uint16_t plain_port() const { return plain_port_; }
    uint16_t imaps_port() const { return imaps_port_; }           // 0 without Options::imap
    uint16_t imap_port() const { return imap_port_; }             // 0 without Options::imap
    uint16_t imap_plain_port() const { return imap_plain_port_; } // 0 without Options::imap
    static const char* plain_address() { return "127.0.0.2"; }
    const std::string& ca_file() const { return ca_->ca_file(); } // trust this to accept the server
    TestCa& ca() { return *ca_; }
    const std::string& dir() const { return dir_->path(); }

    // Writes `content` as a new message of `user` (exactly these bytes; use
    // CRLF line ends as a real MTA would). Returns the file's path.
    std::string AddMessage(const std::string& user, const std::string& content);
    // The same for a message already in a file (moved in, or copied when it
    // is on another file system), so big messages need not be in memory.
    std::string AddMessageFile(const std::string& user, const std::string& source);
    // The same in the folder `folder` of `user` (Maildir++: the directory
    // ".folder" beside INBOX's), made when missing; seen over IMAP only.
    std::string AddFolderMessage(const std::string& user, const std::string& folder, const std::string& content);
    // Saves `content` into the mailbox `mailbox` of `user` through Dovecot
    // itself (doveadm mailbox create, then doveadm save): the name is UTF-8,
    // with Dovecot's hierarchy separator ("."), and Dovecot chooses the
    // folder's name on disk. An empty text when saved, else doveadm's words.
    std::string SaveToMailbox(const std::string& user, const std::string& mailbox, const std::string& content);
    // Messages in that mailbox as Dovecot counts them (doveadm mailbox
    // status); -1 when doveadm fails.
    long MailboxMessages(const std::string& user, const std::string& mailbox) const;
    // Messages of `user` still on the server (new/ plus cur/), in INBOX or
    // in `folder`.
    size_t CountMessages(const std::string& user, const std::string& folder = "") const;
    std::string maildir(const std::string& user) const;
    std::string Log() const;

private:
    bool Start();
    void WriteConfig() const;
    bool WaitReady(size_t log_before);
    std::string Publish(const std::string& user, const std::string& tmp, const std::string& folder = "");
    std::string FolderDir(const std::string& user, const std::string& folder) const;
    // Runs doveadm with this server's configuration (standard input from
    // `input`, a file, when given); its exit code, its output in *out.
    int Doveadm(const std::vector<std::string>& args, std::string* out, const std::string& input = "") const;

    Options options_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<Subprocess> process_;
    TestCa::Pair cert_;
    uint16_t pop3s_port_ = 0, pop3_port_ = 0, plain_port_ = 0;
    uint16_t imaps_port_ = 0, imap_port_ = 0, imap_plain_port_ = 0;
    bool root_ = false;
    unsigned mail_uid_ = 0, mail_gid_ = 0;
    std::string mail_user_, mail_group_, internal_user_, internal_group_, login_user_;
    unsigned internal_uid_ = 0, internal_gid_ = 0;
    unsigned sequence_ = 0;
    bool ok_ = false;
    std::string error_;
};
