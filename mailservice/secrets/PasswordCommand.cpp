#include "PasswordCommand.h"

#include "Log.h"
#include "Secret.h"

#include <MailKit.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr size_t kMaxComplaint = 200;

struct Pipe {
    int read = -1, write = -1;
    ~Pipe()
    {
        if (read >= 0)
            close(read);
        if (write >= 0)
            close(write);
    }
    bool Open()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

std::string_view FirstLine(std::string_view text)
{
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

} // namespace

Result<SecretString> PasswordCommand::Run(const std::vector<std::string>& argv, int timeout_s)
{
    const std::string name = "password_command '" + Log::Printable(argv.empty() ? "" : argv[0]) + "'";
    if (argv.empty() || argv[0].empty())
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, name + ": no program given");

    Pipe out, err;
    if (!out.Open() || !err.Open())
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, name + ": cannot make a pipe: " + strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, name + ": cannot start it: " + strerror(spawned));
    close(out.write);
    close(err.write);
    out.write = err.write = -1;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    std::string output, complaint;
    output.reserve(kMaxOutput); // never grown: no copy of the secret left in a block given back
    bool timed_out = false;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    int open_pipes = 2;
    char buffer[4096];
    while (open_pipes > 0) {
        int wait = left_ms();
        if (wait == 0) {
            timed_out = true;
            break;
        }
        int ready = poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fds[i].fd = -1;
                open_pipes--;
                continue;
            }
            std::string& into = i == 0 ? output : complaint;
            size_t cap = i == 0 ? kMaxOutput : kMaxComplaint;
            if (into.size() < cap)
                into.append(buffer, std::min(static_cast<size_t>(n), cap - into.size()));
        }
    }
    WipeBytes(buffer, sizeof buffer);

    // The pipes are closed (or the time is up); the program must end too.
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        if (timed_out || left_ms() == 0) {
            timed_out = true;
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            break;
        }
        poll(nullptr, 0, 10);
    }
    kill(-pid, SIGKILL); // whatever it left behind in its group

    std::string said = Log::Printable(FirstLine(complaint));
    std::string because = said.empty() ? "" : ": " + said;
    auto fail = [&](const std::string& why) {
        WipeSecret(output);
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, name + ": " + why);
    };
    if (timed_out)
        return fail("no answer within " + std::to_string(timeout_s) + " s (password_timeout); stopped it");
    if (WIFSIGNALED(status))
        return fail("killed by signal " + std::to_string(WTERMSIG(status)) + because);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("exited with status " + std::to_string(WEXITSTATUS(status)) + because);
    if (FirstLine(output).empty())
        return fail("printed no secret (its first line is empty)");
    if (FirstLine(output).find('\0') != std::string_view::npos)
        return fail("printed a NUL byte in its first line");
    SecretString secret(FirstLine(output));
    WipeSecret(output);
    return Result<SecretString>::Ok(std::move(secret));
}
