#include <kit/app/AppDefs.h>
#include <kit/app/BLooper.h>
#include <kit/app/BMessage.h>
#include <tests/support/WaitUntil.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr uint32 kGate = 'gate';
constexpr uint32 kItem = 'item';
constexpr uint32 kStop = 'stop';
constexpr uint32 kDone = 'done';

// A one-shot latch a test opens from its own thread.
class Latch {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fOpen = true;
        fCond.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fCond.wait(lock, [this] { return fOpen; });
    }

private:
    std::mutex fMutex;
    std::condition_variable fCond;
    bool fOpen = false;
};

// Records the "seq" and "text" of every 'item' it handles; 'gate' blocks
// until the test opens the gate; 'stop' quits from the looper's own thread;
// 'done' signals that everything before it has been handled.
class RecordingLooper : public BLooper {
public:
    RecordingLooper() : BLooper("recording") { }
    ~RecordingLooper() override { Quit(); }

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        case kGate: gate->Wait(); break;
        case kItem: {
            int32 seq = -1;
            const char* text = "";
            message->FindInt32("seq", &seq);
            message->FindString("text", &text);
            std::lock_guard<std::mutex> lock(mutex);
            seqs.push_back(seq);
            texts.push_back(text);
            onLooperThread = onLooperThread && Thread() == gettid();
            break;
        }
        case kStop: Quit(); break;
        case kDone: done.set_value(); break;
        }
    }

    bool QuitRequested() override
    {
        quitRequests++;
        return quitRequests >= allowQuitAfter;
    }

    void LoopEnded() override { loopEnded = true; }

    // Shared, so that a thread opening it may still be inside Open() when
    // the looper is gone (the loop can end without ever waiting on it).
    const std::shared_ptr<Latch> gate = std::make_shared<Latch>();
    std::promise<void> done;
    std::mutex mutex;
    std::vector<int32> seqs;
    std::vector<std::string> texts;
    bool onLooperThread = true;
    int quitRequests = 0;
    int allowQuitAfter = 1;
    std::atomic<bool> loopEnded {false};
};

BMessage Item(int32 seq, const char* text = "")
{
    BMessage message(kItem);
    message.AddInt32("seq", seq);
    message.AddString("text", text);
    return message;
}

} // namespace

TEST(BLooper, HandlesMessagesFromManyThreadsInPostingOrder)
{
    RecordingLooper looper;
    ASSERT_GT(looper.Run(), 0);
    EXPECT_EQ(looper.Run(), -B_BUSY);

    // Posters take numbers and post under one lock, so the posting order
    // across threads is exactly the numbering.
    constexpr int kThreads = 6;
    constexpr int kPerThread = 400;
    std::mutex postMutex;
    int32 next = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++) {
        posters.emplace_back([&] {
            for (int i = 0; i < kPerThread; i++) {
                std::lock_guard<std::mutex> lock(postMutex);
                BMessage message = Item(next++);
                ASSERT_EQ(looper.PostMessage(&message), B_OK);
            }
        });
    }
    for (auto& poster : posters)
        poster.join();
    std::future<void> done = looper.done.get_future();
    ASSERT_EQ(looper.PostMessage(kDone), B_OK);
    done.wait();

    std::lock_guard<std::mutex> lock(looper.mutex);
    ASSERT_EQ(looper.seqs.size(), static_cast<size_t>(kThreads * kPerThread));
    for (size_t i = 0; i < looper.seqs.size(); i++)
        ASSERT_EQ(looper.seqs[i], static_cast<int32>(i));
    EXPECT_TRUE(looper.onLooperThread);
}

