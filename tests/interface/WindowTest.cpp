// Headless windows: the same loop, events and pixels as on a display.
// Native events are pushed as SDL events; results are read back through
// Sync() and screenshots.
#include <tests/interface/SdlEvents.h>
#include <tests/support/PngReader.h>

#include <kit/app/AppDefs.h>
#include <kit/app/BMessage.h>
#include <kit/interface/BBitmap.h>
#include <kit/interface/BListItem.h>
#include <kit/interface/BListView.h>
#include <kit/interface/BScrollBar.h>
#include <kit/interface/BScrollView.h>
#include <kit/interface/BWindow.h>
#include <kit/interface/PngWriter.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Drives a BWindow in headless mode from the test's thread and checks what its loop made of the
// input. TestWindow holds a list of SwatchItems whose colour follows from their index, so a single
// pixel tells which row was painted there. A test posts SDL events or messages, calls Sync() so
// that they have been handled, and then reads view state between Lock() and Unlock(), or pixels
// from a screenshot or a copied frame. What the handlers record is kept under a mutex or in
// atomics, since the loop and the test run on different threads. The fixture sets the environment
// before a window is made.
constexpr rgb_color kGrey {221, 221, 221, 255};

// A band of its own colour, grey when selected.
class SwatchItem : public BListItem {
public:
    explicit SwatchItem(rgb_color colour) : fColour(colour) { }
    void Update(BView* owner, const BFont* font) override
    {
        BListItem::Update(owner, font);
        // Set after the base call so that this height has the last word. Item i then covers pixel
        // rows 17 * i to 17 * i + 16, and the click positions and pixel checks below rest on that.
        SetHeight(17);
        // Atomic because the resize test reads the counter without holding the window's lock.
        updates++;
    }
    void DrawItem(BView* owner, BRect frame, bool) override
    {
        // The whole frame is filled on each draw, so an item that loses the selection covers its
        // grey completely with its own colour.
        owner->SetHighColor(IsSelected() ? kGrey : fColour);
        owner->FillRect(frame);
    }
    std::atomic<int> updates {0};

private:
    rgb_color fColour;
};

// Gives each index its own red and green: Colour(2) is 22, 198, 90. Both casts stay in range for
// the largest list here, where i = 99 gives 119, 101, 90. With blue fixed at 90, no swatch can be
// taken for kGrey.
rgb_color Colour(int i)
{
    return make_color(static_cast<uint8>(20 + i), static_cast<uint8>(200 - i), 90);
}

// Packs a colour as 0xRRGGBBAA, the form PngImage::At() is compared in. Alpha is set to 0xff
// whatever c.alpha holds, so Colour(0) becomes 0x14c85aff.
uint32_t Rgba(rgb_color c)
{
    return (uint32_t(c.red) << 24) | (uint32_t(c.green) << 16) | (uint32_t(c.blue) << 8) | 0xff;
}

// The message window's layout: a list in a scroll view filling the window.
class TestWindow : public BWindow {
public:
    explicit TestWindow(bool agreeToQuit = true)
        : BWindow(BRect(50, 50, 350, 200), "Vexamund test", B_DOCUMENT_WINDOW, 0), fAgree(agreeToQuit)
    {
        BRect r = Bounds();
        // Leaves 14 pixels at the right and bottom for the scroll bars. Bounds of 300 by 150 give
        // a list reaching to 286 and 136; as edges are inclusive, that is 287 columns and 137
        // rows.
        r.right -= 14;
        r.bottom -= 14;
        list = new BListView(r, "MessageHistory", B_SINGLE_SELECTION_LIST, B_FOLLOW_ALL_SIDES,
                             B_WILL_DRAW | B_NAVIGABLE | B_FRAME_EVENTS);
        scroll = new BScrollView("MessageHistoryScrollView", list, B_FOLLOW_ALL_SIDES, 0, true, true, B_NO_BORDER);
        AddChild(scroll);
    }
    ~TestWindow() override
    {
        // Quit() comes first so that the loop is over before anything it uses is taken away. The
        // list must then drop its raw pointers, because `items` is destroyed right after this
        // body, ahead of the BWindow base.
        Quit();
        Lock();
        list->MakeEmpty();
        Unlock();
    }

