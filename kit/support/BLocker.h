// BLocker: a named, recursive lock. The thread holding it may lock it again;
// it is released when Unlock has been called as often as Lock.
#pragma once

#include <kit/support/SupportDefs.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class BLocker {
public:
    explicit BLocker(const char* name = "some BLocker");
    ~BLocker();

    BLocker(const BLocker&) = delete;
    BLocker& operator=(const BLocker&) = delete;

    bool Lock();              // blocks; true once held
    void Unlock();            // by the holding thread only
    bool IsLocked() const;    // held by the calling thread
    int32 CountLocks() const; // nesting depth of the holder (0 when free)
    const char* Name() const;

private:
    std::string fName;
    std::recursive_mutex fMutex;
    std::atomic<std::thread::id> fOwner {};
    std::atomic<int32> fCount {0};
};
