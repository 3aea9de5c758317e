#include <mailservice/secrets/PasswordCommand.h>

#include <mailservice/common/Log.h>
#include <mailservice/common/SecretCut.h>

#include <kit/support/Secret.h>

#include <kit/mailwire/MailDefs.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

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

// The first line of a stream that comes in pieces: all of it is counted,
// its first `keep` bytes are kept, in a buffer sized once (so no copy of a
// secret is left in a block given back) and wiped when it goes.
class FirstLineOf {
public:
    explicit FirstLineOf(size_t keep) : keep_(keep) { text_.reserve(keep); }
    ~FirstLineOf() { WipeSecret(text_); }
    FirstLineOf(const FirstLineOf&) = delete;
    FirstLineOf& operator=(const FirstLineOf&) = delete;

    void Add(const char* data, size_t n)
    {
        if (ended_)
            return;
        const char* end = static_cast<const char*>(std::memchr(data, '\n', n));
        const size_t part = end != nullptr ? static_cast<size_t>(end - data) : n;
        if (text_.size() < keep_)
            text_.append(data, std::min(part, keep_ - text_.size()));
        if (part > 0)
            last_ = data[part - 1];
        length_ += part;
        ended_ = end != nullptr;
    }
    // Its line end has come.
    bool ended() const { return ended_; }
    // Its length without the line end (a CR before it is part of that).
    size_t length() const { return length_ - (last_ == '\r' ? 1 : 0); }
    // The kept part, without the line end.
    std::string_view Kept() const
    {
        std::string_view kept = text_;
        if (kept.size() == length_ && last_ == '\r')
            kept.remove_suffix(1);
        return kept;
    }

private:
    size_t keep_;
    std::string text_;
    size_t length_ = 0;
    char last_ = 0;
    bool ended_ = false;
};

// A descriptor that is readable once `pid` has ended, or -1 where the
// kernel has none (the waits then look every few milliseconds).
int ExitDescriptor(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

constexpr int kLookMs = 10; // without an exit descriptor

// `pid` has ended; `failed` says whether with anything but status 0. It
// is left a zombie, so that its process group's id stays its own until it
// is reaped.
bool Ended(pid_t pid, bool* failed)
{
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return false;
    *failed = info.si_code != CLD_EXITED || info.si_status != 0;
    return true;
}

} // namespace

Result<SecretString> PasswordCommand::Run(const std::vector<std::string>& argv, int timeout_s, const StopSignal* stop)
{
    const std::string name = "password_command '" + Log::Printable(argv.empty() ? "" : argv[0]) + "'";
    if (argv.empty() || argv[0].empty())
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, name + ": no program given");
    auto stopped_now = [stop] { return stop != nullptr && stop->raised(); };
    if (stopped_now())
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, name + ": " + StopSignal::kStopped);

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
    FirstLineOf output(kMaxSecret + 1); // room for a CR before the line end
    // Enough of the complaint that a secret in the part shown is there whole.
    FirstLineOf complaint(kMaxComplaintShown + kMaxSecret + 1);
    const int exit_fd = ExitDescriptor(pid);
    // Without a descriptor of its own the stop request is looked at every
    // few milliseconds, as the exit is.
    const int stop_fd = stop != nullptr ? stop->fd() : -1;
    const bool look_for_stop = stop != nullptr && stop_fd < 0;
    bool timed_out = false;
    bool stopped = false;
    bool ended = false;
    bool failed = false; // it ended with anything but status 0
    pollfd fds[4] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {exit_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    char buffer[4096];
    // What it left in the pipes is read once it has ended; a process of its
    // that goes on writing is not followed beyond this.
    size_t after_end = 0;
    constexpr size_t kReadAfterEnd = 2 * (kMaxSecret + sizeof buffer);
    // Reads from the pipes that are ready within `wait_ms` (an exit or a
    // stop request ends the wait too): the number of pipes that were ready
    // (0 when interrupted), or -1 when poll fails.
    auto read_ready = [&](int wait_ms) {
        if (poll(fds, 4, wait_ms) < 0)
            return errno == EINTR ? 0 : -1;
        int ready = 0;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ready++;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            (i == 0 ? output : complaint).Add(buffer, static_cast<size_t>(n));
            if (ended)
                after_end += static_cast<size_t>(n);
        }
        return ready;
    };
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (!ended && Ended(pid, &failed)) {
            ended = true;
            fds[2].fd = -1;
        }
        if (ended && (output.ended() || failed)) {
            // Its answer is in: what is in the pipes now is read, and no more
            // is waited for (a process it left behind may hold them open).
            while ((fds[0].fd >= 0 || fds[1].fd >= 0) && after_end < kReadAfterEnd && read_ready(0) > 0) { }
            break;
        }
        if (stopped_now()) {
            stopped = true;
            break;
        }
        int wait = left_ms();
        if (wait == 0) {
            timed_out = true;
            break;
        }
        if ((!ended && exit_fd < 0) || look_for_stop)
            wait = std::min(wait, kLookMs);
        if (read_ready(wait) < 0)
            break;
    }
    WipeBytes(buffer, sizeof buffer);

    // The pipes are closed (or the time is up, or the stop came); the
    // program must end too.
    pollfd exit_wait[2] = {{exit_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (!timed_out && !stopped && !Ended(pid, &failed)) {
        if (stopped_now())
            stopped = true;
        else if (left_ms() == 0)
            timed_out = true;
        else if (exit_fd >= 0 && !look_for_stop)
            poll(exit_wait, 2, left_ms());
        else
            poll(&exit_wait[1], 1, std::min(left_ms(), kLookMs));
    }
    if (exit_fd >= 0)
        close(exit_fd);
    // The program, when the time is up or the stop came, and whatever it
    // left behind in its group.
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }

    const std::string_view secret = output.Kept();
    std::string said(complaint.Kept());
    SecretCut::From(said, secret);
    said = Log::Printable(said, kMaxComplaintShown);
    SecretCut::From(said, secret); // and what became it only as printable text
    const std::string because = said.empty() ? "" : ": " + said;
    auto fail = [&](const std::string& why) {
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, name + ": " + why);
    };
    if (stopped)
        return fail(StopSignal::kStopped);
    if (timed_out)
        return fail("no answer within " + std::to_string(timeout_s) + " s (password_timeout); stopped it");
    if (WIFSIGNALED(status))
        return fail("killed by signal " + std::to_string(WTERMSIG(status)) + because);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("exited with status " + std::to_string(WEXITSTATUS(status)) + because);
    if (output.length() == 0)
        return fail("printed no secret (its first line is empty)");
    if (output.length() > kMaxSecret)
        return fail("printed a first line of " + std::to_string(output.length()) +
                    " bytes; a secret may have at most " + std::to_string(kMaxSecret));
    if (secret.find('\0') != std::string_view::npos)
        return fail("printed a NUL byte in its first line");
    return Result<SecretString>::Ok(SecretString(secret));
}
