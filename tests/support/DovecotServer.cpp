/*
 * Runs a private Dovecot for a test, with its configuration, mail, certificates and log under one
 * temporary directory. The constructor picks the accounts, prepares certificates, Maildirs and the
 * passwd-file, then tries to start the process, with new ports and a rewritten configuration on
 * each try. Messages get in either as files moved into a Maildir or through doveadm, which is
 * given the same configuration. The root_ flag decides throughout whether files must be handed to
 * another account, and sequence_ is the shared counter that keeps file names apart.
 */
#include <tests/support/DovecotServer.h>

#include <tests/support/Connectable.h>

#include <tests/support/FreePort.h>
#include <tests/support/WaitUntil.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kDoveadm = "/usr/bin/doveadm";

// An unknown user gives false and leaves both outputs as they were.
bool UserByName(const char* name, unsigned* uid, unsigned* gid)
{
    passwd* pw = ::getpwnam(name);
    if (!pw)
        return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

// A gid without a group entry comes back as its number in text form.
std::string GroupName(unsigned gid)
{
    group* gr = ::getgrgid(gid);
    return gr ? gr->gr_name : std::to_string(gid);
}

// Skipping names with a leading dot drops "." and ".." too. A directory that cannot be opened
// counts as 0, so a missing folder looks like an empty one.
size_t CountFiles(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

} // namespace

DovecotServer::DovecotServer(Options options) : options_(std::move(options))
{
    dir_ = std::make_unique<TempDir>("vx-dovecot-");
    root_ = ::geteuid() == 0;
    // As root, Dovecot's processes run under other accounts. Mode 0711 lets them pass through the
    // directory to their own files without being able to list it.
    if (root_) {
        // Dovecot refuses root for login processes and mail users.
        ::chmod(dir_->path().c_str(), 0711);
        if (!UserByName("nobody", &mail_uid_, &mail_gid_)) {
            error_ = "no user 'nobody' for mail";
            return;
        }
        mail_user_ = "nobody";
        mail_group_ = GroupName(mail_gid_);
        internal_user_ = UserByName("dovecot", &internal_uid_, &internal_gid_) ? "dovecot" : "nobody";
        // The failed lookup of "dovecot" set no ids, so those of the fallback account are fetched
        // here.
        if (internal_user_ == "nobody")
            UserByName("nobody", &internal_uid_, &internal_gid_);
        internal_group_ = GroupName(internal_gid_);
        // The ids are thrown away: the configuration needs just the login user's name, and the
        // lookup tells whether it exists.
        unsigned u = 0, g = 0;
        login_user_ = UserByName("dovenull", &u, &g) ? "dovenull" : "nobody";
    } else {
        passwd* pw = ::getpwuid(::geteuid());
        mail_uid_ = internal_uid_ = ::geteuid();
        mail_gid_ = internal_gid_ = ::getegid();
        mail_user_ = internal_user_ = login_user_ = pw ? pw->pw_name : std::to_string(::geteuid());
        mail_group_ = internal_group_ = GroupName(mail_gid_);
    }
    ::mkdir(dir_->File("certs").c_str(), 0700);
    ca_ = std::make_unique<TestCa>(dir_->File("certs"));
    const std::string san = options_.cert_name == "localhost" ? "IP:127.0.0.1" : "";
    cert_ = options_.self_signed ? ca_->SelfSigned("server", options_.cert_name, san)
                                 : ca_->Issue("server", options_.cert_name, san);

    std::string passwd;
    for (const User& user : options_.users) {
        // A password that starts with "{" is taken to name its own scheme and goes in as it is;
        // "secret" for user ann becomes "ann:{PLAIN}secret:::::". The empty fields leave uid, gid
        // and home to default_fields in the configuration.
        passwd += user.name + (user.password.rfind("{", 0) == 0 ? ":" : ":{PLAIN}") + user.password + ":::::\n";
        std::string md = maildir(user.name);
        // The empty entry comes first because the Maildir itself must exist before its three
        // subdirectories.
        for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
            std::string p = md + sub;
            ::mkdir(dir_->File("mail").c_str(), 0755);
            ::mkdir(p.c_str(), 0700);
            if (root_ && ::chown(p.c_str(), mail_uid_, mail_gid_) != 0) {
                error_ = "cannot hand the Maildir to the mail user";
                return;
            }
        }
    }
    std::string pw_file = dir_->Write("passwd", passwd, 0600);
    // With mode 0600 the file is readable by its owner alone, so Dovecot's internal user has to
    // own it to check logins.
    if (root_ && ::chown(pw_file.c_str(), internal_uid_, internal_gid_) != 0) {
        error_ = "cannot hand the passwd-file to Dovecot's user";
        return;
    }
    // A port found free can be taken by another process before Dovecot binds it, so a failed start
    // is tried again with new ports, three times at most.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt)
        ok_ = Start();
}

