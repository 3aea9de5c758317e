// vx-bench-time: runs a command and writes its wall time, peak RSS and exit
// status to a file.
//
//   vx-bench-time RESULT_FILE COMMAND [ARGS...]
//
// RESULT_FILE gets one line "SECONDS MAXRSS_KB STATUS": seconds from fork
// to exit, the largest resident set of the command or any child it waited
// for (ru_maxrss), and the exit code (128+N for signal N). This process is
// small, so the peak is the command's own and not the memory of whatever
// started the bench. Exits 0 when the figure was written, 1 otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: vx-bench-time RESULT_FILE COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    timespec start {}, end {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child < 0) {
        std::perror("vx-bench-time: fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "vx-bench-time: %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("vx-bench-time: wait4");
            return 1;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = std::fopen(argv[1], "w");
    if (!out)
        return 1;
    std::fprintf(out, "%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
    return std::fclose(out) == 0 ? 0 : 1;
}