TEST(BLooper, PostingCopiesTheMessage)
{
    RecordingLooper looper;
    ASSERT_GT(looper.Run(), 0);
    ASSERT_EQ(looper.PostMessage(kGate), B_OK); // holds the loop until the gate opens

    BMessage message = Item(1, "before");
    ASSERT_EQ(looper.PostMessage(&message), B_OK);
    message.MakeEmpty();
    message.AddInt32("seq", 2);
    message.AddString("text", "after");

    std::future<void> done = looper.done.get_future();
    ASSERT_EQ(looper.PostMessage(kDone), B_OK);
    looper.gate->Open();
    done.wait();
    std::lock_guard<std::mutex> lock(looper.mutex);
    EXPECT_EQ(looper.seqs, std::vector<int32> {1});
    EXPECT_EQ(looper.texts, std::vector<std::string> {"before"});
}

TEST(BLooper, QuitFromAnotherThreadJoinsAndRefusesFurtherPosts)
{
    RecordingLooper looper;
    ASSERT_GT(looper.Run(), 0);
    ASSERT_EQ(looper.PostMessage(kGate), B_OK);
    EXPECT_TRUE(looper.IsRunning());

    std::thread opener([&] { looper.gate->Open(); });
    looper.Quit(); // returns only once the thread has finished
    opener.join();
    EXPECT_FALSE(looper.IsRunning());
    EXPECT_TRUE(looper.loopEnded);
    EXPECT_EQ(looper.PostMessage(kItem), B_ERROR);
}

TEST(BLooper, QuitOnItsOwnThreadEndsAfterTheCurrentMessage)
{
    RecordingLooper looper;
    ASSERT_GT(looper.Run(), 0);
    ASSERT_EQ(looper.PostMessage(kGate), B_OK);
    BMessage before = Item(1);
    BMessage after = Item(2);
    ASSERT_EQ(looper.PostMessage(&before), B_OK);
    ASSERT_EQ(looper.PostMessage(kStop), B_OK);
    ASSERT_EQ(looper.PostMessage(&after), B_OK);
    looper.gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return bool(looper.loopEnded); })); // the loop ends by itself
    looper.Quit();
    EXPECT_FALSE(looper.IsRunning());
    EXPECT_EQ(looper.seqs, std::vector<int32> {1});
}

TEST(BLooper, QuitRequestedDecidesWhetherTheLoopEnds)
{
    RecordingLooper looper;
    looper.allowQuitAfter = 2;
    ASSERT_GT(looper.Run(), 0);
    ASSERT_EQ(looper.PostMessage(kGate), B_OK);            // everything below is queued first
    ASSERT_EQ(looper.PostMessage(B_QUIT_REQUESTED), B_OK); // refused
    BMessage item = Item(7);
    ASSERT_EQ(looper.PostMessage(&item), B_OK);
    ASSERT_EQ(looper.PostMessage(B_QUIT_REQUESTED), B_OK); // agreed
    BMessage late = Item(8);
    ASSERT_EQ(looper.PostMessage(&late), B_OK);
    looper.gate->Open();
    // Once the loop has ended by itself, Quit only joins.
    ASSERT_TRUE(WaitUntil([&] { return !looper.IsRunning() && looper.loopEnded; }));
    looper.Quit();
    EXPECT_EQ(looper.quitRequests, 2);
    EXPECT_EQ(looper.seqs, std::vector<int32> {7});
}

TEST(BLooper, DestroyingARunningLooperWithQueuedMessagesIsSafe)
{
    auto looper = std::make_unique<RecordingLooper>();
    thread_id thread = looper->Run();
    ASSERT_GT(thread, 0);
    std::string task = "/proc/self/task/" + std::to_string(thread);
    ASSERT_EQ(access(task.c_str(), F_OK), 0);
    ASSERT_EQ(looper->PostMessage(kGate), B_OK);
    for (int32 i = 0; i < 100; i++) {
        BMessage item = Item(i);
        ASSERT_EQ(looper->PostMessage(&item), B_OK);
    }
    // The loop may end before it reaches 'gate' (Quit leaves the queue
    // unread), so the opener can still be opening it after the looper is
    // gone: it holds its own share of the latch.
    std::thread opener([gate = looper->gate] { gate->Open(); });
    looper.reset(); // quits and joins the thread, frees the queue
    opener.join();
    // A joined thread has run out; the kernel may take a moment longer to
    // drop its /proc entry.
    EXPECT_TRUE(WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }, std::chrono::seconds(5)));
}

