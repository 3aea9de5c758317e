/*
 * Backs the stop request with an atomic flag and an eventfd.
 */
#include <mailservice/common/StopSignal.h>

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { }

StopSignal::~StopSignal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void StopSignal::Raise()
{
    // Set before the write, so whoever poll wakes finds raised() true.
    raised_.store(true);
    if (fd_ >= 0) {
        uint64_t one = 1; // never read back: the descriptor stays readable
        (void)!::write(fd_, &one, sizeof one);
    }
}
