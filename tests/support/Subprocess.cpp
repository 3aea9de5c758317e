#include <tests/support/Subprocess.h>

#include <tests/support/WaitUntil.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

int DecodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::string& log_file)
{
    if (argv.empty())
        return;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    // Open files before fork so the child only calls async-signal-safe code.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = log_file.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (in >= 0)
            ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    if (pid > 0) {
        ::setpgid(pid, pid); // also from here, so a quick Stop() hits the group
        pid_ = pid;
    }
}

Subprocess::~Subprocess()
{
    Stop();
}

// Waits (or only looks, with block false) for the child to exit without
// reaping it, so its pid and group id stay reserved while the rest of the
// group is killed; then reaps it. Returns true once the child is gone.
static bool ReapGroup(pid_t pid, bool block, int* status)
{
    siginfo_t info {};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0) {
        if (errno != EINTR)
            return true; // no such child any more
    }
    if (info.si_pid != pid)
        return false;      // still running
    ::kill(-pid, SIGKILL); // leftovers of the group, if any
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) { }
    return true;
}

bool Subprocess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (ReapGroup(pid_, false, &status)) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

int Subprocess::Stop(int grace_ms)
{
    if (pid_ <= 0)
        return status_;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitUntil([&] { return ReapGroup(pid_, false, &status); }, std::chrono::milliseconds(grace_ms),
                   std::chrono::milliseconds(10))) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ReapGroup(pid_, true, &status);
    }
    status_ = status;
    pid_ = -1;
    return status_;
}

int Subprocess::Wait()
{
    if (pid_ <= 0)
        return status_ < 0 ? -1 : DecodeStatus(status_);
    int status = 0;
    ReapGroup(pid_, true, &status);
    status_ = status;
    pid_ = -1;
    return DecodeStatus(status);
}

int Subprocess::Run(const std::vector<std::string>& argv, const std::string& log_file)
{
    Subprocess p(argv, log_file);
    if (p.pid() <= 0)
        return -1;
    return p.Wait();
}
