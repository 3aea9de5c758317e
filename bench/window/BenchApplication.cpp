/*
 * Runs the message loop on a second thread and holds Start back until that loop has handled a
 * first message.
 */
#include <bench/window/BenchApplication.h>

#include <kit/app/AppDefs.h>

#include <kit/app/BMessage.h>

#include <condition_variable>
#include <mutex>

namespace {

constexpr uint32 kStarted = 'BnSt';
std::mutex gMutex;
std::condition_variable gStarted;
bool gRunning = false;

} // namespace

BenchApplication::BenchApplication() : BApplication("application/x-vnd.qel.vexamund-bench", B_MULTIPLE_LAUNCH) { }

void BenchApplication::Start()
{
    fThread = std::thread([this] { Run(); });
    PostMessage(kStarted);
    std::unique_lock<std::mutex> lock(gMutex);
    // The predicate covers a loop that handled kStarted before this wait began, when the
    // notification would be missed.
    gStarted.wait(lock, [] { return gRunning; });
}

void BenchApplication::Stop()
{
    // Without a started thread, or after an earlier Stop, there is nothing to join.
    if (fThread.joinable()) {
        PostMessage(B_QUIT_REQUESTED);
        fThread.join();
    }
}

void BenchApplication::MessageReceived(BMessage* message)
{
    if (message->what == kStarted) {
        std::lock_guard<std::mutex> lock(gMutex);
        gRunning = true;
        gStarted.notify_all();
        return;
    }
    BApplication::MessageReceived(message);
}
