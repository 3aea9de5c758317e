/*
 * Picks the backend for a new window: the environment is asked first, then SDL is tried, and the
 * headless backend is what remains when either of them gives no display.
 */
#include <kit/interface/WindowBackend.h>

#include <kit/interface/HeadlessWindowBackend.h>
#include <kit/interface/SdlWindowBackend.h>

#include <cstdlib>
#include <cstring>

namespace {

bool WantsHeadless()
{
    const char* forced = getenv("VEXAMUND_HEADLESS");
    if (forced != nullptr && strcmp(forced, "1") == 0)
        return true;
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset: DISPLAY="" with no WAYLAND_DISPLAY gives headless.
    return (x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0');
}

} // namespace

WindowBackend::~WindowBackend() = default;

std::unique_ptr<WindowBackend> WindowBackend::Open(const char* title, BRect frame, bool resizable)
{
    if (!WantsHeadless())
        if (std::unique_ptr<SdlWindowBackend> sdl = SdlWindowBackend::Open(title, frame, resizable))
            return sdl;
    return std::make_unique<HeadlessWindowBackend>();
}
