/*
 * Routes SIGINT and SIGTERM to the newest stop signal through one process-wide atomic pointer.
 */
#include <tools/account/StopOnInterrupt.h>

#include <mailservice/common/StopSignal.h>

#include <atomic>

namespace {

std::atomic<StopSignal*> gStop {nullptr};

void OnSignal(int)
{
    if (StopSignal* stop = gStop.load())
        stop->Raise();
}

} // namespace

// The pointer is set before the handlers go in, so the first signal already finds its target.
StopOnInterrupt::StopOnInterrupt(StopSignal* stop) : previous_(gStop.exchange(stop))
{
    struct sigaction action { };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
}

StopOnInterrupt::~StopOnInterrupt()
{
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    gStop.store(previous_);
}
