// WindowBackend: the native side of one BWindow: an SDL2 window when a
// display can be used, or a headless stand-in that shows nothing.
//
// Every call except Wake happens on the window's thread; the SDL window is
// created, used and destroyed there. Only one SDL window exists per process
// at a time (SDL's event queue is process-wide); a second window opened
// while one is on the display gets the headless backend.
#pragma once

#include <kit/interface/BRect.h>
#include <kit/support/SupportDefs.h>

#include <memory>
#include <string>

class BBitmap;
union SDL_Event;

class WindowBackend {
public:
    virtual ~WindowBackend();

    // Never null. Headless when VEXAMUND_HEADLESS=1, when neither $DISPLAY
    // nor $WAYLAND_DISPLAY is set, when SDL video cannot start or the
    // window cannot be made, or when another window holds the display.
    // The window starts hidden.
    static std::unique_ptr<WindowBackend> Open(const char* title, BRect frame, bool resizable);

    virtual std::string Name() const = 0; // "headless" or the SDL driver
    virtual bool IsHeadless() const = 0;

    virtual void SetVisible(bool visible) = 0;
    virtual void SetTitle(const char* title) = 0;
    virtual void SetSize(int32 width, int32 height) = 0;
    // Shows a whole frame (B_RGB32).
    virtual void Present(const BBitmap& frame) = 0;

    // Waits up to timeoutMs for a native event or a Wake() (SDL only).
    virtual void Wait(int32 timeoutMs) = 0;
    // The next native event; false when there is none. Wake-ups are eaten.
    virtual bool Poll(SDL_Event* event) = 0;
    // Puts an event into the native queue, addressed to this window; false
    // when there is no native queue (the caller handles the event itself).
    virtual bool Inject(const SDL_Event& event) = 0;
    // Any thread: makes a Wait() return.
    virtual void Wake() = 0;

    // True once the display connection has gone away (the X server ended):
    // every call is then a no-op. Such a backend must not be destroyed
    // (closing a dead connection would end the process); the window
    // releases it and goes on with a headless one.
    virtual bool Lost() const { return false; }
};
