/*
 * Forks a child that gives up root, runs the test's function and passes the result back as its
 * exit status. The parent keeps its own identity throughout, and CanReach is a small use of Run.
 */
#include <tests/support/OtherUser.h>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool OtherUser::Available()
{
    return geteuid() == 0;
}

bool OtherUser::Become(uid_t uid)
{
    // The order matters: once setuid has given up root, the groups and gid could no longer be
    // changed.
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

int OtherUser::Run(uid_t uid, const std::function<int()>& body, const std::string& stderr_file, const PrivateTmp* tmp)
{
    int err = -1;
    if (!stderr_file.empty()) {
        // Opened before the fork, still as root, so the target uid needs no access to the file.
        err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (err < 0)
            return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        if ((tmp != nullptr && !tmp->Enter()) || !Become(uid))
            _exit(255);
        _exit(body() & 0xff);
    }
    if (err >= 0)
        close(err);
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

bool OtherUser::CanReach(uid_t uid, const std::string& path)
{
    return Run(uid, [&path] {
               struct stat st { };
               return stat(path.c_str(), &st) == 0 ? 0 : 1;
           }) == 0;
}
