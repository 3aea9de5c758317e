/*
 * Runs submitted jobs on worker threads that share one queue and one counter, both guarded by
 * mutex_. Submit queues a job and raises the counter, Work lowers it once the job has returned,
 * and Submit and Drain wait on that counter, not on the queue's length.
 */
#include <mailservice/delivery/WriterPool.h>

WriterPool::WriterPool(size_t threads, size_t max_queued)
    : threads_(threads > 0 ? threads : 1), max_queued_(max_queued > 0 ? max_queued : 1)
{
}

WriterPool::~WriterPool()
{
    Drain();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void WriterPool::Submit(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (workers_.empty()) {
        for (size_t i = 0; i < threads_; ++i)
            workers_.emplace_back([this] { Work(); });
    }
    room_.wait(lock, [this] { return unfinished_ < max_queued_; });
    queue_.push_back(std::move(job));
    ++unfinished_;
    lock.unlock();
    work_.notify_one();
}

void WriterPool::Drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return unfinished_ == 0; });
}

void WriterPool::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        // The wait also ends on ending_, so an empty queue here means shutdown; queued jobs are
        // run first.
        if (queue_.empty())
            return;
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        --unfinished_;
        room_.notify_all();
    }
}