// Stops the process explicitly, before the members are destroyed and dir_ with them.
DovecotServer::~DovecotServer()
{
    process_.reset(); // SIGTERM, wait, SIGKILL
}

std::string DovecotServer::maildir(const std::string& user) const
{
    return dir_->File("mail/" + user);
}

std::string DovecotServer::Log() const
{
    return TempDir::Read(dir_->File("dovecot.log"));
}

// Replaces the file of an earlier try. The ports, accounts and certificate must be set by then,
// since their values are written out as text.
void DovecotServer::WriteConfig() const
{
    const std::string& d = dir_->path();
    std::ofstream c(dir_->File("dovecot.conf"), std::ios::trunc);
    // The "<" before the certificate and key paths makes Dovecot read the files' contents. No auth
    // cache and no failure delay mean that each login is checked afresh and a wrong password is
    // answered at once. Without root a process cannot chroot, hence the empty chroot lines;
    // service_count = 0 lets one login process serve many connections.
    c << "base_dir = " << d << "/run\n"
      << "state_dir = " << d << "/state\n"
      << "instance_name = vx-" << ::getpid() << "-" << pop3s_port_ << "\n"
      << "log_path = " << d << "/dovecot.log\n"
      << "protocols = pop3" << (options_.imap ? " imap" : "") << "\n"
      << "listen = 127.0.0.1\n"
      << "ssl = yes\n"
      << "ssl_cert = <" << cert_.cert << "\n"
      << "ssl_key = <" << cert_.key << "\n"
      << "disable_plaintext_auth = no\n"
      << "auth_mechanisms = " << options_.auth_mechanisms << "\n"
      << "auth_cache_size = 0\n"
      << "auth_failure_delay = 0\n"
      << "first_valid_uid = " << mail_uid_ << "\n"
      << "first_valid_gid = " << mail_gid_ << "\n"
      << "default_internal_user = " << internal_user_ << "\n"
      << "default_internal_group = " << internal_group_ << "\n"
      << "default_login_user = " << login_user_ << "\n"
      << "mail_location = maildir:" << d << "/mail/%u\n"
      << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/passwd\n}\n"
      << "userdb {\n  driver = passwd-file\n  args = " << d << "/passwd\n"
      << "  default_fields = uid=" << mail_uid_ << " gid=" << mail_gid_ << " home=" << d << "/mail/%u\n}\n"
      << "service pop3-login {\n"
      << (root_ ? "" : "  chroot =\n") << (options_.login_process_per_connection ? "" : "  service_count = 0\n")
      << "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << pop3_port_ << "\n  }\n"
      << "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " << pop3s_port_ << "\n    ssl = yes\n  }\n"
      << "  inet_listener pop3plain {\n    address = " << plain_address() << "\n    port = " << plain_port_ << "\n  }\n"
      << "}\n";
    if (options_.imap)
        c << "service imap-login {\n"
          << (root_ ? "" : "  chroot =\n") << (options_.login_process_per_connection ? "" : "  service_count = 0\n")
          << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << imap_port_ << "\n  }\n"
          << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << imaps_port_ << "\n    ssl = yes\n  }\n"
          << "  inet_listener imapplain {\n    address = " << plain_address() << "\n    port = " << imap_plain_port_
          << "\n  }\n"
          << "}\n";
    // Dovecot matches this block by local address and not by port, which is why the listeners
    // without TLS are bound to plain_address().
    c << "local " << plain_address() << " {\n  ssl = no\n}\n";
    if (options_.uidl_from_header)
        c << "pop3_reuse_xuidl = yes\n";
    if (!root_)
        c << "service anvil {\n  chroot =\n}\n";
    // Comes last, so that a test's setting overrides the same one written above.
    c << options_.extra_config;
}

