// BApplication: the process's application looper, run on the main thread.
#pragma once

#include <AppDefs.h>
#include <BLooper.h>
#include <SupportDefs.h>
#include <entry_ref.h>

#include <mutex>
#include <string>
#include <vector>

struct app_info {
    app_info();
    thread_id thread;
    team_id team;      // the process id
    port_id port;
    uint32 flags;      // launch flags (B_SINGLE_LAUNCH ...)
    entry_ref ref;     // the executable (from /proc/self/exe)
    char signature[B_MIME_TYPE_LENGTH];
};

class BApplication : public BLooper {
public:
    // Registers the signature and sets be_app. Launch flags 0 (single
    // launch): when the same executable already runs, says so on standard
    // error and exits the process with status 0.
    explicit BApplication(const char* signature);
    ~BApplication() override;

    // Runs the message loop on the calling thread until the application
    // quits; then quits every window (BLooper registered with
    // RegisterWindow) and returns the thread's id.
    thread_id Run() override;
    void Quit() override;

    // B_REFS_RECEIVED goes to RefsReceived; the rest to BLooper's handling.
    void DispatchMessage(BMessage* message, BHandler* handler) override;
    virtual void RefsReceived(BMessage* message);
    virtual void ReadyToRun() {}

    status_t GetAppInfo(app_info* info) const;   // B_OK, or the errno
    const char* Signature() const { return fSignature.c_str(); }

    // Windows register themselves so that the application can quit them.
    void RegisterWindow(BLooper* window);
    void UnregisterWindow(BLooper* window);
    int32 CountWindows() const;

private:
    std::string fSignature;
    int fLaunchLockFd = -1;
    mutable std::mutex fWindowsMutex;
    std::vector<BLooper*> fWindows;
};

extern BApplication* be_app;
