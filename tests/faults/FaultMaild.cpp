/*
 * Runs the daemon as a child process that can be killed and started again over one directory. The
 * constructor writes the settings file once; Start launches the daemon from it, inside a private
 * mount namespace when a tmpfs is asked for, and records the pid, which Kill clears. The view and
 * remount methods go by that pid, so they reach the private file systems only while it is set.
 */
#include <tests/faults/FaultMaild.h>

#include <tests/faults/MessageTally.h>
#include <tests/support/TempDir.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

FaultMaild::FaultMaild(std::string dir, Options options) : dir_(std::move(dir)), options_(std::move(options))
{
    MaildRun::Settings settings;
    settings.caFile = options_.ca_file;
    settings.smtp = options_.smtp;
    settings.smtpLogin = "none";
    settings.allowPlaintext = true;
    settings.keepOnServer = options_.keep_on_server;
    settings.connectTimeout = 2;
    settings.ioTimeout = options_.io_timeout_s;
    MaildRun::WriteSettings(dir_, settings);
}

FaultMaild::Options FaultMaild::PrivateMaildir(const std::string& size)
{
    Options options;
    options.private_maildir_fs = true;
    options.tmpfs_size = size;
    return options;
}

std::vector<std::string> FaultMaild::TakeDelivered() const
{
    std::vector<std::string> all = MessageTally::ReadFiles(MaildirView() + "/new", true);
    for (std::string& text : MessageTally::ReadFiles(MaildirView() + "/cur", true))
        all.push_back(std::move(text));
    return all;
}

std::function<void()> FaultMaild::SignalCall(int signal)
{
    // Captures this and not a pid, so the same call hits the new daemon after Kill and Start. This
    // object must outlive the returned function.
    return [this, signal] { ::kill(pid(), signal); };
}

FaultMaild::~FaultMaild()
{
    Kill();
}

bool FaultMaild::CanUsePrivateFs(std::string* why)
{
    if (::geteuid() != 0) {
        *why = "needs root (a tmpfs in a private mount namespace)";
        return false;
    }
    // Root alone may not be enough, since a container can still forbid new namespaces; running
    // true under unshare tries it without mounting anything.
    if (Subprocess::Run({"unshare", "-m", "--propagation", "private", "true"}) != 0) {
        *why = "unshare -m is not available here";
        return false;
    }
    return true;
}

bool FaultMaild::Start()
{
    const std::string socket = dir_ + "/mail.sock";
    MaildRun::Launch launch;
    launch.args = {"--config", dir_ + "/maild.toml", "--socket", socket};
    launch.log = Log();
    if (options_.private_maildir_fs || options_.private_state_fs || options_.private_outbox_fs) {
        const std::string mount = "mount -t tmpfs -o size=" + options_.tmpfs_size + ",mode=0700 vx-fault ";
        // Starts with a command that succeeds so that each mount can be appended with &&. A failed
        // mount ends the chain before the exec, so the daemon cannot run on the plain directory by
        // mistake.
        std::string script = "true";
        if (options_.private_maildir_fs)
            script += " && " + mount + "'" + Maildir() + "'";
        if (options_.private_state_fs)
            script += " && " + mount + "'" + dir_ + "/state'";
        if (options_.private_outbox_fs)
            script += " && " + mount + "'" + Outbox() + "'";
        // The last sh becomes $0, leaving the words after it as "$@". Both unshare and exec
        // replace their process instead of forking, so the pid stays the same through to the
        // daemon, as signals, /proc and nsenter need.
        launch.wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c", script + " && exec \"$@\"", "sh"};
    }
    process_ = std::make_unique<MaildRun>(launch);
    pid_ = process_->pid();
    MaildRun::UseForMailCalls(socket);
    return process_->WaitUntilServing(socket, std::chrono::seconds(10));
}

void FaultMaild::Kill()
{
    // Makes a second call harmless, such as the destructor's after a test has already killed the
    // daemon.
    if (!process_)
        return;
    process_->Kill();
    pid_ = -1;
    process_.reset();
}

std::string FaultMaild::error() const
{
    return "vexamund-maild log:\n" + TempDir::Read(Log());
}

std::string FaultMaild::View(bool private_fs, const std::string& path) const
{
    if (!private_fs || pid_ < 0)
        return path;
    // With pid 412 and directory /tmp/t, the Maildir is read at /proc/412/root/tmp/t/Maildir. The
    // plain path would show the directory underneath the mount.
    return "/proc/" + std::to_string(pid_) + "/root" + path;
}

std::string FaultMaild::MaildirView() const
{
    return View(options_.private_maildir_fs, Maildir());
}
std::string FaultMaild::StateView() const
{
    return View(options_.private_state_fs, dir_ + "/state");
}
std::string FaultMaild::OutboxView() const
{
    return View(options_.private_outbox_fs, Outbox());
}

int FaultMaild::Remount(const std::string& path, bool read_only)
{
    if (pid_ < 0)
        return -1;
    // nsenter joins the daemon's mount namespace first, so path is the one the daemon sees,
    // without the /proc prefix.
    return Subprocess::Run(
        {"nsenter", "-t", std::to_string(pid_), "-m", "mount", "-o", read_only ? "remount,ro" : "remount,rw", path});
}

int FaultMaild::SetMaildirReadOnly(bool read_only)
{
    return Remount(Maildir(), read_only);
}
int FaultMaild::SetOutboxReadOnly(bool read_only)
{
    return Remount(Outbox(), read_only);
}
