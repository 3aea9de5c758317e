/*
 * Writes the daemon's settings, starts it as a child process and turns its fate into plain numbers
 * for a test. WriteSettings comes first, since its returned path goes on the command line; the
 * constructor then starts the process and keeps its pid. Outcome and WaitForExit poll that process
 * every 10 ms, and WaitUntilServing and Terminate build on them. Kill also forgets the process, so
 * later waits find none.
 */
#include <tests/support/MaildRun.h>

#include <tests/support/Connectable.h>
#include <tests/support/WaitUntil.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#ifndef VX_MAILD_BINARY
#error "VX_MAILD_BINARY must name the vexamund-maild executable"
#endif

std::string MaildRun::Binary()
{
    return VX_MAILD_BINARY;
}

std::string MaildRun::WriteSettings(const std::string& dir, const Settings& settings)
{
    namespace fs = std::filesystem;
    // The mode is replaced explicitly because create_directories obeys the umask and leaves an
    // existing directory's mode alone.
    for (const char* sub : {"/Maildir", "/state", "/outbox"}) {
        fs::create_directories(dir + sub);
        fs::permissions(dir + sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    const std::string path = dir + "/maild.toml";
    std::ofstream config(path, std::ios::trunc);
    config << "maildir = \"" << dir << "/Maildir\"\n"
           << "outbox = \"" << dir << "/outbox\"\n"
           << "sent = \"" << dir << "/sent\"\n"
           << "state_dir = \"" << dir << "/state\"\n"
           << "ca_file = \"" << settings.caFile << "\"\n"
           << "smtp = \"" << settings.smtp << "\"\n";
    if (!settings.smtpLogin.empty())
        config << "smtp_login = \"" << settings.smtpLogin << "\"\n";
    config << "allow_plaintext = " << (settings.allowPlaintext ? "true" : "false") << "\n"
           << "keep_on_server = " << (settings.keepOnServer ? "true" : "false") << "\n"
           << "connect_timeout = " << settings.connectTimeout << "\n"
           << "io_timeout = " << settings.ioTimeout << "\n"
           << settings.extra;
    // Closing flushes the text, so the file is complete before its path is handed to a daemon.
    config.close();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return path;
}

MaildRun::MaildRun(const Launch& launch, const std::string& program) : fLog(launch.log)
{
    // The wrapper goes in front: {"unshare", "-m"} with args {"--config", "c"} runs unshare -m
    // PROGRAM --config c. An empty wrapper starts the program directly.
    std::vector<std::string> argv = launch.wrapper;
    argv.push_back(program.empty() ? Binary() : program);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    fProcess = std::make_unique<Subprocess>(argv, launch.log);
    fPid = fProcess->pid();
}

MaildRun::MaildRun(const std::string& config, const std::string& socket, const std::string& log)
    : MaildRun(Launch {{"--config", config, "--socket", socket}, log, {}})
{
}

MaildRun::~MaildRun() = default; // Subprocess stops the group

bool MaildRun::WaitUntilServing(const std::string& socket, std::chrono::milliseconds limit)
{
    return Outcome(socket, limit) == -1;
}

int MaildRun::Outcome(const std::string& socket, std::chrono::milliseconds limit)
{
    int outcome = -2;
    WaitUntil(
        [&] {
            // The process is checked before the socket, so a daemon that has exited is reported by
            // its exit code even if something else accepts connections there.
            if (!fProcess || !fProcess->running()) {
                outcome = fProcess ? fProcess->Wait() : -2;
                return true;
            }
            if (!Connectable(socket))
                return false;
            outcome = -1;
            return true;
        },
        limit, std::chrono::milliseconds(10));
    return outcome;
}

int MaildRun::WaitForExit(std::chrono::milliseconds limit)
{
    if (!fProcess)
        return -1;
    if (WaitUntil([this] { return !fProcess->running(); }, limit, std::chrono::milliseconds(10)))
        return fProcess->Wait();
    fProcess->Stop(0);
    return -2;
}

int MaildRun::Terminate()
{
    if (fPid > 0)
        kill(fPid, SIGTERM);
    return WaitForExit();
}

void MaildRun::Kill()
{
    if (!fProcess)
        return;
    kill(fPid, SIGKILL);
    fProcess->Wait();
    // Dropping the process and its pid makes a later Terminate send no signal and PeakResidentKb
    // return -1.
    fProcess.reset();
    fPid = -1;
}

long MaildRun::PeakResidentKb() const
{
    if (fPid <= 0)
        return -1;
    std::ifstream status("/proc/" + std::to_string(fPid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is six characters long; strtol skips the blanks after it and stops at the
        // unit, so "VmHWM:   5120 kB" gives 5120.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void MaildRun::UseForMailCalls(const std::string& socket)
{
    setenv("VEXAMUND_MAIL_SOCKET", socket.c_str(), 1);
}
