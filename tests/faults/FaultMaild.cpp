#include "FaultMaild.h"

#include <MailKit.h>
#include <TempDir.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

FaultMaild::FaultMaild(std::string dir, Options options) : dir_(std::move(dir)), options_(std::move(options)) {
    ::mkdir((dir_ + "/Maildir").c_str(), 0700);
    ::mkdir((dir_ + "/state").c_str(), 0700);
    ::mkdir(Outbox().c_str(), 0700);
    std::ofstream config(dir_ + "/maild.toml");
    config << "maildir = \"" << Maildir() << "\"\n"
           << "outbox = \"" << Outbox() << "\"\n"
           << "sent = \"" << Sent() << "\"\n"
           << "state_dir = \"" << dir_ << "/state\"\n"
           << "ca_file = \"" << options_.ca_file << "\"\n"
           << "smtp = \"" << options_.smtp << "\"\n"
           << "smtp_login = \"none\"\n"
           << "allow_plaintext = true\n"
           << "keep_on_server = " << (options_.keep_on_server ? "true" : "false") << "\n"
           << "connect_timeout = 2\n"
           << "io_timeout = " << options_.io_timeout_s << "\n";
    config.close();
    ::chmod((dir_ + "/maild.toml").c_str(), 0600);
}

FaultMaild::~FaultMaild() { Kill(); }

bool FaultMaild::CanUsePrivateFs(std::string* why) {
    if (::geteuid() != 0) {
        *why = "needs root (a tmpfs in a private mount namespace)";
        return false;
    }
    if (Subprocess::Run({"unshare", "-m", "--propagation", "private", "true"}) != 0) {
        *why = "unshare -m is not available here";
        return false;
    }
    return true;
}

bool FaultMaild::Start() {
    const std::string socket = dir_ + "/mail.sock";
    std::vector<std::string> argv;
    if (options_.private_maildir_fs || options_.private_state_fs || options_.private_outbox_fs) {
        const std::string mount = "mount -t tmpfs -o size=" + options_.tmpfs_size + ",mode=0700 vx-fault ";
        std::string script = "true";
        if (options_.private_maildir_fs) script += " && " + mount + "\"$0\"";
        if (options_.private_state_fs) script += " && " + mount + "'" + dir_ + "/state'";
        if (options_.private_outbox_fs) script += " && " + mount + "'" + Outbox() + "'";
        argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script + " && exec \"$@\"", Maildir()};
    }
    for (const std::string& a : {std::string(VX_MAILD_BINARY), std::string("--config"), dir_ + "/maild.toml",
                                 std::string("--socket"), socket})
        argv.push_back(a);
    process_ = std::make_unique<Subprocess>(argv, Log());
    pid_ = process_->pid();
    ::setenv("VEXAMUND_MAIL_SOCKET", socket.c_str(), 1);
    for (int i = 0; i < 1000; ++i) {
        mail_pop_account probe{};
        if (get_pop_account(&probe, -1) != B_MAIL_NO_DAEMON) return true;
        if (!process_->running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void FaultMaild::Kill() {
    if (!process_) return;
    ::kill(process_->pid(), SIGKILL);
    process_->Wait();
    pid_ = -1;
    process_.reset();
}

std::string FaultMaild::error() const { return "vexamund-maild log:\n" + TempDir::Read(Log()); }

std::string FaultMaild::View(bool private_fs, const std::string& path) const {
    if (!private_fs || pid_ < 0) return path;
    return "/proc/" + std::to_string(pid_) + "/root" + path;
}

std::string FaultMaild::MaildirView() const { return View(options_.private_maildir_fs, Maildir()); }
std::string FaultMaild::StateView() const { return View(options_.private_state_fs, dir_ + "/state"); }
std::string FaultMaild::OutboxView() const { return View(options_.private_outbox_fs, Outbox()); }

int FaultMaild::Remount(const std::string& path, bool read_only) {
    if (pid_ < 0) return -1;
    return Subprocess::Run({"nsenter", "-t", std::to_string(pid_), "-m", "mount", "-o",
                            read_only ? "remount,ro" : "remount,rw", path});
}

int FaultMaild::SetMaildirReadOnly(bool read_only) { return Remount(Maildir(), read_only); }
int FaultMaild::SetOutboxReadOnly(bool read_only) { return Remount(Outbox(), read_only); }
