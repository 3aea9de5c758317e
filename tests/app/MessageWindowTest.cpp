// MessageWindow: status messages become items, 'clrM' clears, drops are
// forwarded, and closing asks the application to quit — all on the
// window's own thread, headless.

#include <app/Account.h>
#include <app/MessageItem.h>
#include <app/MessageWindow.h>
#include <tests/app/TestApplication.h>

#include <kit/app/BMessage.h>
#include <kit/interface/BListView.h>
#include <kit/interface/BScrollBar.h>
#include <kit/interface/BScrollView.h>
#include <SDL.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Each test gets a window of its own, while one application, its loop on another thread, serves
// the whole suite. SetUp clears the messages that application has recorded, but a test that
// changes fAllowQuit or fOnMessage has to put them back itself, or the next test runs with them.
class MessageWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { application = SharedApplication(); }

    void SetUp() override
    {
        // Cleared before the window exists, so that a record from an earlier test cannot satisfy a
        // WaitForMessage in this one.
        application->ClearHandled();
        window = new MessageWindow("Vexamund");
        window->Show();
    }
    void TearDown() override
    {
        // Quit leaves the object to its owner here, so the delete follows it; the other order
        // would call Quit on freed memory.
        window->Quit();
        delete window;
    }

    // The ASSERT inside returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. Any code can be passed in `what`, which lets a test
    // post something that is no report with the same text field.
    static void PostReport(BWindow* target, uint32 what, const char* text)
    {
        BMessage report(what);
        report.AddString("message", text);
        ASSERT_EQ(target->PostMessage(&report), B_OK);
    }

    static TestApplication* application;
    MessageWindow* window = nullptr;
};
TestApplication* MessageWindowTest::application = nullptr;