    void MessageReceived(BMessage* message) override
    {
        // The loop adds to `received` while the test may be reading it through Received(), so both
        // take the mutex. The message is copied in, to be looked at after the handler has
        // returned.
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(*message);
    }
    bool QuitRequested() override
    {
        // Counts each request before answering, so a refused one is counted too.
        quitRequests++;
        return fAgree;
    }
    void AddSwatches(int n)
    {
        // The list may already be on show, so it is changed under the window's lock. A caller that
        // already holds the lock may call this too, which needs the lock to nest.
        Lock();
        for (int i = 0; i < n; i++) {
            // `items` owns the swatch and the list gets only a raw pointer. Growing the vector
            // moves the unique_ptrs, not the swatches, so pointers handed out earlier stay valid.
            items.push_back(std::make_unique<SwatchItem>(Colour(i)));
            list->AddItem(items.back().get());
        }
        Unlock();
    }
    std::vector<BMessage> Received()
    {
        // Returns a copy made under the mutex, so the test can go through it while the loop goes
        // on adding.
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    BListView* list;
    BScrollView* scroll;
    std::vector<std::unique_ptr<SwatchItem>> items;
    std::atomic<int> quitRequests {0};
    std::mutex mutex;
    std::vector<BMessage> received;

private:
    bool fAgree;
};

class HeadlessWindow : public ::testing::Test {
protected:
    // Runs before each test body, and so before its window is constructed. The last argument
    // replaces a value that is already set.
    void SetUp() override { setenv("VEXAMUND_HEADLESS", "1", 1); }
};

} // namespace

TEST_F(HeadlessWindow, PaintsTheListAndSavesAValidPng)
{
    TempDir dir("vx-interface-");
    TestWindow window;
    window.AddSwatches(3);
    window.Show();
    ASSERT_EQ(window.Sync(), B_OK);
    EXPECT_EQ(window.BackendName(), "headless");
    EXPECT_TRUE(window.IsHeadless());
    EXPECT_EQ(window.Bounds(), BRect(0, 0, 300, 150));
    EXPECT_EQ(window.Frame(), BRect(50, 50, 350, 200));
    EXPECT_STREQ(window.Title(), "Vexamund test");

    std::string path = dir.File("shot.png");
    ASSERT_EQ(window.SaveScreenshot(path.c_str()), B_OK);
    PngImage png;
    std::string error;
    ASSERT_TRUE(ReadPng(path, &png, &error)) << error;
    // A BRect includes both edges: 0 to 300 is 301 pixels and 0 to 150 is 151.
    EXPECT_EQ(png.width, 301u);
    EXPECT_EQ(png.height, 151u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(png.At(0, 17 * i), Rgba(Colour(i))) << "top of item " << i;
        // Column 286 is the list's last, and 17 * i + 16 the item's last row. With the check
        // above, opposite corners of each item are covered, so a band one pixel short would show.
        EXPECT_EQ(png.At(286, 17 * i + 16), Rgba(Colour(i))) << "bottom right of item " << i;
    }
    EXPECT_EQ(png.At(100, 60), 0xffffffffu);  // below the items: the list's white
    EXPECT_NE(png.At(293, 70), 0xffffffffu);  // the vertical scroll bar
    EXPECT_NE(png.At(100, 143), 0xffffffffu); // the horizontal one

    // A bitmap of another colour space goes through the colour map.
    BBitmap icon(BRect(0, 0, 1, 0), B_CMAP8);
    static_cast<uint8*>(icon.Bits())[0] = 0;                         // black
    static_cast<uint8*>(icon.Bits())[1] = B_TRANSPARENT_MAGIC_CMAP8; // transparent
    std::string iconPath = dir.File("icon.png");
    ASSERT_EQ(WritePng(&icon, iconPath.c_str()), B_OK);
    ASSERT_TRUE(ReadPng(iconPath, &png, &error)) << error;
    EXPECT_EQ(png.At(0, 0), 0x000000ffu);
    // Only the low byte, the alpha, is compared; the colour beneath a transparent pixel is left
    // open.
    EXPECT_EQ(png.At(1, 0) & 0xff, 0u);
    EXPECT_NE(WritePng(&icon, dir.File("missing/dir/x.png").c_str()), B_OK);
    EXPECT_EQ(WritePng(nullptr, iconPath.c_str()), B_BAD_VALUE);
}

