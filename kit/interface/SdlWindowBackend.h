// SdlWindowBackend: a real SDL2 window. Opens the SDL video subsystem on
// the calling (window) thread and closes it again with the window. At most
// one exists per process (Open fails while another is open).
#pragma once

#include "WindowBackend.h"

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

private:
    SdlWindowBackend() = default;

    SDL_Window* fWindow = nullptr;
    uint32 fWindowId = 0;
    uint32 fWakeEvent = 0;
    std::atomic<bool> fWakeQueued{false};
    std::string fDriver;
};
