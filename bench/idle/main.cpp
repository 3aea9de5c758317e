// vx-bench-idle: opens IDLE connections to a running vexamund-maild that
// never send anything (in a child process), then times CALLS calls of the
// mail kit made meanwhile, and prints one line:
//   "idle N held, calls C: min X ms, median Y ms, max Z ms, not served K".
//
//   vx-bench-idle SOCKET [IDLE [CALLS]]      (defaults 1000 and 20)
//
// The service must already serve SOCKET; the calls are COUNT requests.
#include <kit/mail/MailKit.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

pid_t HoldIdle(const std::string& socket, int count, int ready)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int opened = 0;
    for (int i = 0; i < count; i++) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval bound {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            opened++;
    }
    if (write(ready, &opened, sizeof opened) != sizeof opened)
        _exit(1);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: vx-bench-idle SOCKET [IDLE [CALLS]]\n", stderr);
        return 2;
    }
    const std::string socket = argv[1];
    const int idle = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int calls = argc > 3 ? std::atoi(argv[3]) : 20;
    setenv("VEXAMUND_MAIL_SOCKET", socket.c_str(), 1);

    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    pid_t holder = HoldIdle(socket, idle, ready[1]);
    close(ready[1]);
    int opened = 0;
    if (read(ready[0], &opened, sizeof opened) != sizeof opened)
        opened = -1;

    std::vector<double> ms;
    int refused = 0;
    for (int i = 0; i < calls; i++) {
        auto start = std::chrono::steady_clock::now();
        mail_pop_account record {};
        int32_t status = get_pop_account(&record, -1); // EINVAL once served
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (status == B_MAIL_NO_DAEMON)
            refused++;
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    std::sort(ms.begin(), ms.end());
    std::printf("idle %d held, calls %d: min %.1f ms, median %.1f ms, max %.1f ms, not served %d\n", opened, calls,
                ms.front(), ms[ms.size() / 2], ms.back(), refused);
    return refused == 0 ? 0 : 1;
}
