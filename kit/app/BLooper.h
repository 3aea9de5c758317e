// BLooper: a handler with its own message queue and thread.
//
// Messages posted to a looper are copied into its queue and handled one at a
// time, in posting order, on the looper's thread by DispatchMessage, which
// calls MessageReceived (B_QUIT_REQUESTED goes to QuitRequested, and quits
// the loop when that returns true).
//
// Threads: PostMessage may be called from any thread. Everything else that
// the looper does happens on its own thread. The looper's lock (Lock) is
// held while a message is dispatched. A handler's exception never leaves
// the loop: it is reported on standard error and the message dropped.
//
// Lifetime: the owner quits the looper before deleting it. A class that
// overrides WaitForWork, WakeUp, DispatchExternalEvents or LoopEnded must
// call Quit in its own destructor, since ~BLooper runs after the derived
// part is gone. Never call Quit from another thread while holding the
// looper's lock. Deleting a looper from its own thread while its loop runs
// (from one of its handlers or hooks) is not allowed: it ends the process
// at once (abort) with a line on standard error naming the looper.
#pragma once

#include <kit/app/BHandler.h>
#include <kit/support/BLocker.h>
#include <kit/support/SupportDefs.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class BMessage;

class BLooper : public BHandler {
public:
    explicit BLooper(const char* name = nullptr);
    // Stops the thread if it still runs (as Quit does), then frees the queue.
    ~BLooper() override;

    // Starts the looper's thread; returns its id (> 0), or a negative status.
    // Calling it twice returns B_BUSY's negative.
    virtual thread_id Run();

    // Asks the loop to end after the message being handled; from any other
    // thread it also waits for the looper's thread to finish. The object is
    // not deleted: its owner deletes it.
    virtual void Quit();

    // Copies the message into the queue. B_OK, or B_ERROR once the looper
    // has quit.
    status_t PostMessage(uint32 what);
    status_t PostMessage(const BMessage* message);

    virtual void DispatchMessage(BMessage* message, BHandler* handler);
    virtual bool QuitRequested(); // the default returns true

    bool Lock();
    void Unlock();
    bool IsLocked() const;

    thread_id Thread() const { return fThreadId.load(); }
    bool IsRunning() const { return fRunning.load(); }
    int32 CountQueuedMessages() const;

protected:
    // Runs the message loop on the calling thread until Quit. Run() calls it
    // on a new thread; BApplication::Run calls it on the calling thread.
    void Loop();

    // Hooks for a looper that also waits on other event sources (a window's
    // native events): WaitForWork is called on the looper's thread when the
    // queue is empty and returns when there may be work (the default waits
    // on the queue); WakeUp is called by PostMessage and Quit, from any
    // thread, after the queue changed (the default notifies the queue).
    // DispatchExternalEvents runs on the looper's thread once per turn.
    virtual void WaitForWork();
    virtual void WakeUp();
    virtual void DispatchExternalEvents() { }

    // Called on the looper's thread when the loop has ended, before the
    // thread exits.
    virtual void LoopEnded() { }

    // Takes the next queued message without waiting (null when empty).
    std::unique_ptr<BMessage> NextMessage();

    // Marks the looper as started; false when it already was (Run uses it).
    bool ClaimStart() { return !fStarted.exchange(true); }

private:
    BLocker fLock;
    mutable std::mutex fQueueMutex;
    std::condition_variable fQueueCond;
    std::deque<std::unique_ptr<BMessage>> fQueue;
    std::thread fThread;
    std::atomic<thread_id> fThreadId {0};
    std::atomic<bool> fRunning {false};
    std::atomic<bool> fQuitting {false};
    std::atomic<bool> fStarted {false};
    std::atomic<bool> fInLoop {false}; // Loop() is running (on fThreadId)
    std::mutex fJoinMutex;             // one joiner at a time
};
