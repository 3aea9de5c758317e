// BApplication: the process's application looper, run on the main thread.
#pragma once

#include <kit/app/AppDefs.h>
#include <kit/app/BLooper.h>
#include <kit/storage/entry_ref.h>
#include <kit/support/SupportDefs.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct app_info {
    app_info();
    thread_id thread;
    team_id team; // the process id
    port_id port;
    uint32 flags;  // launch flags (B_SINGLE_LAUNCH ...)
    entry_ref ref; // the executable (from /proc/self/exe)
    char signature[B_MIME_TYPE_LENGTH];
};

class MessageListener;

class BApplication : public BLooper {
public:
    // Registers the signature and sets be_app. With B_SINGLE_LAUNCH (the
    // default) it takes the launch lock of this executable file and
    // signature; when another copy (same resolved path and signature)
    // already holds it, InitCheck returns B_ALREADY_RUNNING and RunningTeam
    // names that copy. The constructor never prints about it nor ends the
    // process: what a second copy does is the program's decision. The lock
    // is an flock'ed file in $XDG_RUNTIME_DIR/vexamund, else
    // /tmp/vexamund-<uid> (a 0700 directory that must belong to the user),
    // removed again by the destructor; without one the program starts
    // anyway, after a warning on standard error. B_MULTIPLE_LAUNCH takes no
    // lock (test programs, of which several copies run at once).
    explicit BApplication(const char* signature);
    BApplication(const char* signature, uint32 launchFlags);
    ~BApplication() override;

    // Calls ReadyToRun, then runs the message loop on the calling thread
    // until the application quits; then calls Quit on every window (BLooper
    // registered with RegisterWindow; its Quit must end and join the
    // window's thread, not delete it) and returns the thread's id. Quit
    // from another thread asks the loop to end and returns at once.
    // Not run when InitCheck is not B_OK: returns that status's negative.
    thread_id Run() override;

    // B_OK, or B_ALREADY_RUNNING (see the constructor).
    status_t InitCheck() const { return fInitStatus; }
    // With B_ALREADY_RUNNING: the pid the running copy left in the lock, or
    // -1 when it left none. Otherwise -1.
    team_id RunningTeam() const { return fRunningTeam; }
    void Quit() override;

    // B_REFS_RECEIVED goes to RefsReceived; the rest to BLooper's handling.
    void DispatchMessage(BMessage* message, BHandler* handler) override;
    virtual void RefsReceived(BMessage* message);
    virtual void ReadyToRun() { }

    // The executable's ref (from /proc/self/exe), team = pid, the loop's
    // thread, flags 0 and the signature. B_OK, or the errno.
    status_t GetAppInfo(app_info* info) const;
    const char* Signature() const { return fSignature.c_str(); }

    // Windows register themselves so that the application can quit them,
    // and unregister before they are destroyed. Not owned.
    void RegisterWindow(BLooper* window);
    void UnregisterWindow(BLooper* window);
    int32 CountWindows() const;

    // Lets other programs of this user post messages to `target` (not
    // owned; it must live until Run returns) through BMessenger with this
    // application's signature; see MessageListener. Listening ends when
    // the loop ends, before the windows are quit. B_OK, or the listener's
    // status (B_BUSY: another copy with this signature already listens).
    status_t ListenForMessages(BLooper* target);

    // Removes the launch lock and the listener's socket of the application
    // object alive now, for a signal handler after which the process ends
    // without its destructor. Async-signal-safe.
    static void RemoveFilesBeforeSignalEnd();

private:
    // Takes the launch lock, or records the running copy in fInitStatus and
    // fRunningTeam.
    void TakeLaunchLock();

    std::string fSignature;
    uint32 fLaunchFlags;
    status_t fInitStatus = B_OK;
    team_id fRunningTeam = -1;
    int fLaunchLockFd = -1;
    std::string fLaunchLockPath;
    mutable std::mutex fWindowsMutex;
    std::vector<BLooper*> fWindows;
    std::unique_ptr<MessageListener> fListener;
};

extern BApplication* be_app;
