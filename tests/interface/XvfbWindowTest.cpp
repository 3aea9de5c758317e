// A real SDL window on a private Xvfb display: created on the window's
// thread with the x11 driver, driven by SDL events through SDL's own queue,
// painted and presented. Skipped when Xvfb, xwininfo or xwd is not
// installed (failed under CI=true: MissingTool.h).
#include <tests/support/MissingTool.h>
#include <tests/support/PngReader.h>

#include <kit/interface/BListItem.h>
#include <kit/interface/BListView.h>
#include <kit/interface/BScrollView.h>
#include <kit/interface/BWindow.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tests/support/XvfbServer.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs one real window through the X server from creation to presented pixels. The test first
// looks for its tools on the PATH, then starts a private server and points the environment at it,
// which has to happen before the window is made. It posts clicks and keys, waits with Sync(), and
// reads the selection under the lock. At the end it compares the window's own screenshot with a
// dump of the X screen, which ScreenDump parses. The window lives in an inner block so that it is
// destroyed before the server object.
bool InPath(const std::string& program)
{
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The test is <= so that a PATH ending in a colon still gets a last, empty round: find()
    // returns npos there and the loop breaks. For "/usr/bin:/bin" the rounds see "/usr/bin", then
    // "/bin" from position 9.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

constexpr rgb_color kGrey {221, 221, 221, 255};

class Swatch : public BListItem {
public:
    explicit Swatch(rgb_color c) : fColour(c) { }
    void Update(BView* owner, const BFont* font) override
    {
        BListItem::Update(owner, font);
        // Set after the base call so that it holds: item i covers rows 20 * i to 20 * i + 19,
        // which the clicks and pixel checks use.
        SetHeight(20);
    }
    void DrawItem(BView* owner, BRect frame, bool) override
    {
        owner->SetHighColor(IsSelected() ? kGrey : fColour);
        owner->FillRect(frame);
        owner->SetHighColor(0, 0, 0);
        // In this mode the text touches only the pixels of its glyphs, so the fill beneath stays
        // as drawn.
        owner->SetDrawingMode(B_OP_OVER);
        owner->DrawString("Polling", BPoint(frame.left + 4, frame.top + 15));
    }

private:
    rgb_color fColour;
};

class ListWindow : public BWindow {
public:
    ListWindow() : BWindow(BRect(50, 50, 350, 200), "Vexamund on Xvfb", B_DOCUMENT_WINDOW, 0)
    {
        BRect r = Bounds();
        r.right -= 14;
        // The list keeps 137 rows, and five items of 20 need 100, so every item is visible without
        // scrolling.
        r.bottom -= 14;
        list = new BListView(r, "MessageHistory", B_SINGLE_SELECTION_LIST, B_FOLLOW_ALL_SIDES,
                             B_WILL_DRAW | B_NAVIGABLE | B_FRAME_EVENTS);
        AddChild(new BScrollView("scroll", list, B_FOLLOW_ALL_SIDES, 0, true, true, B_NO_BORDER));
        for (int i = 0; i < 5; i++) {
            // Red alone tells the items apart, going from 0 to 160 in steps of 40. Item 0 is 0,
            // 120, 200, or 0x0078c8.
            items.push_back(std::make_unique<Swatch>(make_color(static_cast<uint8>(40 * i), 120, 200)));
            list->AddItem(items.back().get());
        }
    }
    ~ListWindow() override
    {
        // The loop ends first, so nothing is drawn while the list is emptied. The list must let go
        // of its raw pointers before `items` frees the swatches, which happens right after this
        // body.
        Quit();
        list->MakeEmpty();
    }
    BListView* list;
    std::vector<std::unique_ptr<Swatch>> items;
};

// The X screen read with xwd (a TrueColor ZPixmap dump, least significant
// byte first; 24 or 32 bits per pixel).
struct ScreenDump {
    std::string data;
    // Offset in `data` of the first pixel. Read() has to return true before At() may be used.
    size_t start = 0;
    uint32_t width = 0, height = 0, bytesPerLine = 0, pixelBytes = 0;

    bool Read(const std::string& display, const TempDir& dir)
    {
        std::string file = dir.File("screen.xwd");
        if (Subprocess::Run({"xwd", "-root", "-silent", "-display", display, "-out", file}) != 0)
            return false;
        data = TempDir::Read(file);
        // The last header field read below ends at byte 80, so this check keeps each Big32() call
        // inside the data.
        if (data.size() < 100)
            return false;
        uint32_t header = Big32(0), format = Big32(8), byteOrder = Big32(28), bitsPerPixel = Big32(44);
        uint32_t colours = Big32(76);
        width = Big32(16);
        height = Big32(20);
        bytesPerLine = Big32(48);
        // The pixels come after the header and a colour map of 12 bytes an entry: a header of 120
        // bytes with 256 colours puts them at 120 + 3072 = 3192.
        start = header + size_t(colours) * 12;
        pixelBytes = bitsPerPixel / 8;
        // Accepts only the layout At() can decode, and a file long enough for all its lines. The
        // products are widened to size_t so that they cannot wrap at 32 bits.
        return format == 2 && byteOrder == 0 && (bitsPerPixel == 24 || bitsPerPixel == 32) &&
               size_t(width) * pixelBytes <= bytesPerLine && data.size() >= start + size_t(bytesPerLine) * height;
    }
    // 0xRRGGBB.
    uint32_t At(uint32_t x, uint32_t y) const
    {
        // Lines are bytesPerLine apart, which may be more than the pixels need. Nothing is checked
        // here, so x and y must be below width and height. A fourth byte in a 32-bit pixel is
        // ignored.
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + start + size_t(y) * bytesPerLine +
                                                               size_t(x) * pixelBytes);
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    }
    // Puts the number together byte by byte, so the host's byte order does not matter: 00 00 05 00
    // gives 1280. The caller makes sure that four bytes are there.
    uint32_t Big32(size_t at) const
    {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
};

SDL_Event Button(uint32 type, int x, int y)
{
    SDL_Event e {};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    return e;
}

} // namespace

