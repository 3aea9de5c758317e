#include <kit/app/BLooper.h>

#include <kit/app/AppDefs.h>
#include <kit/app/BMessage.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <unistd.h>

BLooper::BLooper(const char* name) : BHandler(name), fLock(name ? name : "BLooper")
{
    fLooper = this;
}

BLooper::~BLooper()
{
    if (fInLoop.load() && fThreadId.load() == static_cast<thread_id>(gettid())) {
        // The loop that is running this very call goes on with the object
        // once the handler returns; there is no safe way on from here.
        fprintf(stderr,
                "%s: a looper was deleted from its own thread while its loop runs; end it with Quit() or "
                "B_QUIT_REQUESTED and let its owner delete it after the loop has ended\n",
                Name() != nullptr ? Name() : "BLooper");
        abort();
    }
    if (fThread.joinable())
        BLooper::Quit();
}

thread_id BLooper::Run()
{
    if (!ClaimStart())
        return -B_BUSY;
    if (fQuitting.load())
        return -B_ERROR;
    std::promise<thread_id> started;
    std::future<thread_id> id = started.get_future();
    fRunning.store(true); // running from here until the loop has ended
    try {
        fThread = std::thread([this, &started] {
            started.set_value(static_cast<thread_id>(gettid()));
            Loop();
        });
    } catch (const std::system_error& error) {
        fStarted.store(false);
        fRunning.store(false);
        return error.code().value() > 0 ? -error.code().value() : B_ERROR;
    }
    thread_id tid = id.get();
    fThreadId.store(tid);
    return tid;
}

void BLooper::Quit()
{
    fQuitting.store(true);
    WakeUp();
    if (fThreadId.load() == static_cast<thread_id>(gettid()))
        return; // the loop ends once the current message is handled
    std::lock_guard<std::mutex> join(fJoinMutex);
    if (fThread.joinable())
        fThread.join();
}

status_t BLooper::PostMessage(uint32 what)
{
    BMessage message(what);
    return PostMessage(&message);
}

status_t BLooper::PostMessage(const BMessage* message)
{
    if (message == nullptr)
        return B_BAD_VALUE;
    if (fQuitting.load())
        return B_ERROR;
    std::unique_ptr<BMessage> copy;
    try {
        copy = std::make_unique<BMessage>(*message);
    } catch (const std::bad_alloc&) {
        return B_NO_MEMORY;
    }
    {
        std::lock_guard<std::mutex> lock(fQueueMutex);
        // Checked again under the lock: nothing joins the queue after the
        // loop has been told to end.
        if (fQuitting.load())
            return B_ERROR;
        fQueue.push_back(std::move(copy));
    }
    WakeUp();
    return B_OK;
}

void BLooper::DispatchMessage(BMessage* message, BHandler* handler)
{
    if (message->what == B_QUIT_REQUESTED) {
        if (QuitRequested())
            Quit();
        return;
    }
    (handler != nullptr ? handler : this)->MessageReceived(message);
}

bool BLooper::QuitRequested()
{
    return true;
}

bool BLooper::Lock()
{
    return fLock.Lock();
}

void BLooper::Unlock()
{
    fLock.Unlock();
}

bool BLooper::IsLocked() const
{
    return fLock.IsLocked();
}

int32 BLooper::CountQueuedMessages() const
{
    std::lock_guard<std::mutex> lock(fQueueMutex);
    return static_cast<int32>(fQueue.size());
}

void BLooper::Loop()
{
    fThreadId.store(static_cast<thread_id>(gettid()));
    fInLoop.store(true);
    fRunning.store(true);
    while (!fQuitting.load()) {
        DispatchExternalEvents();
        if (fQuitting.load())
            break;
        std::unique_ptr<BMessage> message = NextMessage();
        if (!message) {
            WaitForWork();
            continue;
        }
        fLock.Lock();
        try {
            DispatchMessage(message.get(), this);
        } catch (...) {
            // Nothing leaves the loop by exception. The exception's text is
            // not printed: it may carry data that must not reach a log.
            uint32 w = message->what;
            fprintf(stderr, "%s: a handler threw while handling '%c%c%c%c'; message dropped\n", Name(),
                    static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8),
                    static_cast<char>(w));
        }
        fLock.Unlock();
    }
    fRunning.store(false);
    LoopEnded();
    fInLoop.store(false);
}

void BLooper::WaitForWork()
{
    std::unique_lock<std::mutex> lock(fQueueMutex);
    fQueueCond.wait(lock, [this] { return !fQueue.empty() || fQuitting.load(); });
}

void BLooper::WakeUp()
{
    {
        // Taking the mutex orders this notification after a waiter's check.
        std::lock_guard<std::mutex> lock(fQueueMutex);
    }
    fQueueCond.notify_all();
}

std::unique_ptr<BMessage> BLooper::NextMessage()
{
    std::lock_guard<std::mutex> lock(fQueueMutex);
    if (fQueue.empty())
        return nullptr;
    std::unique_ptr<BMessage> message = std::move(fQueue.front());
    fQueue.pop_front();
    return message;
}