namespace {

// A looper that also waits on an outside event source (a pipe), the way a
// window waits on its native events: WaitForWork polls the pipe and an
// eventfd that WakeUp signals.
class EventLooper : public BLooper {
public:
    EventLooper() : BLooper("events")
    {
        if (pipe(fPipe) != 0)
            fPipe[0] = fPipe[1] = -1;
        fWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~EventLooper() override
    {
        Quit();
        close(fPipe[0]);
        close(fPipe[1]);
        close(fWake);
    }

    void SendEvent(char c) { ASSERT_EQ(write(fPipe[1], &c, 1), 1); }

    void MessageReceived(BMessage* message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        log += "m";
        if (message->what == kDone)
            done.set_value();
    }

    std::mutex mutex;
    std::string log;
    std::promise<void> done;
    std::promise<void> eventSeen;

protected:
    void WaitForWork() override
    {
        pollfd fds[2] = {{fPipe[0], POLLIN, 0}, {fWake, POLLIN, 0}};
        poll(fds, 2, -1);
        uint64_t drained;
        if (read(fWake, &drained, sizeof drained) < 0) {
            // nothing was pending
        }
    }
    void WakeUp() override
    {
        uint64_t one = 1;
        if (write(fWake, &one, sizeof one) < 0) {
            // the counter is already signalled
        }
    }
    void DispatchExternalEvents() override
    {
        pollfd fd = {fPipe[0], POLLIN, 0};
        while (poll(&fd, 1, 0) == 1) {
            char c;
            if (read(fPipe[0], &c, 1) != 1)
                break;
            std::lock_guard<std::mutex> lock(mutex);
            log += c;
            if (c == '!')
                eventSeen.set_value();
        }
    }

private:
    int fPipe[2];
    int fWake;
};

} // namespace

TEST(BLooper, HooksLetALooperWaitOnOutsideEvents)
{
    EventLooper looper;
    ASSERT_GT(looper.Run(), 0);
    std::future<void> seen = looper.eventSeen.get_future();
    ASSERT_NO_FATAL_FAILURE(looper.SendEvent('!'));
    seen.wait(); // handled while the queue was empty: WaitForWork woke on the pipe

    std::future<void> done = looper.done.get_future();
    ASSERT_EQ(looper.PostMessage(kItem), B_OK);
    ASSERT_EQ(looper.PostMessage(kDone), B_OK); // WakeUp must interrupt the poll
    done.wait();
    looper.Quit(); // and again here
    EXPECT_FALSE(looper.IsRunning());
    std::lock_guard<std::mutex> lock(looper.mutex);
    EXPECT_EQ(looper.log, "!mm");
}

namespace {

constexpr uint32 kDeleteYourself = 'dele';

// Deletes itself from its own handler, which the kit does not allow.
class SelfDeletingLooper : public BLooper {
public:
    SelfDeletingLooper() : BLooper("self-deleting") { }
    void MessageReceived(BMessage* message) override
    {
        if (message->what == kDeleteYourself)
            delete this;
    }
    void LoopHere() { Loop(); } // on the calling thread, as an application does
};

} // namespace

TEST(BLooperDeathTest, DeletingALooperFromItsOwnHandlerFailsAtOnceWithAClearMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const said = "self-deleting: a looper was deleted from its own thread while its loop runs";
    EXPECT_DEATH(
        {
            auto* looper = new SelfDeletingLooper;
            looper->Run();
            looper->PostMessage(kDeleteYourself);
            // The looper's thread ends the process; coming back is the failure.
            std::this_thread::sleep_for(std::chrono::seconds(20));
        },
        said);
    EXPECT_DEATH(
        {
            auto* looper = new SelfDeletingLooper;
            looper->PostMessage(kDeleteYourself);
            looper->LoopHere();
        },
        said);
}
