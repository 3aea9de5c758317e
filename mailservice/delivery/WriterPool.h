// WriterPool: a few threads that run file-writing jobs, several in flight.
//
// Threads are started with the first job, so a session that delivers
// nothing starts none. Submit() waits while `max_queued` jobs are queued
// or running, which bounds the memory the jobs hold. Drain() waits until
// every job submitted so far has finished: what a job wrote into memory the
// caller owns is then safe to read. Jobs never throw. The destructor drains
// and joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WriterPool {
public:
    WriterPool(size_t threads, size_t max_queued);
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    void Submit(std::function<void()> job);
    void Drain();

private:
    void Work();

    const size_t threads_;
    const size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable work_; // a job queued, or the end
    std::condition_variable room_; // a job finished
    std::deque<std::function<void()>> queue_;
    size_t unfinished_ = 0; // queued or running
    bool ending_ = false;
    std::vector<std::thread> workers_;
};
