#include <kit/interface/SdlWindowBackend.h>

#include <kit/interface/BBitmap.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<bool> sDisplayTaken {false};

// Xlib calls this first on any connection's fatal error; the per-connection
// exit handler comes next (ours marks the window's backend lost and
// returns; Xlib's own would exit).
int SayDisplayLost(Display* display)
{
    fprintf(stderr, "interface kit: the display %s went away; drawing off-screen\n",
            display != nullptr ? DisplayString(display) : "");
    return 0;
}

} // namespace

void SdlWindowBackend::OnDisplayLost(void*, void* backend)
{
    static_cast<SdlWindowBackend*>(backend)->fLost.store(true);
}

bool SdlWindowBackend::DisplayGone() const
{
    if (fDisplayFd < 0)
        return false;
    pollfd p {fDisplayFd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return true;
    char byte;
    return (p.revents & POLLIN) != 0 && recv(fDisplayFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void SdlWindowBackend::WatchDisplay()
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(fWindow, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11 ||
        info.info.x11.display == nullptr)
        return;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return;
    XSetIOErrorHandler(SayDisplayLost);
    XSetIOErrorExitHandler(
        info.info.x11.display, [](Display* display, void* backend) { OnDisplayLost(display, backend); }, this);
    fDisplayFd = ConnectionNumber(info.info.x11.display);
    fWakeFd = wake;
}

std::unique_ptr<SdlWindowBackend> SdlWindowBackend::Open(const char* title, BRect frame, bool resizable)
{
    if (sDisplayTaken.exchange(true))
        return nullptr;
    // The application keeps its own signal handling; SDL must not turn
    // SIGINT/SIGTERM into quit events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The window only shows finished frames: the display's own shared
    // memory images do that. Without this SDL backs the window surface
    // with a GL texture, loading the whole GL stack (a software renderer
    // where there is no GPU) for nothing.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "interface kit: no display (%s); drawing off-screen\n", SDL_GetError());
        sDisplayTaken.store(false);
        return nullptr;
    }
    uint32 flags = SDL_WINDOW_HIDDEN | (resizable ? static_cast<uint32>(SDL_WINDOW_RESIZABLE) : 0u);
    SDL_Window* window =
        SDL_CreateWindow(title != nullptr ? title : "", static_cast<int>(frame.left), static_cast<int>(frame.top),
                         frame.IntegerWidth() + 1, frame.IntegerHeight() + 1, flags);
    if (window == nullptr) {
        fprintf(stderr, "interface kit: cannot open a window (%s); drawing off-screen\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        sDisplayTaken.store(false);
        return nullptr;
    }
    std::unique_ptr<SdlWindowBackend> backend(new SdlWindowBackend());
    backend->fWindow = window;
    backend->fWindowId = SDL_GetWindowID(window);
    uint32 wake = SDL_RegisterEvents(1);
    backend->fWakeEvent = wake == static_cast<uint32>(-1) ? static_cast<uint32>(SDL_USEREVENT) : wake;
    const char* driver = SDL_GetCurrentVideoDriver();
    backend->fDriver = driver != nullptr ? driver : "sdl";
    backend->WatchDisplay();
    return backend;
}

SdlWindowBackend::~SdlWindowBackend()
{
    if (fWakeFd >= 0)
        close(fWakeFd);
    if (fLost.load() || DisplayGone()) {
        // Closing a dead connection would end the process (SDL's second
        // connection has Xlib's default exit handler): leave it as it is.
        return;
    }
    if (fWindow != nullptr)
        SDL_DestroyWindow(fWindow);
    // Events still queued (a drop's file names among them) go with the
    // subsystem; free what SDL allocated for them.
    SDL_Event event;
    while (SDL_PollEvent(&event) == 1)
        if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT)
            SDL_free(event.drop.file);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    sDisplayTaken.store(false);
}

void SdlWindowBackend::SetVisible(bool visible)
{
    if (fLost.load())
        return;
    if (visible) {
        SDL_ShowWindow(fWindow);
        SDL_RaiseWindow(fWindow);
    } else {
        SDL_HideWindow(fWindow);
    }
}

void SdlWindowBackend::SetTitle(const char* title)
{
    if (fLost.load())
        return;
    SDL_SetWindowTitle(fWindow, title != nullptr ? title : "");
}

void SdlWindowBackend::SetSize(int32 width, int32 height)
{
    if (fLost.load())
        return;
    SDL_SetWindowSize(fWindow, width, height);
}

void SdlWindowBackend::Present(const BBitmap& frame)
{
    if (fLost.load())
        return;
    SDL_Surface* screen = SDL_GetWindowSurface(fWindow);
    if (screen == nullptr || frame.Bits() == nullptr)
        return;
    // B_RGB32 (blue, green, red, alpha bytes) is ARGB8888 on little-endian
    // machines.
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(frame.Bits(), frame.Width(), frame.Height(), 32,
                                                             frame.BytesPerRow(), SDL_PIXELFORMAT_ARGB8888);
    if (source == nullptr)
        return;
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    SDL_BlitSurface(source, nullptr, screen, nullptr);
    SDL_FreeSurface(source);
    SDL_UpdateWindowSurface(fWindow);
}

void SdlWindowBackend::Wait(int32 timeoutMs)
{
    if (fLost.load())
        return;
    if (fDisplayFd < 0) {
        SDL_WaitEventTimeout(nullptr, timeoutMs);
        return;
    }
    // What Xlib has read already is in SDL's queue after the pump; only
    // then is the connection's socket a true sign of more.
    SDL_PumpEvents();
    if (fLost.load() || SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT))
        return;
    pollfd fds[2] = {{fDisplayFd, POLLIN, 0}, {fWakeFd, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN) != 0) {
        uint64_t count;
        if (read(fWakeFd, &count, sizeof count) < 0) {
            // EAGAIN: another wait took it; nothing to do.
        }
        fWakeQueued.store(false);
    }
}

bool SdlWindowBackend::Poll(SDL_Event* event)
{
    if (fLost.load())
        return false;
    while (SDL_PollEvent(event) == 1) {
        if (event->type == fWakeEvent) {
            fWakeQueued.store(false);
            continue;
        }
        return true;
    }
    return false;
}

bool SdlWindowBackend::Inject(const SDL_Event& event)
{
    if (fLost.load())
        return false;
    SDL_Event copy = event;
    switch (copy.type) {
    case SDL_WINDOWEVENT: copy.window.windowID = fWindowId; break;
    case SDL_MOUSEMOTION: copy.motion.windowID = fWindowId; break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: copy.button.windowID = fWindowId; break;
    case SDL_MOUSEWHEEL: copy.wheel.windowID = fWindowId; break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: copy.key.windowID = fWindowId; break;
    case SDL_TEXTINPUT: copy.text.windowID = fWindowId; break;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE: copy.drop.windowID = fWindowId; break;
    default: break;
    }
    return SDL_PushEvent(&copy) == 1;
}

void SdlWindowBackend::Wake()
{
    if (fWakeQueued.exchange(true))
        return;
    if (fWakeFd >= 0) {
        uint64_t one = 1;
        if (write(fWakeFd, &one, sizeof one) < 0)
            fWakeQueued.store(false);
        return;
    }
    SDL_Event event {};
    event.type = fWakeEvent;
    if (SDL_PushEvent(&event) != 1)
        fWakeQueued.store(false);
}
