/*
 * Wraps a recursive mutex and keeps its owner and nesting depth in atomics, which can be read
 * without taking the mutex.
 */
#include <kit/support/BLocker.h>

BLocker::BLocker(const char* name) : fName(name ? name : "") { }

BLocker::~BLocker() = default;

bool BLocker::Lock()
{
    fMutex.lock();
    fOwner.store(std::this_thread::get_id());
    fCount.fetch_add(1);
    return true;
}

void BLocker::Unlock()
{
    if (fOwner.load() != std::this_thread::get_id())
        return;
    // fetch_sub returns the old depth, so 1 means the last level. The owner is cleared before the
    // mutex is released; later, it could erase the next holder's id.
    if (fCount.fetch_sub(1) == 1)
        fOwner.store(std::thread::id());
    fMutex.unlock();
}

bool BLocker::IsLocked() const
{
    return fOwner.load() == std::this_thread::get_id() && fCount.load() > 0;
}

int32 BLocker::CountLocks() const
{
    return fCount.load();
}

const char* BLocker::Name() const
{
    return fName.c_str();
}