TEST_F(HeadlessWindow, ClickSelectsAndArrowKeysMoveTheSelection)
{
    TempDir dir("vx-interface-");
    TestWindow window;
    window.AddSwatches(10);
    window.Show();
    // y is 39, inside rows 34 to 50 of item 2.
    window.PostNativeEvent(Button(SDL_MOUSEBUTTONDOWN, 40, 17 * 2 + 5));
    window.PostNativeEvent(Button(SDL_MOUSEBUTTONUP, 40, 17 * 2 + 5));
    ASSERT_EQ(window.Sync(), B_OK);
    window.Lock();
    EXPECT_EQ(window.list->CurrentSelection(), 2);
    EXPECT_TRUE(window.list->IsFocus());
    window.Unlock();

    // From item 2 the keys lead to 3, 4 and back to 3, so a lost key or a wrong order of
    // directions gives another result.
    window.PostNativeEvent(Key(SDLK_DOWN));
    window.PostNativeEvent(Key(SDLK_DOWN));
    window.PostNativeEvent(Key(SDLK_UP));
    ASSERT_EQ(window.Sync(), B_OK);
    window.Lock();
    EXPECT_EQ(window.list->CurrentSelection(), 3);
    window.Unlock();

    std::string path = dir.File("selected.png");
    ASSERT_EQ(window.SaveScreenshot(path.c_str()), B_OK);
    PngImage png;
    std::string error;
    ASSERT_TRUE(ReadPng(path, &png, &error)) << error;
    EXPECT_EQ(png.At(10, 17 * 3 + 8), Rgba(kGrey));     // the selection is repainted
    EXPECT_EQ(png.At(10, 17 * 2 + 8), Rgba(Colour(2))); // and the old one restored
}

TEST_F(HeadlessWindow, KeysGoToTheFirstNavigableViewWithoutAClick)
{
    TestWindow window;
    window.AddSwatches(5);
    window.Show();
    // End selects the last of five items, index 4, which shows that the key reached the list
    // though nothing was clicked.
    window.PostNativeEvent(Key(SDLK_END));
    ASSERT_EQ(window.Sync(), B_OK);
    window.Lock();
    EXPECT_EQ(window.CurrentFocus(), window.list);
    EXPECT_EQ(window.list->CurrentSelection(), 4);
    window.Unlock();
}

TEST_F(HeadlessWindow, WheelAndScrollBarsScrollTheList)
{
    TestWindow window;
    window.AddSwatches(100); // 1,700 rows, 137 visible
    window.Show();
    BScrollBar* bar = window.scroll->ScrollBar(B_VERTICAL);

    SDL_Event wheel {};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = -1; // towards the user: down
    wheel.wheel.preciseY = -1;
    // The wheel event built here carries no position, so a motion first puts the pointer over the
    // list.
    window.PostNativeEvent(Motion(100, 60));
    window.PostNativeEvent(wheel);
    ASSERT_EQ(window.Sync(), B_OK);
    window.Lock();
    float afterWheel = window.list->Bounds().top;
    EXPECT_GT(afterWheel, 0);
    EXPECT_FLOAT_EQ(bar->Value(), afterWheel);
    window.Unlock();

    // A click on the track below the thumb pages down by a page.
    window.Lock();
    float small = 0, large = 0;
    // The steps and the bar's geometry are read under the lock. The frames are converted because
    // mouse events are posted in window coordinates.
    bar->GetSteps(&small, &large);
    BRect thumb = bar->ConvertToWindow(bar->ThumbFrame());
    BRect track = bar->ConvertToWindow(bar->TrackFrame());
    window.Unlock();
    int x = static_cast<int>(thumb.left + 5);
    int below = static_cast<int>(track.bottom - 2);
    window.PostNativeEvent(Button(SDL_MOUSEBUTTONDOWN, x, below));
    window.PostNativeEvent(Button(SDL_MOUSEBUTTONUP, x, below));
    ASSERT_EQ(window.Sync(), B_OK);
    window.Lock();
    EXPECT_FLOAT_EQ(window.list->Bounds().top, afterWheel + large);
    float beforeDrag = window.list->Bounds().top;
    // Read again because paging has moved the thumb; the earlier frame would put the press in the
    // wrong place.
    thumb = bar->ConvertToWindow(bar->ThumbFrame());
    window.Unlock();

    // Dragging the thumb 10 pixels down scrolls in proportion.
    int y = static_cast<int>(thumb.top + 2);
    window.PostNativeEvent(Button(SDL_MOUSEBUTTONDOWN, x, y));
    window.PostNativeEvent(Motion(x, y + 10));
    window.PostNativeEvent(Button(SDL_MOUSEBUTTONUP, x, y + 10));
    ASSERT_EQ(window.Sync(), B_OK);
    window.Lock();
    // The thumb can move by the track's height less its own, while the list can scroll by 1700 -
    // 137 = 1563. With a travel of 100, for instance, ten pixels would scroll by 156.3.
    float travel = track.Height() - thumb.Height();
    EXPECT_NEAR(window.list->Bounds().top, beforeDrag + 10 * (1700 - 137) / travel, 0.5);
    window.Unlock();
}

