// BWindow: a window on the screen, with its own thread and view tree.
//
// A BWindow is a BLooper: its thread starts with the first Show() and runs
// the message loop together with the native window's events (mouse, keys,
// resizing, closing, dropped files). The native window is an SDL2 window
// opened on the window's thread; without a display ($DISPLAY and
// $WAYLAND_DISPLAY unset, SDL video failing, VEXAMUND_HEADLESS=1, or another
// window of this process already holding the display) the window runs
// headless: the same loop and the same off-screen pixels, with no screen.
//
// Painting: invalid areas are repainted into an off-screen B_RGB32 frame
// when the window has no more messages to handle, and whole frames are
// presented.
//
// Native events become:
// - mouse button / motion / wheel: MouseDown, MouseMoved, MouseUp,
//   WheelMoved of the view under the pointer (the pressed view keeps the
//   mouse until release);
// - keys: KeyDown of the focus view (the first B_NAVIGABLE view takes the
//   focus if none has it);
// - resizing: the top views follow their resizing modes;
// - the close button: B_QUIT_REQUESTED posted to the window (QuitRequested
//   decides; the default agrees and the window quits);
// - files dropped together (one drag): ONE B_SIMPLE_DATA message with an
//   entry_ref "refs" per file, dispatched to the window.
//
// Ownership: the window owns its views (AddChild) and deletes them. The
// window's owner deletes the window after Quit (or deletes it directly: the
// destructor quits a running window). The window registers with be_app
// (when there is one) so that the application quits it at the end.
//
// Threads: views are touched on the window thread, or by other threads
// while they hold Lock(). PostMessage, Lock, Sync, SaveScreenshot and
// PostNativeEvent may be called from any thread.
#pragma once

#include <kit/app/BLooper.h>
#include <kit/interface/BRect.h>
#include <kit/interface/InterfaceDefs.h>
#include <kit/support/SupportDefs.h>

#include <memory>
#include <string>

class BBitmap;
class BMessage;
class BView;
struct NativeEvent;
union SDL_Event;

class BWindow : public BLooper {
public:
    // frame: the content area in screen coordinates; Bounds() is
    // (0, 0, frame.Width(), frame.Height()).
    BWindow(BRect frame, const char* title, window_type type, uint32 flags, uint32 workspaces = B_CURRENT_WORKSPACE);
    // Quits the window if its thread still runs, deletes the views and
    // unregisters from be_app.
    ~BWindow() override;

    // The first Show() starts the window's thread (Run()); later calls show
    // a hidden window again. Hide() takes it off the screen.
    void Show();
    void Hide();
    bool IsHidden() const;

    BRect Bounds() const;
    BRect Frame() const;
    const char* Title() const; // valid until the next SetTitle
    void SetTitle(const char* title);
    window_type Type() const;
    uint32 Flags() const;
    uint32 Workspaces() const;
    // Sets the content size (width and height terms, as Bounds()); the top
    // views follow their resizing modes.
    void ResizeTo(float width, float height);

    // Adds a top-level view (owned by the window from now on) before
    // `before`, or last.
    void AddChild(BView* child, BView* before = nullptr);
    bool RemoveChild(BView* child); // hands the view back
    int32 CountChildren() const;
    BView* ChildAt(int32 index) const;
    BView* FindView(const char* name) const;
    BView* CurrentFocus() const;

    // The default does nothing (BHandler's); subclasses pass on what they
    // do not handle.
    void MessageReceived(BMessage* message) override;
    // The default returns true: the window quits.
    bool QuitRequested() override;
    // Ends the loop, closes the native window and stops the thread (waits
    // for it unless called on the window's own thread). The object stays;
    // its owner deletes it.
    void Quit() override;
    thread_id Run() override; // Show() calls it; starting twice fails
    void DispatchMessage(BMessage* message, BHandler* handler) override;

    // --- for tests and tools ---
    // Waits until the window has handled every message and native event
    // posted before the call and has painted the result. B_OK; B_OK at once
    // when the thread is not running (the window then paints on the calling
    // thread); B_TIMED_OUT after 30 s (e.g. when the caller holds the
    // window's lock). Must not be called by the window's own thread (it
    // then paints and returns B_OK).
    status_t Sync();
    // Writes the window's current pixels as a PNG (see WritePng), after a
    // Sync(). B_OK or the error of Sync or WritePng.
    status_t SaveScreenshot(const char* path);
    // A copy of the window's current off-screen frame (after a Sync());
    // the caller owns it. Null when it cannot be made.
    BBitmap* CopyFrame();
    // Queues a native event as if the display had delivered it; it is
    // handled on the window's thread (through SDL's own queue when a real
    // display is in use). Mouse and window events are taken as meant for
    // this window. For SDL_DROPFILE / SDL_DROPTEXT the event's `file` must
    // come from SDL_malloc/SDL_strdup and passes to the window. B_OK, or
    // B_ERROR once the window has quit.
    status_t PostNativeEvent(const SDL_Event& event);
    // "headless", or the SDL video driver in use ("x11", "wayland"); empty
    // until the window's thread has opened its native window.
    std::string BackendName() const;
    bool IsHeadless() const;

protected:
    void WaitForWork() override;
    void WakeUp() override;
    void DispatchExternalEvents() override;
    void LoopEnded() override;

private:
    friend class BView;
    struct Impl;

    // All on the window's thread (or with the lock held before the thread
    // runs).
    void EnsureBackend();
    void LeaveLostDisplay(); // on the window thread, when the backend is Lost()
    void ApplyState();
    void PaintPending();
    void PresentIfNeeded();
    void DrainNativeEvents();
    void HandleEvent(const SDL_Event& event); // through SdlEventTranslator
    void HandleNativeEvent(const NativeEvent& event);
    void HandleMouse(const NativeEvent& event);
    void HandleKey(const char* bytes, int32 numBytes);
    void ResizeFrame(int32 width, int32 height);
    void HandleSync(BMessage* message);
    void PostToSelf(const BMessage* message);
    BView* ViewAt(BPoint where) const;
    // Releases the caller's hold on the window's lock (for waits) and takes
    // it again.
    int32 ReleaseLock();
    void Relock(int32 count);

    std::unique_ptr<Impl> fImpl;
};