// Compares the edges exactly, without a tolerance. That works because the expected edges are whole
// numbers, which floating point holds exactly.
bool SameRect(BRect a, BRect b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Describe(BRect r)
{
    std::string text = "(";
    text += std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", ";
    text += std::to_string(r.bottom) + ")";
    return text;
}

TEST_F(MessageWindowTest, ConstructionValues)
{
    // The window: where it opens, its kind and its settings.
    EXPECT_TRUE(SameRect(window->Frame(), BRect(50, 50, 350, 200))) << Describe(window->Frame());
    EXPECT_EQ(uint32(window->Type()), 11u);
    EXPECT_EQ(window->Flags(), 0u);
    EXPECT_EQ(window->Workspaces(), 0u);

    // The views belong to a window that runs on its own thread, so the lock is held from here
    // until the last look at them.
    ASSERT_TRUE(window->Lock());
    // The scroll view is the window's one child and fills it: the list's
    // rectangle is the window's bounds less 14 on the right and at the bottom.
    ASSERT_EQ(window->CountChildren(), 1);
    auto* scroll = dynamic_cast<BScrollView*>(window->ChildAt(0));
    ASSERT_NE(scroll, nullptr);
    EXPECT_STREQ(scroll->Name(), "MessageHistoryScrollView");
    EXPECT_EQ(window->FindView("MessageHistoryScrollView"), scroll);
    EXPECT_EQ(scroll->ResizingMode(), 0x1234u);
    // The scroll view adds its own drawing and frame events; nothing else.
    EXPECT_EQ(scroll->Flags(), B_WILL_DRAW | B_FRAME_EVENTS);
    EXPECT_EQ(uint32(scroll->Border()), 2u);
    ASSERT_NE(scroll->ScrollBar(B_HORIZONTAL), nullptr);
    ASSERT_NE(scroll->ScrollBar(B_VERTICAL), nullptr);
    // The window's frame of 50 to 350 by 50 to 200 gives bounds of 300 by 150, and the scroll view
    // takes them whole. Less 14 each way, that leaves the 286 by 136 expected of the list below.
    EXPECT_TRUE(SameRect(scroll->Frame(), BRect(0, 0, 300, 150))) << Describe(scroll->Frame());

    BListView* list = window->ListView();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(scroll->Target(), list);
    EXPECT_EQ(window->FindView("MessageHistory"), list);
    EXPECT_STREQ(list->Name(), "MessageHistory");
    EXPECT_EQ(uint32(list->ListType()), 0u);
    EXPECT_EQ(list->ResizingMode(), 0x1234u);
    EXPECT_EQ(list->Flags(), 0x26000000u);
    EXPECT_TRUE(SameRect(list->Frame(), BRect(0, 0, 286, 136))) << Describe(list->Frame());
    EXPECT_EQ(scroll->ScrollBar(B_VERTICAL)->Target(), list);
    EXPECT_EQ(scroll->ScrollBar(B_HORIZONTAL)->Target(), list);
    window->Unlock();
}

TEST_F(MessageWindowTest, ReportsAppearInOrderWithTheLastSelectedAndVisible)
{
    EXPECT_STREQ(window->Title(), "Vexamund");
    // Many reports, so that the last one lies below the visible part.
    const int count = 40;
    // The codes rotate with i: 0 posts 'infM', 1 'wrnM', 2 'errM', 3 'infM' again. The number in
    // the text ties each item to its place in the order of posting, whatever its kind.
    for (int i = 0; i < count; i++)
        ASSERT_NO_FATAL_FAILURE(PostReport(window,
                                           i % 3 == 0   ? 'infM'
                                           : i % 3 == 1 ? 'wrnM'
                                                        : 'errM',
                                           ("report " + std::to_string(i)).c_str()));
    // Posting only puts a message in the window's queue. Without the Sync the list could be read
    // before the window has handled all 40.
    ASSERT_EQ(window->Sync(), B_OK);

    ASSERT_TRUE(window->Lock());
    BListView* list = window->ListView();
    ASSERT_EQ(list->CountItems(), count);
    // The static_cast checks nothing: it relies on the list holding MessageItem objects and no
    // other kind.
    for (int i = 0; i < count; i++)
        EXPECT_STREQ(static_cast<MessageItem*>(list->ItemAt(i))->LineAt(0), ("report " + std::to_string(i)).c_str());
    EXPECT_EQ(list->CurrentSelection(), count - 1);
    EXPECT_TRUE(list->ItemAt(count - 1)->IsSelected());
    EXPECT_FALSE(list->ItemAt(count - 2)->IsSelected());
    // ItemFrame and Bounds share the list's coordinates, and scrolling moves Bounds. With the list
    // about 136 high, 40 items would have to be under 4 units each to fit, so the first item being
    // out of view confirms that the list has scrolled.
    BRect last = list->ItemFrame(count - 1);
    BRect visible = list->Bounds();
    EXPECT_TRUE(visible.Contains(last)) << "last item not scrolled into view";
    EXPECT_FALSE(visible.Contains(list->ItemFrame(0)));
    window->Unlock();
}

TEST_F(MessageWindowTest, ClearEmptiesTheListAndClearsMailError)
{
    ASSERT_NO_FATAL_FAILURE(PostReport(window, 'errM', "Mail Deamon apparently not running."));
    ASSERT_NO_FATAL_FAILURE(PostReport(window, 'infM', "second"));
    // Set before 'clrM' is posted, so that the false read after the Sync can only come from the
    // clearing.
    MailError = true;
    ASSERT_EQ(window->PostMessage('clrM'), B_OK);
    ASSERT_EQ(window->Sync(), B_OK);
    EXPECT_FALSE(MailError.load());
    ASSERT_TRUE(window->Lock());
    EXPECT_EQ(window->ListView()->CountItems(), 0);
    window->Unlock();

    // The list goes on working after a clear.
    ASSERT_NO_FATAL_FAILURE(PostReport(window, 'infM', "after"));
    ASSERT_EQ(window->Sync(), B_OK);
    ASSERT_TRUE(window->Lock());
    EXPECT_EQ(window->ListView()->CountItems(), 1);
    window->Unlock();
}

TEST_F(MessageWindowTest, DroppedFilesReachTheApplicationAsOneRefsMessage)
{
    TempDir dir("vx-drop-");
    std::string a = dir.Write("a.txt", "a"), b = dir.Write("b.txt", "b");
    // One drag: SDL says where it begins and ends.
    SDL_Event begin {};
    begin.type = SDL_DROPBEGIN;
    ASSERT_EQ(window->PostNativeEvent(begin), B_OK);
    for (const std::string& file : {a, b}) {
        SDL_Event event {};
        event.type = SDL_DROPFILE;
        // The receiver of an SDL drop event releases the name with SDL_free, so each event needs
        // its own copy from SDL's allocator; a pointer into `file` would not do.
        event.drop.file = SDL_strdup(file.c_str());
        ASSERT_EQ(window->PostNativeEvent(event), B_OK);
    }
    SDL_Event complete {};
    complete.type = SDL_DROPCOMPLETE;
    ASSERT_EQ(window->PostNativeEvent(complete), B_OK);
    ASSERT_EQ(window->Sync(), B_OK);

    BMessage refs;
    ASSERT_TRUE(application->WaitForMessage(B_REFS_RECEIVED, &refs));
    entry_ref first, second, third;
    ASSERT_EQ(refs.FindRef("refs", 0, &first), B_OK);
    ASSERT_EQ(refs.FindRef("refs", 1, &second), B_OK);
    // Index 2 must fail: two files were dropped, so a third ref would mean that something was
    // added twice.
    EXPECT_NE(refs.FindRef("refs", 2, &third), B_OK);
    EXPECT_EQ(first.Path(), a);
    EXPECT_EQ(second.Path(), b);
    // The wait above is content with the first match. Counting the records tells one message with
    // two refs from two messages with one ref each.
    int forwarded = 0;
    for (const BMessage& m : application->Handled())
        forwarded += m.what == B_REFS_RECEIVED;
    EXPECT_EQ(forwarded, 1);
}

TEST_F(MessageWindowTest, EveryKindOfReportShowsAHiddenWindow)
{
    for (uint32 what : {uint32('infM'), uint32('wrnM'), uint32('errM')}) {
        // Hidden again in each round, since the report of the round before has shown the window.
        window->Hide();
        ASSERT_EQ(window->Sync(), B_OK);
        ASSERT_TRUE(window->IsHidden());
        ASSERT_NO_FATAL_FAILURE(PostReport(window, what, "shown"));
        ASSERT_EQ(window->Sync(), B_OK);
        EXPECT_FALSE(window->IsHidden()) << std::hex << what;
    }
    // Other messages leave it as it is, and make no item.
    window->Hide();
    ASSERT_NO_FATAL_FAILURE(PostReport(window, 'othM', "not a report"));
    ASSERT_EQ(window->Sync(), B_OK);
    EXPECT_TRUE(window->IsHidden());
    ASSERT_TRUE(window->Lock());
    // One item for each of the three reports in the loop; a fourth would come from 'othM'.
    EXPECT_EQ(window->ListView()->CountItems(), 3);
    window->Unlock();
}

TEST_F(MessageWindowTest, DataMessagesForwardEveryRefAndNothingElse)
{
    TempDir dir("vx-data-");
    std::vector<std::string> files = {dir.Write("one", "1"), dir.Write("two", "2"), dir.Write("three", "3")};
    // The number of refs to put in the data message. With 0 the window still forwards a message,
    // but an empty one.
    struct {
        size_t refs;
    } const cases[] = {{3}, {0}};
    for (const auto& c : cases) {
        // WaitForMessage returns the first match among the records, so without this the second
        // round would be given the forwarded message of the first.
        application->ClearHandled();
        BMessage data(B_SIMPLE_DATA);
        for (size_t i = 0; i < c.refs; i++) {
            entry_ref ref;
            ASSERT_EQ(get_ref_for_path(files[i].c_str(), &ref), B_OK);
            data.AddRef("refs", &ref);
        }
        data.AddString("message", "not forwarded");
        ASSERT_EQ(window->PostMessage(&data), B_OK);
        ASSERT_EQ(window->Sync(), B_OK);

        BMessage forwarded;
        ASSERT_TRUE(application->WaitForMessage(B_REFS_RECEIVED, &forwarded));
        EXPECT_EQ(forwarded.what, uint32('_RRC'));
        // All refs share the one name "refs", so three of them count as 1 and none as 0. The
        // "message" string added above would raise either count if it were copied along.
        EXPECT_EQ(forwarded.CountNames(B_ANY_TYPE), c.refs > 0 ? 1 : 0);
        for (size_t i = 0; i < c.refs; i++) {
            entry_ref ref;
            ASSERT_EQ(forwarded.FindRef("refs", int32(i), &ref), B_OK);
            EXPECT_EQ(ref.Path(), files[i]);
        }
        entry_ref extra;
        EXPECT_NE(forwarded.FindRef("refs", int32(c.refs), &extra), B_OK);
        ASSERT_TRUE(window->Lock());
        EXPECT_EQ(window->ListView()->CountItems(), 0);
        window->Unlock();
    }
}

TEST_F(MessageWindowTest, ClosingDuringACycleQuitsOnlyAfterIt)
{
    // Held by the test thread from here on, the mutex stops the application's loop inside
    // fOnMessage until the test unlocks it. It must be unlocked by the thread that locked it,
    // which is why the callback takes it and releases it again itself.
    std::mutex gate;
    gate.lock();
    std::atomic<bool> inCycle {false};
    application->fAllowQuit = false; // keep the shared application running
    application->fOnMessage = [&](BMessage* message) {
        if (message->what == 'cycl') {
            inCycle = true;
            gate.lock(); // the cycle runs until the test lets it end
            gate.unlock();
        }
    };
    application->PostMessage('cycl');
    // The close may be sent only once the loop is inside the callback; earlier, the quit request
    // could be handled ahead of 'cycl'.
    ASSERT_TRUE(WaitUntil([&] { return inCycle.load(); }));

    SDL_Event close {};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    ASSERT_EQ(window->PostNativeEvent(close), B_OK);
    // That Sync returns while the application is still blocked shows that the window passes the
    // request on without waiting for an answer.
    ASSERT_EQ(window->Sync(), B_OK);

    // The window stays, and the quit request waits behind the cycle.
    EXPECT_TRUE(window->IsRunning());
    ASSERT_NO_FATAL_FAILURE(PostReport(window, 'infM', "still here"));
    ASSERT_EQ(window->Sync(), B_OK);
    for (const BMessage& m : application->Handled())
        EXPECT_NE(m.what, B_QUIT_REQUESTED);

    gate.unlock();
    ASSERT_TRUE(application->WaitForMessage(B_QUIT_REQUESTED));
    std::vector<BMessage> handled = application->Handled();
    // The application records a message after fOnMessage returns, so 'cycl' enters the list only
    // when the gate opens, and the quit request follows it. SetUp removed the earlier records,
    // which leaves exactly these two.
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].what, static_cast<uint32>('cycl'));
    EXPECT_EQ(handled[1].what, B_QUIT_REQUESTED);
    // The callback refers to `gate` and `inCycle`, which end with this test, so it must be gone
    // before the function returns. Both messages are recorded by now, so it is not running any
    // more.
    application->fOnMessage = nullptr;
    application->fAllowQuit = true;
}