TEST_F(HeadlessWindow, ResizingLaysTheListOutAgain)
{
    TempDir dir("vx-interface-");
    TestWindow window;
    window.AddSwatches(4);
    window.Show();
    ASSERT_EQ(window.Sync(), B_OK);
    int updatesBefore = window.items[0]->updates;
    // The event carries sizes in pixels, so 401 by 251 becomes bounds of 0 to 400 and 0 to 250.
    window.PostNativeEvent(WindowEventOf(SDL_WINDOWEVENT_SIZE_CHANGED, 401, 251));
    ASSERT_EQ(window.Sync(), B_OK);
    window.Lock();
    EXPECT_EQ(window.Bounds(), BRect(0, 0, 400, 250));
    EXPECT_EQ(window.scroll->Frame(), BRect(0, 0, 400, 250));
    // The list follows all sides and grows by the same 100 as the window, from 286 by 136, so the
    // 14 pixels for the bars remain.
    EXPECT_EQ(window.list->Frame(), BRect(0, 0, 386, 236));
    EXPECT_EQ(window.scroll->ScrollBar(B_VERTICAL)->Frame(), BRect(387, 0, 400, 236));
    EXPECT_GT(window.items[0]->updates, updatesBefore); // measured again
    EXPECT_FLOAT_EQ(window.items[0]->Width(), 386);
    window.Unlock();

    std::string path = dir.File("resized.png");
    ASSERT_EQ(window.SaveScreenshot(path.c_str()), B_OK);
    PngImage png;
    std::string error;
    ASSERT_TRUE(ReadPng(path, &png, &error)) << error;
    EXPECT_EQ(png.width, 401u);
    EXPECT_EQ(png.height, 251u);
    EXPECT_EQ(png.At(386, 0), Rgba(Colour(0))); // items span the new width

    // ResizeTo does the same from the program's side.
    window.ResizeTo(200, 100);
    ASSERT_EQ(window.Sync(), B_OK);
    window.Lock();
    // ResizeTo() takes the far edges, not pixel counts: 200 - 14 = 186 and 100 - 14 = 86.
    EXPECT_EQ(window.list->Frame(), BRect(0, 0, 186, 86));
    window.Unlock();
}

TEST_F(HeadlessWindow, FilesDroppedTogetherArriveAsOneMessage)
{
    TempDir dir("vx-interface-");
    std::string a = dir.Write("a.txt", "a");
    std::string b = dir.Write("b.txt", "b");
    TestWindow window;
    window.Show();
    window.PostNativeEvent(Drop(SDL_DROPBEGIN));
    window.PostNativeEvent(Drop(SDL_DROPFILE, a.c_str()));
    window.PostNativeEvent(Drop(SDL_DROPFILE, b.c_str()));
    window.PostNativeEvent(Drop(SDL_DROPCOMPLETE));
    // A source that sends no begin: the file is a drop of its own.
    window.PostNativeEvent(Drop(SDL_DROPFILE, a.c_str()));
    // Text only: no message.
    window.PostNativeEvent(Drop(SDL_DROPBEGIN));
    window.PostNativeEvent(Drop(SDL_DROPTEXT, "some text"));
    window.PostNativeEvent(Drop(SDL_DROPCOMPLETE));
    ASSERT_EQ(window.Sync(), B_OK);

    std::vector<BMessage> received = window.Received();
    // The eight events make two messages: one for the group of two files, one for the lone file.
    // The failing look-ups one past the end below show that neither carries an extra ref.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].what, B_SIMPLE_DATA);
    entry_ref ref;
    ASSERT_EQ(received[0].FindRef("refs", 0, &ref), B_OK);
    EXPECT_EQ(ref.Path(), a);
    ASSERT_EQ(received[0].FindRef("refs", 1, &ref), B_OK);
    EXPECT_EQ(ref.Path(), b);
    EXPECT_NE(received[0].FindRef("refs", 2, &ref), B_OK);
    EXPECT_EQ(received[1].what, B_SIMPLE_DATA);
    ASSERT_EQ(received[1].FindRef("refs", 0, &ref), B_OK);
    EXPECT_EQ(ref.Path(), a);
    EXPECT_NE(received[1].FindRef("refs", 1, &ref), B_OK);
}