TEST(XvfbWindowTest, RealWindowTakesClicksKeysAndPaints)
{
    VX_REQUIRE_INSTALLED(InPath("Xvfb") && InPath("xwininfo") && InPath("xwd"),
                         "Xvfb, xwininfo (x11-utils) or xwd (x11-apps)");
    TempDir dir("vx-xvfb-");
    XvfbServer server(dir.File("xvfb.log"));
    // An empty display name means that the server did not come up; its log goes into the failure
    // message.
    ASSERT_FALSE(server.Display().empty()) << TempDir::Read(dir.File("xvfb.log"));
    // These settings hold for the whole process. Wayland and headless mode are taken out so that
    // the window ends up on the x11 driver.
    setenv("DISPLAY", server.Display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", XvfbServer::kNoSessionBus, 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("VEXAMUND_HEADLESS");

    {
        ListWindow window;
        window.Show();
        ASSERT_EQ(window.Sync(), B_OK);
        EXPECT_EQ(window.BackendName(), "x11");
        EXPECT_FALSE(window.IsHeadless());
        // Frames go to the X server as images: no GL stack is loaded for
        // them (it costs a fifth of a second and some 86 MB).
        std::string maps = TempDir::Read("/proc/self/maps");
        // Finding SDL shows that the map was really read; without that, the missing libGL below
        // would prove nothing.
        ASSERT_NE(maps.find("libSDL2"), std::string::npos);
        EXPECT_EQ(maps.find("libGL"), std::string::npos);

        // The X server knows the window by its title.
        {
            std::string tree = dir.File("tree.txt");
            ASSERT_EQ(Subprocess::Run({"xwininfo", "-display", server.Display(), "-root", "-tree"}, tree), 0);
            EXPECT_NE(TempDir::Read(tree).find("Vexamund on Xvfb"), std::string::npos) << TempDir::Read(tree);
        }

        // A second window while the first holds the display runs headless.
        {
            BWindow second(BRect(0, 0, 99, 99), "second", B_DOCUMENT_WINDOW, 0);
            second.Show();
            ASSERT_EQ(second.Sync(), B_OK);
            EXPECT_EQ(second.BackendName(), "headless");
            second.Quit();
        }

        // y = 25 lies in rows 20 to 39, so the click selects item 1, and the Down key after it
        // moves on to item 2.
        window.PostNativeEvent(Button(SDL_MOUSEBUTTONDOWN, 30, 25));
        window.PostNativeEvent(Button(SDL_MOUSEBUTTONUP, 30, 25));
        ASSERT_EQ(window.Sync(), B_OK);
        window.Lock();
        EXPECT_EQ(window.list->CurrentSelection(), 1);
        window.Unlock();

        SDL_Event key {};
        key.type = SDL_KEYDOWN;
        key.key.state = SDL_PRESSED;
        key.key.keysym.sym = SDLK_DOWN;
        window.PostNativeEvent(key);
        ASSERT_EQ(window.Sync(), B_OK);
        window.Lock();
        EXPECT_EQ(window.list->CurrentSelection(), 2);
        window.Unlock();

        std::string shot = dir.File("window.png");
        ASSERT_EQ(window.SaveScreenshot(shot.c_str()), B_OK);
        PngImage png;
        std::string error;
        ASSERT_TRUE(ReadPng(shot, &png, &error)) << error;
        EXPECT_EQ(png.width, 301u);
        EXPECT_EQ(png.height, 151u);
        // Row 45 is in item 2 and row 5 in item 0. Column 200 is well to the right of the text, so
        // the plain fill is read.
        EXPECT_EQ(png.At(200, 45), 0xddddddffu); // item 2, selected
        EXPECT_EQ(png.At(200, 5), 0x0078c8ffu);  // item 0
        // What was presented is on the X screen, pixel for pixel (no window
        // manager: the window sits where its frame says).
        {
            ScreenDump screen;
            ASSERT_TRUE(screen.Read(server.Display(), dir));
            // Adds one for each pixel that differs. The screen is read 50 pixels in and down,
            // where the window's frame starts, and the shift drops the PNG's alpha: 0xddddddff
            // becomes 0xdddddd.
            int differing = 0;
            for (uint32_t y = 0; y < png.height; y++)
                for (uint32_t x = 0; x < png.width; x++)
                    differing += screen.At(50 + x, 50 + y) != (png.At(x, y) >> 8);
            EXPECT_EQ(differing, 0);
            EXPECT_EQ(screen.At(50 + 200, 50 + 45), 0xddddddu);
        }
        // Counts pixels whose red and green are both below 20. Item 0's own fill has a green of
        // 120 and is never counted, so what is left is the black of the text.
        int dark = 0;
        for (uint32_t y = 0; y < 20; y++)
            for (uint32_t x = 0; x < 80; x++)
                dark += (png.At(x, y) >> 24) < 20 && ((png.At(x, y) >> 16) & 0xff) < 20;
        EXPECT_GT(dark, 10); // the text of item 0
    }
    // The window is gone before the server is stopped.
}