// A quit request, whether posted to the window, handed to its message
// handling or asked of it directly, goes on to the application as
// '_QRQ'; the window itself stays.
TEST_F(MessageWindowTest, QuitRequestsGoToTheApplication)
{
    application->fAllowQuit = false; // keep the shared application running
    const std::function<void()> ways[] = {
        [&] {
            ASSERT_EQ(window->PostMessage(B_QUIT_REQUESTED), B_OK);
            ASSERT_EQ(window->Sync(), B_OK);
        },
        [&] {
            // Called directly, the window's methods run on the test's thread, so the test takes
            // the lock that the window's own loop would otherwise hold.
            ASSERT_TRUE(window->Lock());
            BMessage quit(B_QUIT_REQUESTED);
            window->MessageReceived(&quit);
            window->Unlock();
        },
        [&] {
            ASSERT_TRUE(window->Lock());
            EXPECT_FALSE(window->QuitRequested());
            window->Unlock();
        },
    };
    for (size_t i = 0; i < std::size(ways); i++) {
        // Without this, the request recorded for the first way would also satisfy the wait of the
        // other two.
        application->ClearHandled();
        ways[i]();
        EXPECT_TRUE(application->WaitForMessage(0x5F515251)) << "way " << i;
        EXPECT_TRUE(window->IsRunning()) << "way " << i;
    }
    // Can be restored as soon as the last wait is over: the application reads fAllowQuit before it
    // records the request, so the last request has already been refused.
    application->fAllowQuit = true;
}

} // namespace
