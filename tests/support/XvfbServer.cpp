#include <tests/support/XvfbServer.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

XvfbServer::XvfbServer(const std::string& log, const std::string& screen)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    // Only the write end goes to the server, which writes "N\n" there once
    // it listens.
    fcntl(fds[1], F_SETFD, 0);
    fProcess = std::make_unique<Subprocess>(std::vector<std::string> {"Xvfb", "-displayfd", std::to_string(fds[1]),
                                                                      "-screen", "0", screen, "-nolisten", "tcp"},
                                            log);
    close(fds[1]);
    std::string number;
    pollfd p {fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (!number.empty() && fProcess->running())
        fDisplay = ":" + number;
}

bool XvfbServer::Installed()
{
    return access("/usr/bin/Xvfb", X_OK) == 0;
}

void XvfbServer::Kill()
{
    if (!fProcess)
        return;
    // SIGTERM: the server drops every client's connection as SIGKILL would,
    // and also removes its socket, which SIGKILL would leave in /tmp.
    fProcess->Stop();
    fProcess.reset();
}
