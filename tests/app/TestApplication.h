// A BApplication for the utility's unit tests: its loop runs on a thread of
// its own, and it records what reaches it. Multiple launch: copies of a test
// binary run side by side and never wait on one another.
#pragma once

#include <kit/app/AppDefs.h>
#include <kit/app/BApplication.h>
#include <kit/app/BMessage.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TestApplication : public BApplication {
public:
    TestApplication() : BApplication("application/x-vnd.qel.vexamund-tests", B_MULTIPLE_LAUNCH) { }

    void Start()
    {
        fThread = std::thread([this] { Run(); });
        // Run has started once a message posted now comes back handled.
        PostMessage('ping');
        WaitFor([this] { return !fHandled.empty(); });
    }
    void Stop()
    {
        if (fThread.joinable()) {
            PostMessage(B_QUIT_REQUESTED);
            fThread.join();
        }
    }

    void MessageReceived(BMessage* message) override
    {
        if (fOnMessage)
            fOnMessage(message);
        Record(*message);
    }
    void RefsReceived(BMessage* message) override { Record(*message); }
    bool QuitRequested() override
    {
        // Decided before the request is seen as handled: a test that waits
        // for it and then allows quitting again never quits this one.
        bool allow = fAllowQuit.load();
        Record(BMessage(B_QUIT_REQUESTED));
        return allow;
    }

    template<typename Predicate> bool WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, std::chrono::seconds(30), predicate);
    }

    // Waits for a handled message with that code; true with a copy in *found.
    bool WaitForMessage(uint32 what, BMessage* found = nullptr)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const BMessage& m : fHandled)
                if (m.what == what) {
                    if (found != nullptr)
                        *found = m;
                    return true;
                }
            return false;
        });
    }

    std::vector<BMessage> Handled()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fHandled;
    }
    void ClearHandled()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fHandled.clear();
    }

    std::atomic<bool> fAllowQuit {true};
    std::function<void(BMessage*)> fOnMessage; // runs on the application thread

private:
    void Record(const BMessage& message)
    {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fHandled.push_back(message);
        }
        fChanged.notify_all();
    }

    std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<BMessage> fHandled;
    std::thread fThread;
};

// The one application object of a test binary (a process has one), its
// loop running; windows are headless.
inline TestApplication* SharedApplication()
{
    static TestApplication* application = [] {
        setenv("VEXAMUND_HEADLESS", "1", 1);
        auto* created = new TestApplication();
        created->Start();
        std::atexit([] { SharedApplication()->Stop(); });
        return created;
    }();
    return application;
}
