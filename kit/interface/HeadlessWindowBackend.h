// HeadlessWindowBackend: a window without a screen. The BWindow paints its
// off-screen frame as usual; nothing is shown and no native events arrive
// (PostNativeEvent's events are handled directly by the window).
#pragma once

#include <kit/interface/WindowBackend.h>

class HeadlessWindowBackend : public WindowBackend {
public:
    std::string Name() const override { return "headless"; }
    bool IsHeadless() const override { return true; }
    void SetVisible(bool) override { }
    void SetTitle(const char*) override { }
    void SetSize(int32, int32) override { }
    void Present(const BBitmap&) override { }
    void Wait(int32) override { }
    bool Poll(SDL_Event*) override { return false; }
    bool Inject(const SDL_Event&) override { return false; }
    void Wake() override { }
};