// Makes one attempt: ports first, because WriteConfig writes them out, then the process, then the
// wait. On failure the process is stopped and error_ takes its output and the log.
bool DovecotServer::Start()
{
    pop3s_port_ = FreePort::Get();
    pop3_port_ = FreePort::Get();
    plain_port_ = FreePort::Get();
    if (options_.imap) {
        imaps_port_ = FreePort::Get();
        imap_port_ = FreePort::Get();
        imap_plain_port_ = FreePort::Get();
    }
    WriteConfig();
    // The log is kept between attempts, so its present size marks where this attempt's lines
    // begin; otherwise an earlier "starting up" would count.
    const size_t log_before = TempDir::Read(dir_->File("dovecot.log")).size();
    // -F keeps Dovecot in the foreground, so that the Subprocess holds the server itself and not a
    // parent that exits at once.
    process_ = std::make_unique<Subprocess>(std::vector<std::string> {kDovecot, "-F", "-c", dir_->File("dovecot.conf")},
                                            dir_->File("dovecot.out"));
    if (WaitReady(log_before))
        return true;
    process_.reset();
    error_ = "Dovecot did not start:\n" + TempDir::Read(dir_->File("dovecot.out")) + Log();
    return false;
}

// The lambda's result ends the wait, while ready tells success. A process that has died returns
// true with ready still false, so the caller learns of it without sitting out the 10 seconds.
bool DovecotServer::WaitReady(size_t log_before)
{
    const std::string log = dir_->File("dovecot.log");
    bool ready = false;
    WaitUntil(
        [&] {
            if (!process_->running())
                return true;
            // Dovecot says it is starting up only once its listeners are
            // bound (it exits when a port is taken). Until then a connection
            // could reach another test's server that holds the same port.
            ready = TempDir::Read(log).find("starting up", log_before) != std::string::npos &&
                    Connectable(pop3s_port_) && Connectable(pop3_port_) && Connectable(plain_port_, plain_address()) &&
                    (!options_.imap || (Connectable(imaps_port_) && Connectable(imap_port_) &&
                                        Connectable(imap_plain_port_, plain_address())));
            return ready;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    return ready;
}

// Writes under tmp and lets Publish move the file, so Dovecot does not see a half-written message
// in new. Returns the final path, or an empty string on failure. Each message takes two sequence
// numbers, one for each name.
std::string DovecotServer::AddMessage(const std::string& user, const std::string& content)
{
    std::string tmp = maildir(user) + "/tmp/vx" + std::to_string(::getpid()) + "_" + std::to_string(++sequence_);
    {
        // The enclosing block closes the stream, and so flushes it, before Publish renames the
        // file.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            return {};
    }
    return Publish(user, tmp);
}

std::string DovecotServer::AddMessageFile(const std::string& user, const std::string& source)
{
    std::string tmp = maildir(user) + "/tmp/vx" + std::to_string(::getpid()) + "_" + std::to_string(++sequence_);
    // Rename moves the source without copying but fails across file systems; the copy then takes
    // over, and the source stays where it was.
    if (::rename(source.c_str(), tmp.c_str()) != 0) {
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        std::vector<char> buf(64 * 1024);
        // The last block is usually short: read() fails there, yet gcount() holds its bytes. For
        // 100 KiB the loop writes 64 KiB, then 36 KiB, and stops when gcount() is 0.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
            out.write(buf.data(), in.gcount());
        if (!out)
            return {};
    }
    return Publish(user, tmp);
}

// Folders lie beside new and cur with a leading dot, so "Work" is <maildir>/.Work; an empty name
// means the inbox.
std::string DovecotServer::FolderDir(const std::string& user, const std::string& folder) const
{
    return folder.empty() ? maildir(user) : maildir(user) + "/." + folder;
}

std::string DovecotServer::AddFolderMessage(const std::string& user, const std::string& folder,
                                            const std::string& content)
{
    const std::string dir = FolderDir(user, folder);
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
        const std::string p = dir + sub;
        // An existing directory is fine, as a second message to the same folder finds them all in
        // place.
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
            return {};
        if (root_ && ::chown(p.c_str(), mail_uid_, mail_gid_) != 0)
            return {};
    }
    std::string tmp = dir + "/tmp/vx" + std::to_string(::getpid()) + "_" + std::to_string(++sequence_);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            return {};
    }
    return Publish(user, tmp, folder);
}

