/*
 * Launches a program in its own process group, feeds its standard input and gathers both output
 * streams until they end or the deadline passes. The setters only record settings and return the
 * same object, so calls can be chained. Wait() does the work: it builds the environment, forks,
 * moves data through three pipes in one poll loop, then reaps the child and turns its wait status
 * into a ProgramResult.
 */
#include <tests/e2e/ProgramRun.h>

#include <tests/support/OtherUser.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ProgramRun::ProgramRun(std::vector<std::string> argv) : fArgv(std::move(argv)) { }

ProgramRun& ProgramRun::Env(const std::string& name, const std::string& value)
{
    fEnv.emplace_back(name, value);
    return *this;
}

ProgramRun& ProgramRun::Unset(const std::string& name)
{
    fUnset.push_back(name);
    return *this;
}

ProgramRun& ProgramRun::ClosedOutput()
{
    fClosedOutput = true;
    return *this;
}

ProgramRun& ProgramRun::Input(std::string text)
{
    fInput = std::move(text);
    return *this;
}

ProgramRun& ProgramRun::Pid(std::atomic<int>* pid)
{
    fPid = pid;
    return *this;
}

ProgramRun& ProgramRun::OnErr(std::function<void(const std::string& err)> seen)
{
    fOnErr = std::move(seen);
    return *this;
}

ProgramRun& ProgramRun::AsUser(uid_t uid)
{
    fUser = uid;
    return *this;
}

ProgramResult ProgramRun::Wait(int timeoutSeconds)
{
    ProgramResult result;
    if (fArgv.empty())
        return result;

    // The child's environment, built before fork.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry(*e);
        // The name is the part before the first '=', so "PATH=/bin" gives "PATH".
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : fEnv)
            replaced = replaced || n == name;
        for (const auto& n : fUnset)
            replaced = replaced || n == name;
        if (!replaced)
            environment.push_back(entry);
    }
    // Added after the filtering, so a name given to both Env() and Unset() ends up set.
    for (const auto& [n, v] : fEnv)
        environment.push_back(n + "=" + v);
    // These pointers refer into the strings of environment, which must not change before execve.
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : fArgv)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own lets kill(-pid) reach the program's descendants too.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (getppid() != parent)
            _exit(127);
        // The copies made by dup2 stay open across execve, while the O_CLOEXEC originals close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (fClosedOutput) {
            // A pipe whose reader has gone: every write to it fails.
            int gone[2];
            if (pipe(gone) != 0)
                _exit(127);
            close(gone[0]);
            dup2(gone[1], 1);
            close(gone[1]);
        }
        // As a shell starts it, whatever this test process ignores.
        signal(SIGPIPE, SIG_DFL);
        if (fUser && !OtherUser::Become(*fUser))
            _exit(127);
        // argv[0] is used as a path, with no PATH search; a failed start shows as status 127, not
        // -1.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held these write ends, reading the output would never reach its end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    if (fPid != nullptr)
        fPid->store(pid);

    // Applies to the whole process and remains after Wait() returns; a child that stops reading
    // then causes EPIPE here, not death.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (fInput.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        // A blocking write of a large input could deadlock with a child that is itself blocked on
        // a full output pipe.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool outOpen = true, errOpen = true;
    // Ends when both streams close, not when the child exits: a descendant holding one open keeps
    // this waiting until the deadline.
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int count = poll(fds, in[1] >= 0 ? 3 : 2, static_cast<int>(left.count()));
        if (count < 0 && errno != EINTR)
            break;
        char buffer[65536];
        for (int i = 0; i < 2; i++) {
            bool& open = i == 0 ? outOpen : errOpen;
            // A closed pipe may report only POLLHUP; the read then returns 0 and marks the stream
            // as ended.
            if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
                if (i == 1 && fOnErr)
                    fOnErr(result.err);
            } else if (n == 0 || errno != EINTR)
                open = false;
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], fInput.data() + written, fInput.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // The child no longer reads its input: count the rest as written, so that the pipe is
            // closed and output is still collected.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                written = fInput.size();
            if (written >= fInput.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    kill(-pid, SIGKILL); // anything the program left behind in its group
    // A program killed at the deadline by SIGKILL gives 128 + 9 = 137.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}