TEST_F(HeadlessWindow, CloseButtonAsksQuitRequested)
{
    {
        TestWindow refusing(false);
        refusing.Show();
        refusing.PostNativeEvent(WindowEventOf(SDL_WINDOWEVENT_CLOSE));
        ASSERT_EQ(refusing.Sync(), B_OK);
        EXPECT_EQ(refusing.quitRequests, 1);
        EXPECT_TRUE(refusing.IsRunning());
        EXPECT_EQ(refusing.PostMessage('ping'), B_OK); // still takes messages
    }
    TestWindow agreeing(true);
    agreeing.Show();
    agreeing.PostNativeEvent(WindowEventOf(SDL_WINDOWEVENT_CLOSE));
    // Sync() reports B_OK even though the loop ends while handling what it waits for.
    ASSERT_EQ(agreeing.Sync(), B_OK);
    EXPECT_EQ(agreeing.quitRequests, 1);
    EXPECT_FALSE(agreeing.IsRunning());
    EXPECT_EQ(agreeing.PostMessage('ping'), B_ERROR);
}

// Quits from a handler of its own and stays in that handler a moment: a
// Sync() from another thread in that moment finds the loop ending.
class SelfQuittingWindow : public TestWindow {
public:
    void MessageReceived(BMessage* message) override
    {
        if (message->what != 'quit') {
            TestWindow::MessageReceived(message);
            return;
        }
        // Called on the window's own thread, Quit() has to return here, since the flag is set
        // after it. The wait then keeps the loop from ending for up to 500 milliseconds.
        Quit();
        quitCalled = true;
        WaitUntil([this] { return release.load(); }, std::chrono::milliseconds(500));
    }
    // quitCalled tells the test that the handler is past Quit(); release lets the test end the
    // handler's wait early.
    std::atomic<bool> quitCalled {false};
    std::atomic<bool> release {false};
};

TEST_F(HeadlessWindow, SyncWhileTheLoopEndsWaitsForItsEnd)
{
    SelfQuittingWindow window;
    window.Show();
    ASSERT_EQ(window.PostMessage('quit'), B_OK);
    ASSERT_TRUE(WaitUntil([&window] { return window.quitCalled.load(); }));
    EXPECT_EQ(window.PostMessage('ping'), B_ERROR);
    // Called before `release` is set, so the handler is still in its wait. Setting `release` first
    // could let the loop finish beforehand, and the case would go untested.
    EXPECT_EQ(window.Sync(), B_OK);
    window.release = true;
    EXPECT_FALSE(window.IsRunning());
    std::unique_ptr<BBitmap> frame(window.CopyFrame());
    EXPECT_NE(frame, nullptr);
}

TEST_F(HeadlessWindow, SyncWaitsForPostedMessagesAndOtherThreadsDrawUnderTheLock)
{
    TestWindow window;
    window.Show();
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(window.PostMessage('tick'), B_OK);
    ASSERT_EQ(window.Sync(), B_OK);
    EXPECT_EQ(window.Received().size(), 200u);

    // Sync while holding the lock: the lock is let go for the wait.
    window.Lock();
    // Adds the swatch with the lock already held, so Sync() has to paint it although the caller
    // owns the lock, and give the lock back afterwards.
    window.AddSwatches(1);
    EXPECT_EQ(window.Sync(), B_OK);
    EXPECT_TRUE(window.IsLocked());
    window.Unlock();
    std::unique_ptr<BBitmap> frame(window.CopyFrame());
    ASSERT_NE(frame, nullptr);
    // The pixel at 5, 5, inside item 0, at four bytes a pixel. The bytes lie blue, green, red, so
    // red is p[2].
    const uint8* p = static_cast<const uint8*>(frame->Bits()) + 5 * frame->BytesPerRow() + 5 * 4;
    EXPECT_EQ(p[2], Colour(0).red);
    EXPECT_EQ(p[1], Colour(0).green);
}

TEST_F(HeadlessWindow, AWindowNeverShownStillPaintsAndQuits)
{
    TempDir dir("vx-interface-");
    auto window = std::make_unique<TestWindow>();
    window->AddSwatches(2);
    EXPECT_EQ(window->Sync(), B_OK);
    std::string path = dir.File("hidden.png");
    ASSERT_EQ(window->SaveScreenshot(path.c_str()), B_OK);
    PngImage png;
    std::string error;
    ASSERT_TRUE(ReadPng(path, &png, &error)) << error;
    // Row 17 is the first row of item 1.
    EXPECT_EQ(png.At(0, 17), Rgba(Colour(1)));
    window.reset(); // quits and deletes the views without a thread
}
