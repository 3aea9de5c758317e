// SdlWindowBackend: a real SDL2 window. Opens the SDL video subsystem on
// the calling (window) thread and closes it again with the window. At most
// one exists per process (Open fails while another is open).
//
// On X11 the loss of the display does not end the process (Xlib's default
// is exit(1)): an I/O error exit handler on the window's connection marks
// the backend Lost() and returns, after which Xlib treats the connection
// as dead and every call here does nothing. Waiting is done on the X
// connection and an eventfd of our own rather than in SDL_WaitEventTimeout,
// so no other thread ever writes to the X server (SDL's wake-up from
// another thread would, on a second connection we cannot guard).
#pragma once

#include <kit/interface/WindowBackend.h>

#include <atomic>

struct SDL_Window;

class SdlWindowBackend : public WindowBackend {
public:
    // Null when the display is taken or SDL cannot open a window (the
    // reason goes to standard error).
    static std::unique_ptr<SdlWindowBackend> Open(const char* title, BRect frame, bool resizable);
    ~SdlWindowBackend() override;

    std::string Name() const override { return fDriver; }
    bool IsHeadless() const override { return false; }
    void SetVisible(bool visible) override;
    void SetTitle(const char* title) override;
    void SetSize(int32 width, int32 height) override;
    void Present(const BBitmap& frame) override;
    void Wait(int32 timeoutMs) override;
    bool Poll(SDL_Event* event) override;
    bool Inject(const SDL_Event& event) override;
    void Wake() override;
    bool Lost() const override { return fLost.load(); }

private:
    SdlWindowBackend() = default;
    void WatchDisplay();
    bool DisplayGone() const; // the X server closed the connection
    static void OnDisplayLost(void* display, void* backend);

    SDL_Window* fWindow = nullptr;
    uint32 fWindowId = 0;
    uint32 fWakeEvent = 0;
    std::atomic<bool> fWakeQueued {false};
    std::atomic<bool> fLost {false};
    int fDisplayFd = -1; // the X connection, -1 on other drivers
    int fWakeFd = -1;    // eventfd written by Wake() when fDisplayFd is used
    std::string fDriver;
};
