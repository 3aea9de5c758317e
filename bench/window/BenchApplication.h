// BenchApplication: the application object of vx-bench-window, its message
// loop on a thread of its own so the main thread can drive and time the
// window. Quit requests from the window are agreed to.
#pragma once

#include <kit/app/BApplication.h>

#include <thread>

class BenchApplication : public BApplication {
public:
    BenchApplication();
    // Starts the loop and returns once it handles messages.
    void Start();
    // Ends the loop and waits for its thread.
    void Stop();

    void MessageReceived(BMessage* message) override;
    bool QuitRequested() override { return true; }

private:
    std::thread fThread;
};