// Owner and mode are set before the rename, so the mail user can read the message from the moment
// it appears in new. With pid 4242 and sequence 2 the name ends in ".vx4242_2.test"; the sequence
// keeps apart messages added within the same second.
std::string DovecotServer::Publish(const std::string& user, const std::string& tmp, const std::string& folder)
{
    std::string path = FolderDir(user, folder) + "/new/" + std::to_string(::time(nullptr)) + ".vx" +
                       std::to_string(::getpid()) + "_" + std::to_string(++sequence_) + ".test";
    if (root_ && ::chown(tmp.c_str(), mail_uid_, mail_gid_) != 0)
        return {};
    ::chmod(tmp.c_str(), 0600);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return {};
    return path;
}

// Returns the status of the run and replaces *out with its output. The calls share doveadm.out, so
// they must not overlap; it is removed first so that old output cannot pass for new.
int DovecotServer::Doveadm(const std::vector<std::string>& args, std::string* out, const std::string& input) const
{
    const std::string log = dir_->File("doveadm.out");
    ::unlink(log.c_str());
    // The shell only puts the file on standard input: "$0" is the file,
    // "$@" doveadm's arguments, never parsed as shell text.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     std::string("exec ") + kDoveadm + " \"$@\" < \"$0\"",
                                     input.empty() ? "/dev/null" : input,
                                     "-c",
                                     dir_->File("dovecot.conf")};
    // Arguments follow the -c option: {"mailbox", "list"} runs as doveadm -c <conf> mailbox list.
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = Subprocess::Run(argv, log);
    *out = TempDir::Read(log);
    return status;
}

std::string DovecotServer::SaveToMailbox(const std::string& user, const std::string& mailbox,
                                         const std::string& content)
{
    std::string out;
    // Create runs just when status fails, so an existing mailbox is used as it is.
    if (Doveadm({"mailbox", "status", "-u", user, "messages", mailbox}, &out) != 0 &&
        Doveadm({"mailbox", "create", "-u", user, mailbox}, &out) != 0)
        return "doveadm mailbox create: " + out;
    const std::string message = dir_->Write("save-" + std::to_string(++sequence_) + ".eml", content);
    // Lets an account other than root read the message file.
    if (root_ && ::chmod(message.c_str(), 0644) != 0)
        return "cannot open " + message + " to doveadm";
    if (Doveadm({"save", "-u", user, "-m", mailbox}, &out, message) != 0)
        return "doveadm save: " + out;
    return "";
}

// Gives -1 when doveadm fails, as for an unknown mailbox, or when its output has no count.
long DovecotServer::MailboxMessages(const std::string& user, const std::string& mailbox) const
{
    std::string out;
    if (Doveadm({"mailbox", "status", "-u", user, "messages", mailbox}, &out) != 0)
        return -1;
    // "messages=N"
    const size_t at = out.find("messages=");
    // Skips the 9 characters of "messages="; strtol stops at the first non-digit, so "Work
    // messages=12" gives 12.
    return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + 9, nullptr, 10);
}

// Dovecot moves messages from new to cur once a session has seen them, so both are summed; files
// still in tmp do not count.
size_t DovecotServer::CountMessages(const std::string& user, const std::string& folder) const
{
    return CountFiles(FolderDir(user, folder) + "/new") + CountFiles(FolderDir(user, folder) + "/cur");
}
