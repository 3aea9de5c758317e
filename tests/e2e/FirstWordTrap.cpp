/*
 * Serves connections one at a time on a background thread until one of them sends a byte, which
 * fires the action and ends the thread.
 */
#include <tests/e2e/FirstWordTrap.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

FirstWordTrap::FirstWordTrap(std::function<void()> action) : fAction(std::move(action))
{
    fThread = std::thread([this] {
        for (;;) {
            int client = accept(fListener.Socket(), nullptr, nullptr);
            if (client < 0)
                return;
            pollfd ready {client, POLLIN, 0};
            char byte;
            // A peer that closes silently also wakes poll, but recv then returns 0.
            bool spoke = poll(&ready, 1, 10000) == 1 && recv(client, &byte, 1, MSG_PEEK) == 1;
            if (spoke)
                fAction();
            close(client);
            if (spoke)
                return;
        }
    });
}

FirstWordTrap::~FirstWordTrap()
{
    fListener.Shutdown();
    fThread.join();
}
