/*
 * Reads a password into a fixed buffer, either as one line from a descriptor or from the terminal
 * with echo off. Both ways share ReadLineInto and return an empty string on success, else a
 * message. While echo is off, file-level variables hold the terminal's settings so that a signal
 * handler can restore them, which allows only one terminal prompt at a time in a process. The
 * buffer is wiped on destruction and after a failed prompt.
 */
#include <tools/account/PasswordPrompt.h>

#include <kit/support/PosixFile.h>
#include <kit/support/Secret.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's settings while echo is off, for the signal handler.
int gTtyFd = -1;
struct termios gSaved;

// The default action is put back before the signal is raised again, so the process stops or ends
// as if it had never been caught, but with echo restored.
void RestoreAndReraise(int sig)
{
    if (gTtyFd >= 0)
        tcsetattr(gTtyFd, TCSAFLUSH, &gSaved);
    signal(sig, SIG_DFL);
    raise(sig);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

} // namespace

PasswordPrompt::PasswordPrompt()
{
    memset(fText, 0, sizeof fText);
}

PasswordPrompt::~PasswordPrompt()
{
    WipeBytes(fText, sizeof fText);
}

// Reads byte by byte so that nothing after the newline is consumed. The buffer needs kCapacity + 1
// bytes for the final NUL; "abc\r\n" gives length 3. The rest of an overlong line is still read,
// so it does not become the next answer. False means that not even a newline came; an empty line
// gives true.
bool PasswordPrompt::ReadLineInto(int fd, char* buffer, size_t* length, bool* tooLong)
{
    *length = 0;
    *tooLong = false;
    bool any = false;
    for (;;) {
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        if (*length < kCapacity)
            buffer[(*length)++] = c;
        else
            *tooLong = true;
    }
    if (*length > 0 && buffer[*length - 1] == '\r')
        (*length)--;
    buffer[*length] = '\0';
    return any;
}

std::string PasswordPrompt::ReadLine(int fd)
{
    bool tooLong = false;
    if (!ReadLineInto(fd, fText, &fLength, &tooLong))
        return "no password on standard input";
    if (tooLong)
        fLength = kCapacity; // reported by the width check
    return std::string();
}

std::string PasswordPrompt::ReadFromTerminal(const std::string& prompt, bool confirm)
{
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return "no terminal to ask for the password on; pass it on standard input with --password-stdin";
    struct termios saved;
    if (tcgetattr(tty, &saved) != 0) {
        close(tty);
        return "cannot switch off echo on the terminal";
    }
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;

    // Settings first, then the descriptor, then the handlers, and only then echo off: a signal at
    // any point finds what it needs to restore the terminal.
    gSaved = saved;
    gTtyFd = tty;
    struct sigaction action = {};
    action.sa_handler = RestoreAndReraise;
    sigemptyset(&action.sa_mask);
    struct sigaction old[sizeof kSignals / sizeof kSignals[0]];
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        sigaction(kSignals[i], &action, &old[i]);

    std::string error;
    if (tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
        error = "cannot switch off echo on the terminal";
    } else {
        char again[kCapacity + 1];
        size_t againLength = 0;
        bool tooLong = false, againTooLong = false;
        auto ask = [&](const std::string& text, char* buffer, size_t* length, bool* longFlag) {
            posix_file::WriteAll(tty, text.data(), text.size());    // the prompt is a courtesy:
            bool got = ReadLineInto(tty, buffer, length, longFlag); // reading goes on without it
            posix_file::WriteAll(tty, "\n", 1);
            return got;
        };
        if (!ask(prompt, fText, &fLength, &tooLong)) {
            error = "no password given";
        } else if (confirm && !ask("Retype password: ", again, &againLength, &againTooLong)) {
            error = "no password given";
        } else if (confirm &&
                   (againLength != fLength || tooLong != againTooLong || memcmp(again, fText, fLength) != 0)) {
            error = "the passwords do not match";
        }
        if (tooLong)
            fLength = kCapacity;
        WipeBytes(again, sizeof again);
        // The terminal is restored while the handlers are still in place; only then do the old
        // ones return and the descriptor close.
        tcsetattr(tty, TCSAFLUSH, &saved);
    }
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        sigaction(kSignals[i], &old[i], nullptr);
    gTtyFd = -1;
    close(tty);
    if (!error.empty()) {
        WipeBytes(fText, sizeof fText);
        fLength = 0;
    }
    return error;
}
