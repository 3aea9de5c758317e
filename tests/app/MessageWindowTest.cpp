// MessageWindow: status messages become items, 'clrM' clears, drops are
// forwarded, and closing asks the application to quit — all on the
// window's own thread, headless.

#include "Account.h"
#include "MessageItem.h"
#include "MessageWindow.h"
#include "TestApplication.h"

#include <BListView.h>
#include <BMessage.h>
#include <SDL.h>
#include <TempDir.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

class MessageWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        application = SharedApplication();
    }

    void SetUp() override
    {
        application->ClearHandled();
        window = new MessageWindow("Vexamund");
        window->Show();
    }
    void TearDown() override
    {
        window->Quit();
        delete window;
    }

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

TEST_F(MessageWindowTest, ReportsAppearInOrderWithTheLastSelectedAndVisible)
{
    EXPECT_STREQ(window->Title(), "Vexamund");
    // Many reports, so that the last one lies below the visible part.
    const int count = 40;
    for (int i = 0; i < count; i++)
        PostReport(window, i % 3 == 0 ? 'infM' : i % 3 == 1 ? 'wrnM' : 'errM', ("report " + std::to_string(i)).c_str());
    ASSERT_EQ(window->Sync(), B_OK);

    ASSERT_TRUE(window->Lock());
    BListView* list = window->ListView();
    ASSERT_EQ(list->CountItems(), count);
    for (int i = 0; i < count; i++)
        EXPECT_STREQ(static_cast<MessageItem*>(list->ItemAt(i))->LineAt(0), ("report " + std::to_string(i)).c_str());
    EXPECT_EQ(list->CurrentSelection(), count - 1);
    EXPECT_TRUE(list->ItemAt(count - 1)->IsSelected());
    EXPECT_FALSE(list->ItemAt(count - 2)->IsSelected());
    BRect last = list->ItemFrame(count - 1);
    BRect visible = list->Bounds();
    EXPECT_TRUE(visible.Contains(last)) << "last item not scrolled into view";
    EXPECT_FALSE(visible.Contains(list->ItemFrame(0)));
    window->Unlock();
}

TEST_F(MessageWindowTest, ClearEmptiesTheListAndClearsMailError)
{
    PostReport(window, 'errM', "Mail Deamon apparently not running.");
    PostReport(window, 'infM', "second");
    MailError = true;
    ASSERT_EQ(window->PostMessage('clrM'), B_OK);
    ASSERT_EQ(window->Sync(), B_OK);
    EXPECT_FALSE(MailError.load());
    ASSERT_TRUE(window->Lock());
    EXPECT_EQ(window->ListView()->CountItems(), 0);
    window->Unlock();

    // The list goes on working after a clear.
    PostReport(window, 'infM', "after");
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
    SDL_Event begin{};
    begin.type = SDL_DROPBEGIN;
    ASSERT_EQ(window->PostNativeEvent(begin), B_OK);
    for (const std::string& file : {a, b}) {
        SDL_Event event{};
        event.type = SDL_DROPFILE;
        event.drop.file = SDL_strdup(file.c_str());
        ASSERT_EQ(window->PostNativeEvent(event), B_OK);
    }
    SDL_Event complete{};
    complete.type = SDL_DROPCOMPLETE;
    ASSERT_EQ(window->PostNativeEvent(complete), B_OK);
    ASSERT_EQ(window->Sync(), B_OK);

    BMessage refs;
    ASSERT_TRUE(application->WaitForMessage(B_REFS_RECEIVED, &refs));
    entry_ref first, second, third;
    ASSERT_EQ(refs.FindRef("refs", 0, &first), B_OK);
    ASSERT_EQ(refs.FindRef("refs", 1, &second), B_OK);
    EXPECT_NE(refs.FindRef("refs", 2, &third), B_OK);
    EXPECT_EQ(first.Path(), a);
    EXPECT_EQ(second.Path(), b);
    int forwarded = 0;
    for (const BMessage& m : application->Handled())
        forwarded += m.what == B_REFS_RECEIVED;
    EXPECT_EQ(forwarded, 1);
}

TEST_F(MessageWindowTest, ClosingDuringACycleQuitsOnlyAfterIt)
{
    std::mutex gate;
    gate.lock();
    std::atomic<bool> inCycle{false};
    application->fAllowQuit = false;   // keep the shared application running
    application->fOnMessage = [&](BMessage* message) {
        if (message->what == 'cycl') {
            inCycle = true;
            gate.lock();   // the cycle runs until the test lets it end
            gate.unlock();
        }
    };
    application->PostMessage('cycl');
    while (!inCycle)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    ASSERT_EQ(window->PostNativeEvent(close), B_OK);
    ASSERT_EQ(window->Sync(), B_OK);

    // The window stays, and the quit request waits behind the cycle.
    EXPECT_TRUE(window->IsRunning());
    PostReport(window, 'infM', "still here");
    ASSERT_EQ(window->Sync(), B_OK);
    for (const BMessage& m : application->Handled())
        EXPECT_NE(m.what, B_QUIT_REQUESTED);

    gate.unlock();
    ASSERT_TRUE(application->WaitForMessage(B_QUIT_REQUESTED));
    std::vector<BMessage> handled = application->Handled();
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].what, static_cast<uint32>('cycl'));
    EXPECT_EQ(handled[1].what, B_QUIT_REQUESTED);
    application->fOnMessage = nullptr;
    application->fAllowQuit = true;
}

}  // namespace
