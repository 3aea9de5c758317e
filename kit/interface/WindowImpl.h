// The private state of a BWindow, shared with BView (which reports
// invalid areas, focus changes and removed views to its window).
#pragma once

#include <kit/interface/BWindow.h>

#include <kit/interface/BBitmap.h>
#include <kit/interface/Canvas.h>
#include <kit/interface/DropCollector.h>
#include <kit/interface/WindowBackend.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class BView;

struct BWindow::Impl {
    // Set at construction, read-only afterwards.
    window_type type = B_DOCUMENT_WINDOW;
    uint32 flags = 0;
    uint32 workspaces = 0;

    // Guarded by stateMutex: read from any thread.
    mutable std::mutex stateMutex;
    std::string title;
    BRect frame;
    bool hidden = true;
    std::string backendName;
    bool headless = false;

    std::atomic<bool> started {false};
    std::atomic<bool> loopEnded {false};

    // Guarded by the window's lock.
    BView* root = nullptr;
    std::unique_ptr<BBitmap> pixels; // the off-screen frame, B_RGB32
    PixelRect invalid;               // to repaint (window coordinates)
    bool needsPresent = true;
    bool painting = false;
    PixelRect paintClip; // while painting: the area being painted
    BView* focus = nullptr;
    BView* mouseView = nullptr; // has the mouse from MouseDown to release
    BView* hoverView = nullptr;
    uint32 buttons = 0;
    BPoint lastMouse;
    DropCollector drops;

    // Window thread only.
    std::unique_ptr<WindowBackend> backend;
    bool backendTried = false;
    bool nativeVisible = false;
    std::string nativeTitle;
    std::chrono::steady_clock::time_point lastPresent {};

    // Wake-ups.
    std::mutex wakeMutex;
    std::condition_variable wakeCond;
    bool wakePending = false;
    WindowBackend* wakeTarget = nullptr; // the SDL backend while it is open

    // Native events queued by PostNativeEvent.
    std::mutex injectMutex;
    std::deque<SDL_Event> injected;

    std::atomic<int32> selfPosts {0}; // messages the window posted to itself

    // Sync().
    std::mutex syncMutex;
    std::condition_variable syncCond;
    int32 syncRequested = 0;
    int32 syncDone = 0;

    void Invalidate(const PixelRect& rect);
    void ForgetView(BView* view); // the view leaves the window
};
