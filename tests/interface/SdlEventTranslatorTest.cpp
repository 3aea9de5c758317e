// SDL events in the window's own terms: every kind the window acts on, the
// key codes, the button masks and the wheel's direction.
#include <kit/interface/InterfaceDefs.h>
#include <kit/interface/SdlEventTranslator.h>

#include <tests/interface/SdlEvents.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Kind = NativeEvent::Kind;

// Builds a wheel event with whole and precise steps set separately, so that a test can let them
// disagree or leave the precise ones at zero.
SDL_Event Wheel(int32 x, int32 y, float px, float py, Uint32 direction)
{
    // Zeroes the fields that are not set below, so the translator never reads leftover stack
    // contents.
    SDL_Event e {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.x = x;
    e.wheel.y = y;
    e.wheel.preciseX = px;
    e.wheel.preciseY = py;
    e.wheel.direction = direction;
    return e;
}

} // namespace

TEST(SdlEventTranslator, WindowEvents)
{
    // Two SDL size events lead to kResized, and both shown and exposed lead to kExposed. Events
    // without a position or size must report 0, 0, and one the window has no use for becomes
    // kNone.
    struct Case {
        const char* what;
        SDL_Event event;
        Kind kind;
        int32 x, y;
    } cases[] = {
        {"size changed", WindowEventOf(SDL_WINDOWEVENT_SIZE_CHANGED, 320, 240), Kind::kResized, 320, 240},
        {"resized", WindowEventOf(SDL_WINDOWEVENT_RESIZED, 301, 151), Kind::kResized, 301, 151},
        {"moved", WindowEventOf(SDL_WINDOWEVENT_MOVED, 50, -7), Kind::kMoved, 50, -7},
        {"exposed", WindowEventOf(SDL_WINDOWEVENT_EXPOSED), Kind::kExposed, 0, 0},
        {"shown", WindowEventOf(SDL_WINDOWEVENT_SHOWN), Kind::kExposed, 0, 0},
        {"pointer left", WindowEventOf(SDL_WINDOWEVENT_LEAVE), Kind::kMouseLeft, 0, 0},
        {"close button", WindowEventOf(SDL_WINDOWEVENT_CLOSE), Kind::kCloseRequested, 0, 0},
        {"focus gained", WindowEventOf(SDL_WINDOWEVENT_FOCUS_GAINED), Kind::kNone, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NativeEvent w = SdlEventTranslator::Translate(c.event);
        EXPECT_EQ(w.kind, c.kind);
        EXPECT_EQ(w.x, c.x);
        EXPECT_EQ(w.y, c.y);
    }
}

TEST(SdlEventTranslator, MouseButtonsAndMotion)
{
    // The mask holds the button the event is about. A side button has no bit of its own: it still
    // arrives as a press, but with mask 0.
    struct Case {
        const char* what;
        SDL_Event event;
        Kind kind;
        uint32 buttons;
    } cases[] = {
        {"left down", Button(SDL_MOUSEBUTTONDOWN, 12, 34, SDL_BUTTON_LEFT), Kind::kMouseDown, B_PRIMARY_MOUSE_BUTTON},
        {"right up", Button(SDL_MOUSEBUTTONUP, 12, 34, SDL_BUTTON_RIGHT), Kind::kMouseUp, B_SECONDARY_MOUSE_BUTTON},
        {"middle down", Button(SDL_MOUSEBUTTONDOWN, 12, 34, SDL_BUTTON_MIDDLE), Kind::kMouseDown,
         B_TERTIARY_MOUSE_BUTTON},
        {"a side button", Button(SDL_MOUSEBUTTONDOWN, 12, 34, SDL_BUTTON_X1), Kind::kMouseDown, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NativeEvent w = SdlEventTranslator::Translate(c.event);
        EXPECT_EQ(w.kind, c.kind);
        EXPECT_EQ(w.buttons, c.buttons);
        // Each event in the table was made at (12, 34), so the position is checked for presses and
        // releases alike.
        EXPECT_EQ(w.x, 12);
        EXPECT_EQ(w.y, 34);
    }
    NativeEvent w = SdlEventTranslator::Translate(Motion(7, 99));
    EXPECT_EQ(w.kind, Kind::kMouseMoved);
    EXPECT_EQ(w.x, 7);
    EXPECT_EQ(w.y, 99);
}

TEST(SdlEventTranslator, WheelCountsDownwardsAndFollowsFlipping)
{
    // SDL counts wheel steps away from the user as positive, while here positive dy means down, so
    // dy changes sign and dx does not. Flipped events negate both once more: (1, 1) becomes dx -1
    // and dy 1.
    struct Case {
        const char* what;
        SDL_Event event;
        float dx, dy;
    } cases[] = {
        {"away from the user scrolls up", Wheel(0, 1, 0, 1, SDL_MOUSEWHEEL_NORMAL), 0, -1},
        {"towards the user scrolls down", Wheel(0, -2, 0, -2, SDL_MOUSEWHEEL_NORMAL), 0, 2},
        {"precise values win", Wheel(0, 1, 0.25f, 0.5f, SDL_MOUSEWHEEL_NORMAL), 0.25f, -0.5f},
        {"whole steps without precise ones", Wheel(3, 1, 0, 0, SDL_MOUSEWHEEL_NORMAL), 3, -1},
        {"flipped", Wheel(1, 1, 1, 1, SDL_MOUSEWHEEL_FLIPPED), -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NativeEvent w = SdlEventTranslator::Translate(c.event);
        EXPECT_EQ(w.kind, Kind::kWheel);
        EXPECT_FLOAT_EQ(w.dx, c.dx);
        EXPECT_FLOAT_EQ(w.dy, c.dy);
    }
}

TEST(SdlEventTranslator, KeysWithoutTextBecomeTheKitsCodes)
{
    // These keys produce no text event to act on, so the key event itself must carry the code.
    // Return and the keypad's Enter share one code.
    struct Case {
        SDL_Keycode key;
        char code;
    } cases[] = {
        {SDLK_UP, B_UP_ARROW},
        {SDLK_DOWN, B_DOWN_ARROW},
        {SDLK_LEFT, B_LEFT_ARROW},
        {SDLK_RIGHT, B_RIGHT_ARROW},
        {SDLK_HOME, B_HOME},
        {SDLK_END, B_END},
        {SDLK_PAGEUP, B_PAGE_UP},
        {SDLK_PAGEDOWN, B_PAGE_DOWN},
        {SDLK_RETURN, B_ENTER},
        {SDLK_KP_ENTER, B_ENTER},
        {SDLK_TAB, B_TAB},
        {SDLK_ESCAPE, B_ESCAPE},
        {SDLK_BACKSPACE, B_BACKSPACE},
        {SDLK_DELETE, B_DELETE},
        {SDLK_INSERT, B_INSERT},
    };
    for (const Case& c : cases) {
        // Names the key in a failure message, as the table has no description of its own.
        SCOPED_TRACE(SDL_GetKeyName(c.key));
        NativeEvent w = SdlEventTranslator::Translate(Key(c.key));
        EXPECT_EQ(w.kind, Kind::kKey);
        // The code travels as a string of exactly one byte, in the same field that carries typed
        // text.
        EXPECT_EQ(w.bytes, std::string(1, c.code));
    }
    // A character key sends its text separately: the key itself is nothing.
    EXPECT_EQ(SdlEventTranslator::Translate(Key(SDLK_a)).kind, Kind::kNone);

    // Typed text arrives in an event of its own and becomes a kKey as well, with its UTF-8 bytes
    // unchanged. The five bytes here form three characters and stay in one event.
    SDL_Event text {};
    text.type = SDL_TEXTINPUT;
    std::strcpy(text.text.text, "\xc3\xa9t\xc3\xa9"); // "été"
    NativeEvent w = SdlEventTranslator::Translate(text);
    EXPECT_EQ(w.kind, Kind::kKey);
    EXPECT_EQ(w.bytes, "\xc3\xa9t\xc3\xa9");
    // A text field that fills SDL's whole buffer, without a terminator.
    std::memset(text.text.text, 'x', sizeof text.text.text);
    // The length has to be bounded by the array's size. Searching for a terminator alone would
    // read past the end of the field.
    EXPECT_EQ(SdlEventTranslator::Translate(text).bytes, std::string(sizeof text.text.text, 'x'));
}

TEST(SdlEventTranslator, DropsCarryThePathAndFreeSdlsCopy)
{
    EXPECT_EQ(SdlEventTranslator::Translate(Drop(SDL_DROPBEGIN, nullptr)).kind, Kind::kDropBegin);
    // SDL leaves freeing the dropped name to whoever handles the event, so path has to hold its
    // own copy to be readable after Translate returns.
    NativeEvent file = SdlEventTranslator::Translate(Drop(SDL_DROPFILE, "/tmp/some file"));
    EXPECT_EQ(file.kind, Kind::kDropFile);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(file.path.has_value());
    EXPECT_EQ(*file.path, "/tmp/some file");
    // A drop without a name is still reported as kDropFile. The missing path shows as an empty
    // optional, so callers must check it before use.
    NativeEvent none = SdlEventTranslator::Translate(Drop(SDL_DROPFILE, nullptr));
    EXPECT_EQ(none.kind, Kind::kDropFile);
    EXPECT_FALSE(none.path.has_value());
    // Dropped text is not a file, so it is ignored even though the event carries a string.
    EXPECT_EQ(SdlEventTranslator::Translate(Drop(SDL_DROPTEXT, "some text")).kind, Kind::kNone);
    EXPECT_EQ(SdlEventTranslator::Translate(Drop(SDL_DROPCOMPLETE, nullptr)).kind, Kind::kDropComplete);
}
