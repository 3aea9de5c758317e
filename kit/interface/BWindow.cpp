/*
 * Runs a window on its looper thread: it turns native events into view hooks, paints the invalid
 * area into an off-screen bitmap and presents that through a backend. DispatchExternalEvents takes
 * in events, and WaitForWork applies state, paints, presents and then sleeps until WakeUp or a
 * timeout. Title, visibility and injected events are left in Impl under small mutexes for the loop
 * to pick up, while the looper lock guards the views and the pixels. Sync sends a marker through
 * the message queue and waits for it, which is how SaveScreenshot and CopyFrame get a finished
 * frame.
 */
#include <kit/interface/BWindow.h>

#include <kit/interface/BBitmap.h>
#include <kit/interface/BView.h>
#include <kit/interface/HeadlessWindowBackend.h>
#include <kit/interface/PngWriter.h>
#include <kit/interface/SdlEventTranslator.h>
#include <kit/interface/WindowImpl.h>
#include <kit/interface/WindowPainter.h>

#include <kit/app/AppDefs.h>
#include <kit/app/BApplication.h>
#include <kit/app/BMessage.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// Both codes are taken in DispatchMessage and are not passed on to BLooper.
constexpr uint32 kSyncMessage = '_vxS';
constexpr uint32 kResizeMessage = '_vxZ';
// The longest sleep of an idle loop. The two constants hold the same time, one for the condition
// variable and one for the backend's Wait, so change them together.
constexpr auto kIdleWait = std::chrono::milliseconds(500);
constexpr int32 kIdleWaitMs = 500;
constexpr auto kSyncTimeout = std::chrono::seconds(30);
// While messages keep coming, a frame is still presented this often.
constexpr auto kBusyPresentInterval = std::chrono::milliseconds(40);
// Bounds the native events taken in one go, so that a flood of them cannot keep the loop from its
// messages and from painting.
constexpr int32 kMaxEventsPerTurn = 256;

bool OnThread(const BWindow* window)
{
    return window->Thread() == static_cast<thread_id>(gettid());
}

PixelRect Whole(const BBitmap& bitmap)
{
    // Edges are inclusive: a bitmap 640 pixels wide ends at 639.
    return PixelRect {0, 0, bitmap.Width() - 1, bitmap.Height() - 1};
}

void FreeEventData(SDL_Event& event)
{
    // SDL hands the string of a drop event to the receiver, who frees it with SDL_free. The type
    // is tested first because SDL_Event is a union, and in other events these bytes mean something
    // else.
    if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) {
        SDL_free(event.drop.file);
        event.drop.file = nullptr;
    }
}

} // namespace

void BWindow::Impl::Invalidate(const PixelRect& rect)
{
    if (!rect.IsValid())
        return;
    // One bounding rectangle is kept, not a list: (0, 0, 9, 9) and (90, 90, 99, 99) become (0, 0,
    // 99, 99), and all that lies between is repainted as well. An invalid rectangle stands for
    // "nothing to paint".
    if (!invalid.IsValid()) {
        invalid = rect;
        return;
    }
    invalid = PixelRect {std::min(invalid.left, rect.left), std::min(invalid.top, rect.top),
                         std::max(invalid.right, rect.right), std::max(invalid.bottom, rect.bottom)};
}

// These pointers own nothing. BView calls this when a view is deleted or changes windows, so that
// no later event is sent to it.
void BWindow::Impl::ForgetView(BView* view)
{
    if (focus == view)
        focus = nullptr;
    if (mouseView == view)
        mouseView = nullptr;
    if (hoverView == view)
        hoverView = nullptr;
}

BWindow::BWindow(BRect frame, const char* title, window_type type, uint32 flags, uint32 workspaces)
    : BLooper(title), fImpl(std::make_unique<Impl>())
{
    // An invalid frame shrinks to its left top corner, which with inclusive edges is still one
    // pixel, so the bitmap is not empty.
    if (!frame.IsValid())
        frame = BRect(frame.left, frame.top, frame.left, frame.top);
    fImpl->type = type;
    fImpl->flags = flags;
    fImpl->workspaces = workspaces;
    fImpl->title = title != nullptr ? title : "";
    fImpl->frame = frame;
    BRect bounds(0, 0, frame.IntegerWidth(), frame.IntegerHeight());
    fImpl->pixels = std::make_unique<BBitmap>(bounds, B_RGB32);
    fImpl->root = new BView(bounds, "top view", B_FOLLOW_ALL_SIDES, 0);
    // The mark keeps the root out of BView::Parent, FindView and the passing on of wheel events.
    fImpl->root->fIsRoot = true;
    fImpl->root->SetOwner(this, nullptr);
    fImpl->invalid = Whole(*fImpl->pixels);
    // Done last, when the bitmap and the root view exist and the application can use the window.
    if (be_app != nullptr)
        be_app->RegisterWindow(this);
}

BWindow::~BWindow()
{
    // First the application lets go of the window, then the loop is ended, and only then are the
    // views deleted. Their destructors call ForgetView, so fImpl must still be there.
    if (be_app != nullptr)
        be_app->UnregisterWindow(this);
    Quit();
    Lock();
    delete fImpl->root;
    fImpl->root = nullptr;
    fImpl->focus = fImpl->mouseView = fImpl->hoverView = nullptr;
    Unlock();
    // Events the loop did not get to may still own a drop string.
    std::lock_guard<std::mutex> lock(fImpl->injectMutex);
    for (SDL_Event& event : fImpl->injected)
        FreeEventData(event);
    fImpl->injected.clear();
}

// --- showing and state ---

thread_id BWindow::Run()
{
    // Set before the thread starts, so code on the new thread already finds the window started.
    fImpl->started.store(true);
    return BLooper::Run();
}

void BWindow::Show()
{
    {
        std::lock_guard<std::mutex> lock(fImpl->stateMutex);
        fImpl->hidden = false;
    }
    // The first Show starts the loop. Later ones only wake it, and ApplyState then shows the
    // native window; Hide works the same way.
    if (!fImpl->started.load())
        Run();
    else if (!OnThread(this))
        WakeUp(); // on its own thread the next turn applies it anyway
}

void BWindow::Hide()
{
    {
        std::lock_guard<std::mutex> lock(fImpl->stateMutex);
        fImpl->hidden = true;
    }
    if (!OnThread(this))
        WakeUp();
}

bool BWindow::IsHidden() const
{
    std::lock_guard<std::mutex> lock(fImpl->stateMutex);
    return fImpl->hidden;
}

BRect BWindow::Bounds() const
{
    std::lock_guard<std::mutex> lock(fImpl->stateMutex);
    return BRect(0, 0, fImpl->frame.Width(), fImpl->frame.Height());
}

BRect BWindow::Frame() const
{
    std::lock_guard<std::mutex> lock(fImpl->stateMutex);
    return fImpl->frame;
}

const char* BWindow::Title() const
{
    std::lock_guard<std::mutex> lock(fImpl->stateMutex);
    return fImpl->title.c_str();
}

void BWindow::SetTitle(const char* title)
{
    {
        std::lock_guard<std::mutex> lock(fImpl->stateMutex);
        fImpl->title = title != nullptr ? title : "";
    }
    // Only the wish is stored here. ApplyState compares it with nativeTitle on a later turn and
    // passes it to the backend.
    WakeUp();
}

window_type BWindow::Type() const
{
    return fImpl->type;
}

uint32 BWindow::Flags() const
{
    return fImpl->flags;
}

uint32 BWindow::Workspaces() const
{
    return fImpl->workspaces;
}

void BWindow::ResizeTo(float width, float height)
{
    // A width term is one less than the number of pixels: 99 means 100 pixels. Negative sizes end
    // at one pixel.
    int32 w = std::max<int32>(1, static_cast<int32>(std::lround(width)) + 1);
    int32 h = std::max<int32>(1, static_cast<int32>(std::lround(height)) + 1);
    // With no loop running, or on the loop's own thread, the change is made at once. Otherwise it
    // is posted, so that the backend is used on the window's thread and the resize keeps its place
    // among the messages.
    if (!fImpl->started.load() || fImpl->loopEnded.load() || OnThread(this)) {
        Lock();
        if (fImpl->backend)
            fImpl->backend->SetSize(w, h);
        ResizeFrame(w, h);
        Unlock();
        return;
    }
    BMessage message(kResizeMessage);
    message.AddInt32("width", w);
    message.AddInt32("height", h);
    PostMessage(&message);
}

// --- views ---

void BWindow::AddChild(BView* child, BView* before)
{
    // Top-level views are children of the hidden root view, so adding, removing and finding them
    // follow BView's rules.
    fImpl->root->AddChild(child, before);
}

bool BWindow::RemoveChild(BView* child)
{
    return fImpl->root->RemoveChild(child);
}

int32 BWindow::CountChildren() const
{
    return fImpl->root->CountChildren();
}

BView* BWindow::ChildAt(int32 index) const
{
    return fImpl->root->ChildAt(index);
}

BView* BWindow::FindView(const char* name) const
{
    return fImpl->root->FindView(name);
}

BView* BWindow::CurrentFocus() const
{
    return fImpl->focus;
}

// --- the loop ---

void BWindow::MessageReceived(BMessage* message)
{
    BLooper::MessageReceived(message);
}

bool BWindow::QuitRequested()
{
    return true;
}

void BWindow::Quit()
{
    // The loop takes the lock in LoopEnded. A caller holding it, perhaps several times over, would
    // keep the loop from ending, so every hold is given up and restored afterwards.
    int32 held = OnThread(this) ? 0 : ReleaseLock();
    BLooper::Quit();
    Relock(held);
}

void BWindow::DispatchMessage(BMessage* message, BHandler* handler)
{
    if (message == nullptr)
        return;
    switch (message->what) {
    case kSyncMessage: HandleSync(message); return;
    case kResizeMessage: {
        int32 w = 0;
        int32 h = 0;
        if (message->FindInt32("width", &w) == B_OK && message->FindInt32("height", &h) == B_OK) {
            // The resize message may be handled before any wait has opened the backend.
            EnsureBackend();
            fImpl->backend->SetSize(w, h);
            ResizeFrame(w, h);
        }
        return;
    }
    default: BLooper::DispatchMessage(message, handler);
    }
}

void BWindow::WaitForWork()
{
    EnsureBackend();
    // All pending work is painted and shown before the loop sleeps. The lock is released before
    // the wait, so other threads can use the views meanwhile.
    Lock();
    ApplyState();
    PaintPending();
    PresentIfNeeded();
    Unlock();

    Impl& d = *fImpl;
    if (d.backend->IsHeadless()) {
        // wakePending remembers a WakeUp that came before the wait, and the predicate then returns
        // at once. It also filters out spurious wake-ups.
        std::unique_lock<std::mutex> lock(d.wakeMutex);
        d.wakeCond.wait_for(lock, kIdleWait, [&d] { return d.wakePending; });
        d.wakePending = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d.wakeMutex);
        if (d.wakePending) {
            d.wakePending = false;
            return;
        }
    }
    // A WakeUp after the check above pushes an SDL event, which ends the wait.
    d.backend->Wait(kIdleWaitMs);
    // The loop is awake now, so a flag set during the wait has done its work. Left set, it would
    // cut the next wait short for nothing.
    std::lock_guard<std::mutex> lock(d.wakeMutex);
    d.wakePending = false;
}

void BWindow::WakeUp()
{
    {
        // Wake is called with the mutex held. LoopEnded and LeaveLostDisplay clear wakeTarget
        // under the same mutex before they give up the backend, so the pointer cannot go stale
        // during the call.
        std::lock_guard<std::mutex> lock(fImpl->wakeMutex);
        fImpl->wakePending = true;
        if (fImpl->wakeTarget != nullptr)
            fImpl->wakeTarget->Wake();
    }
    fImpl->wakeCond.notify_all();
}

void BWindow::DispatchExternalEvents()
{
    EnsureBackend();
    Lock();
    DrainNativeEvents();
    ApplyState();
    // A loop that stays busy may not reach WaitForWork for long, so it also paints here at a
    // steady pace. With the last frame at 0 ms, a turn at 25 ms leaves the area pending and one at
    // 45 ms paints it.
    if (fImpl->invalid.IsValid() && std::chrono::steady_clock::now() - fImpl->lastPresent >= kBusyPresentInterval) {
        PaintPending();
        PresentIfNeeded();
    }
    Unlock();
}

void BWindow::LoopEnded()
{
    // wakeTarget goes first, so no thread wakes a backend that is being destroyed. loopEnded is
    // set after that, and from then on Sync and ResizeTo work on the caller's thread.
    Lock();
    {
        std::lock_guard<std::mutex> lock(fImpl->wakeMutex);
        fImpl->wakeTarget = nullptr;
    }
    fImpl->backend.reset();
    fImpl->nativeVisible = false;
    fImpl->loopEnded.store(true);
    Unlock();
    {
        // Taken and dropped on purpose. A thread in Sync may have tested its condition but not
        // begun to wait; passing through its mutex makes sure the notify below is not missed.
        std::lock_guard<std::mutex> lock(fImpl->syncMutex);
    }
    fImpl->syncCond.notify_all();
}

// --- native window ---

void BWindow::EnsureBackend()
{
    Impl& d = *fImpl;
    // Checked on each call, whereas opening happens once. After a loss backendTried stays true, so
    // the window keeps its headless backend and does not open a display again.
    if (d.backend && d.backend->Lost())
        LeaveLostDisplay();
    if (d.backendTried)
        return;
    d.backendTried = true;
    std::string title;
    BRect frame;
    {
        std::lock_guard<std::mutex> lock(d.stateMutex);
        title = d.title;
        frame = d.frame;
    }
    bool resizable = (d.flags & B_NOT_RESIZABLE) == 0 &&
                     (d.type == B_DOCUMENT_WINDOW || d.type == B_TITLED_WINDOW || d.type == B_UNTYPED_WINDOW);
    // Title and frame were copied above, so stateMutex is not held while the native window opens.
    // Open is relied on to return a backend, as the result is used without a test.
    d.backend = WindowBackend::Open(title.c_str(), frame, resizable);
    d.nativeTitle = title;
    {
        // Name and kind are copied for BackendName and IsHeadless, which other threads may call
        // without touching the backend itself.
        std::lock_guard<std::mutex> lock(d.stateMutex);
        d.backendName = d.backend->Name();
        d.headless = d.backend->IsHeadless();
    }
    // A headless backend needs no wakeTarget: its wait is on wakeCond, which WakeUp notifies
    // anyway.
    if (!d.backend->IsHeadless()) {
        std::lock_guard<std::mutex> lock(d.wakeMutex);
        d.wakeTarget = d.backend.get();
    }
}

void BWindow::LeaveLostDisplay()
{
    // The display went away: the window goes on off-screen, as it does
    // where there never was a display. The dead native side is kept, never
    // destroyed (closing its connection would end the process); held here
    // so that it stays reachable.
    static std::vector<WindowBackend*> lost;
    Impl& d = *fImpl;
    {
        std::lock_guard<std::mutex> lock(d.wakeMutex);
        d.wakeTarget = nullptr;
    }
    lost.push_back(d.backend.release());
    d.backend = std::make_unique<HeadlessWindowBackend>();
    // The new backend has not been shown yet. With this false, the next ApplyState shows it unless
    // the window is hidden.
    d.nativeVisible = false;
    std::lock_guard<std::mutex> lock(d.stateMutex);
    d.backendName = d.backend->Name();
    d.headless = true;
}

void BWindow::ApplyState()
{
    Impl& d = *fImpl;
    if (!d.backend)
        return;
    bool hidden;
    std::string title;
    {
        std::lock_guard<std::mutex> lock(d.stateMutex);
        hidden = d.hidden;
        title = d.title;
    }
    if (title != d.nativeTitle) {
        d.backend->SetTitle(title.c_str());
        d.nativeTitle = title;
    }
    // Equal values mean that wish and state disagree: hidden = false with nativeVisible = false is
    // a window to be shown. Changing visibility also asks for a present, so that a window just
    // shown gets its contents.
    if (hidden == d.nativeVisible) {
        d.backend->SetVisible(!hidden);
        d.nativeVisible = !hidden;
        d.needsPresent = true;
    }
}

void BWindow::PaintPending()
{
    Impl& d = *fImpl;
    if (!d.invalid.IsValid())
        return;
    // The area may have been marked beyond the bitmap's edges, so it is cut to the pixels that
    // exist.
    PixelRect area = d.invalid.Intersect(Whole(*d.pixels));
    // Cleared before painting, so an Invalidate made inside a Draw hook is kept for the next pass
    // and not wiped out afterwards.
    d.invalid = PixelRect {};
    try {
        WindowPainter::Paint(d.root, area, &d.painting, &d.paintClip);
    } catch (...) {
        // Left set, this would hold later drawing to the old paintClip and stop BView::DrewInto
        // from waking the loop. The area is not queued again after a throw.
        d.painting = false;
        fprintf(stderr, "%s: a view threw while drawing\n", Name());
    }
    d.needsPresent = true;
}

void BWindow::PresentIfNeeded()
{
    Impl& d = *fImpl;
    if (!d.needsPresent || !d.backend)
        return;
    // Hidden and headless windows show nothing, but the flag and the time are still updated, so
    // the pacing of busy frames works alike. Showing the window sets needsPresent again.
    if (d.nativeVisible && !d.backend->IsHeadless())
        d.backend->Present(*d.pixels);
    d.needsPresent = false;
    d.lastPresent = std::chrono::steady_clock::now();
}

void BWindow::ResizeFrame(int32 width, int32 height)
{
    Impl& d = *fImpl;
    // Sizes here are pixel counts. The native resize event that answers our own SetSize brings the
    // same size and ends here.
    if (width < 1 || height < 1 || (width == d.pixels->Width() && height == d.pixels->Height()))
        return;
    {
        std::lock_guard<std::mutex> lock(d.stateMutex);
        d.frame.right = d.frame.left + static_cast<float>(width - 1);
        d.frame.bottom = d.frame.top + static_cast<float>(height - 1);
    }
    auto pixels =
        std::make_unique<BBitmap>(BRect(0, 0, static_cast<float>(width - 1), static_cast<float>(height - 1)), B_RGB32);
    if (pixels->InitCheck() != B_OK)
        return;
    d.pixels = std::move(pixels);
    // The new bitmap is in place before the views are resized, since their FrameResized hooks may
    // draw. The whole frame is then marked, because the new bitmap has none of the old contents.
    d.root->ResizeTo(static_cast<float>(width - 1), static_cast<float>(height - 1));
    d.invalid = Whole(*d.pixels);
}

void BWindow::DrainNativeEvents()
{
    Impl& d = *fImpl;
    if (!d.backend)
        return;
    std::deque<SDL_Event> injected;
    {
        std::lock_guard<std::mutex> lock(d.injectMutex);
        // Swapped out so that the mutex is not held while hooks run; one of them may call
        // PostNativeEvent, which takes it.
        injected.swap(d.injected);
    }
    for (SDL_Event& event : injected)
        if (!d.backend->Inject(event))
            HandleEvent(event);
    SDL_Event event;
    for (int32 i = 0; i < kMaxEventsPerTurn && d.backend->Poll(&event); i++)
        HandleEvent(event);
}

void BWindow::PostToSelf(const BMessage* message)
{
    // Only accepted messages are counted. HandleSync compares this count to learn whether
    // something was queued behind its marker.
    if (PostMessage(message) == B_OK)
        fImpl->selfPosts++;
}

void BWindow::HandleEvent(const SDL_Event& event)
{
    HandleNativeEvent(SdlEventTranslator::Translate(event));
}

void BWindow::HandleNativeEvent(const NativeEvent& event)
{
    using Kind = NativeEvent::Kind;
    Impl& d = *fImpl;
    switch (event.kind) {
    case Kind::kResized: ResizeFrame(event.x, event.y); break;
    case Kind::kMoved: {
        std::lock_guard<std::mutex> lock(d.stateMutex);
        d.frame.OffsetTo(static_cast<float>(event.x), static_cast<float>(event.y));
        break;
    }
    case Kind::kExposed: d.needsPresent = true; break;
    case Kind::kMouseLeft:
        // While a button is down, mouseView goes on getting the moves, so leaving the window does
        // not end the hover.
        if (d.hoverView != nullptr && d.mouseView == nullptr) {
            BView* view = d.hoverView;
            // Cleared before the hook runs, so whatever the hook does to the view, no pointer to
            // it is left here.
            d.hoverView = nullptr;
            view->MouseMoved(view->ConvertFromWindow(d.lastMouse), B_EXITED_VIEW, nullptr);
        }
        break;
    case Kind::kCloseRequested: {
        if (d.flags & B_NOT_CLOSABLE)
            break;
        // The request goes through the message queue like any other message, so those queued
        // earlier are handled first.
        BMessage quit(B_QUIT_REQUESTED);
        PostToSelf(&quit);
        break;
    }
    case Kind::kMouseDown:
    case Kind::kMouseUp:
    case Kind::kMouseMoved:
    case Kind::kWheel: HandleMouse(event); break;
    case Kind::kKey: HandleKey(event.bytes.data(), static_cast<int32>(event.bytes.size())); break;
    case Kind::kDropBegin: d.drops.Begin(); break;
    case Kind::kDropFile:
        // A message returned by AddFile is posted at once; with null, nothing is posted until
        // Complete gives one.
        if (std::unique_ptr<BMessage> single = d.drops.AddFile(event.path ? event.path->c_str() : nullptr))
            PostToSelf(single.get());
        break;
    case Kind::kDropComplete:
        if (std::unique_ptr<BMessage> drop = d.drops.Complete())
            PostToSelf(drop.get());
        break;
    case Kind::kNone: break;
    }
}

// Goes down from the root, at each level taking the topmost visible child under the point. Later
// children are drawn on top, so the search runs from last to first. The point is converted on each
// step: x = 25 becomes 15 in an unscrolled child whose frame starts at 10. Null means only the
// root was hit.
BView* BWindow::ViewAt(BPoint where) const
{
    BView* view = fImpl->root;
    BPoint p = where;
    for (;;) {
        BView* hit = nullptr;
        for (int32 i = view->CountChildren() - 1; i >= 0; i--) {
            BView* child = view->ChildAt(i);
            if (!child->IsHidden() && child->Frame().Contains(p)) {
                hit = child;
                break;
            }
        }
        if (hit == nullptr)
            return view == fImpl->root ? nullptr : view;
        p = hit->ConvertFromParent(p);
        view = hit;
    }
}

void BWindow::HandleMouse(const NativeEvent& event)
{
    using Kind = NativeEvent::Kind;
    Impl& d = *fImpl;
    switch (event.kind) {
    case Kind::kMouseDown: {
        d.lastMouse = BPoint(static_cast<float>(event.x), static_cast<float>(event.y));
        d.buttons |= event.buttons;
        BView* view = ViewAt(d.lastMouse);
        // The first button pressed decides which view gets the moves. A second button still sends
        // MouseDown to the view under the pointer but does not change that choice.
        if (d.mouseView == nullptr)
            d.mouseView = view;
        if (view != nullptr)
            view->MouseDown(view->ConvertFromWindow(d.lastMouse));
        break;
    }
    case Kind::kMouseUp: {
        d.lastMouse = BPoint(static_cast<float>(event.x), static_cast<float>(event.y));
        d.buttons &= ~event.buttons;
        BView* view = d.mouseView != nullptr ? d.mouseView : ViewAt(d.lastMouse);
        // The hold ends with the last button. With bits 1 and 2 down, letting go of 1 leaves 2 and
        // keeps mouseView; letting go of 2 leaves 0 and clears it. `view` was chosen before, so it
        // still gets this MouseUp.
        if (d.buttons == 0)
            d.mouseView = nullptr;
        if (view != nullptr)
            view->MouseUp(view->ConvertFromWindow(d.lastMouse));
        break;
    }
    case Kind::kMouseMoved: {
        d.lastMouse = BPoint(static_cast<float>(event.x), static_cast<float>(event.y));
        // During a hold the pointer may be over another view. The holder still gets the move, and
        // transit tells it whether the point is inside its bounds.
        if (d.mouseView != nullptr) {
            BView* view = d.mouseView;
            BPoint p = view->ConvertFromWindow(d.lastMouse);
            view->MouseMoved(p, view->Bounds().Contains(p) ? B_INSIDE_VIEW : B_OUTSIDE_VIEW, nullptr);
            break;
        }
        BView* view = ViewAt(d.lastMouse);
        // The old view hears that the pointer left before the new one hears that it came.
        // hoverView is null in between, so it does not point at the old view while that view's
        // hook runs.
        if (view != d.hoverView) {
            if (BView* old = d.hoverView) {
                d.hoverView = nullptr;
                old->MouseMoved(old->ConvertFromWindow(d.lastMouse), B_EXITED_VIEW, nullptr);
            }
            d.hoverView = view;
            if (view != nullptr)
                view->MouseMoved(view->ConvertFromWindow(d.lastMouse), B_ENTERED_VIEW, nullptr);
        } else if (view != nullptr) {
            view->MouseMoved(view->ConvertFromWindow(d.lastMouse), B_INSIDE_VIEW, nullptr);
        }
        break;
    }
    case Kind::kWheel:
        // Uses the last mouse position, as the wheel event's own x and y are not read. The view
        // passes on what it does not use.
        if (BView* view = ViewAt(d.lastMouse))
            view->WheelMoved(event.dx, event.dy);
        break;
    default: break;
    }
}

void BWindow::HandleKey(const char* bytes, int32 numBytes)
{
    Impl& d = *fImpl;
    if (d.focus == nullptr) {
        // The first navigable view takes the keyboard.
        std::vector<BView*> pending {d.root};
        while (!pending.empty() && d.focus == nullptr) {
            BView* view = pending.front();
            pending.erase(pending.begin());
            if (view != d.root && !view->IsHidden() && (view->Flags() & B_NAVIGABLE) != 0) {
                view->MakeFocus(true);
                break;
            }
            for (int32 i = 0; i < view->CountChildren(); i++)
                pending.push_back(view->ChildAt(i));
        }
    }
    if (d.focus != nullptr)
        d.focus->KeyDown(bytes, numBytes);
}

// --- synchronising, screenshots, injected events ---

void BWindow::HandleSync(BMessage* message)
{
    // "posts": how many messages the window had posted to itself when the
    // marker was queued. Any posted since may sit behind the marker: queue
    // it again behind them.
    DrainNativeEvents();
    int32 posts = 0;
    message->FindInt32("posts", &posts);
    int32 now = fImpl->selfPosts.load();
    // Suppose the marker left with posts = 3 and the drain above posted a quit request, making 4.
    // The marker is queued again with 4, behind that request. When it returns and the count is
    // still 4, the frame is painted and the caller released.
    if (now != posts) {
        BMessage again(*message);
        // Adding to a name that exists would append a second value, and FindInt32 would still read
        // the old one.
        again.RemoveName("posts");
        again.AddInt32("posts", now);
        PostMessage(&again);
        return;
    }
    ApplyState();
    PaintPending();
    PresentIfNeeded();
    int32 seq = 0;
    message->FindInt32("seq", &seq);
    {
        std::lock_guard<std::mutex> lock(fImpl->syncMutex);
        // max keeps the number from going back when a marker that was queued again finishes after
        // a later one.
        fImpl->syncDone = std::max(fImpl->syncDone, seq);
    }
    fImpl->syncCond.notify_all();
}

// The lock can be taken several times by one thread. The count returned must go to Relock, so that
// the caller ends up with as many holds as before: two nested Locks give 2.
int32 BWindow::ReleaseLock()
{
    int32 held = 0;
    while (IsLocked()) {
        Unlock();
        held++;
    }
    return held;
}

void BWindow::Relock(int32 count)
{
    for (int32 i = 0; i < count; i++)
        Lock();
}

status_t BWindow::Sync()
{
    Impl& d = *fImpl;
    // The loop's thread cannot wait for its own marker, since nobody else would handle it, so it
    // paints and presents directly.
    if (OnThread(this)) {
        PaintPending();
        PresentIfNeeded();
        return B_OK;
    }
    // Without a running loop nobody would answer the marker, and the frame is painted on the
    // calling thread under the lock.
    if (!d.started.load() || d.loopEnded.load()) {
        Lock();
        PaintPending();
        Unlock();
        return B_OK;
    }
    // The loop needs the lock to work through its messages, so a caller that kept it would wait
    // until the timeout.
    int32 held = ReleaseLock();
    int32 seq;
    {
        std::lock_guard<std::mutex> lock(d.syncMutex);
        seq = ++d.syncRequested;
    }
    BMessage marker(kSyncMessage);
    marker.AddInt32("seq", seq);
    marker.AddInt32("posts", d.selfPosts.load());
    status_t status = PostMessage(&marker);
    // Refused although the thread was started: a quit was handled since the
    // check above and the loop is ending. Its end is waited for as the
    // marker's turn would be, and the frame is painted here.
    if (status == B_OK || (status == B_ERROR && Thread() > 0)) {
        std::unique_lock<std::mutex> lock(d.syncMutex);
        // The end of the loop also ends the wait, because a marker still in the queue would then
        // not be answered.
        bool done =
            d.syncCond.wait_for(lock, kSyncTimeout, [&d, seq] { return d.syncDone >= seq || d.loopEnded.load(); });
        status = done ? B_OK : B_TIMED_OUT;
    }
    if (d.loopEnded.load()) {
        // The thread is gone: the frame is painted here.
        Lock();
        PaintPending();
        Unlock();
        status = B_OK;
    }
    // Restores the caller's holds on the lock, also after a timeout or a refused marker.
    Relock(held);
    return status;
}

status_t BWindow::SaveScreenshot(const char* path)
{
    if (path == nullptr)
        return B_BAD_VALUE;
    status_t status = Sync();
    if (status != B_OK)
        return status;
    Lock();
    // Another thread may have invalidated something between the end of Sync and this Lock, so the
    // rest is painted before the pixels are read.
    PaintPending();
    status = WritePng(fImpl->pixels.get(), path);
    Unlock();
    return status;
}

BBitmap* BWindow::CopyFrame()
{
    if (Sync() != B_OK)
        return nullptr;
    Lock();
    PaintPending();
    const BBitmap& pixels = *fImpl->pixels;
    // Made with the same bounds and colour space, so the rows match and the bits can be copied in
    // one piece. The caller owns the result and has to delete it.
    BBitmap* copy = new BBitmap(pixels.Bounds(), B_RGB32);
    if (copy->InitCheck() == B_OK)
        memcpy(copy->Bits(), pixels.Bits(), static_cast<size_t>(pixels.BitsLength()));
    Unlock();
    if (copy->InitCheck() != B_OK) {
        delete copy;
        return nullptr;
    }
    return copy;
}

status_t BWindow::PostNativeEvent(const SDL_Event& event)
{
    if (fImpl->loopEnded.load())
        return B_ERROR;
    {
        std::lock_guard<std::mutex> lock(fImpl->injectMutex);
        // The event is copied into the queue, and with it goes any drop string it owns: the
        // destructor frees those still waiting. After the loop has ended the event is refused and
        // not taken over.
        fImpl->injected.push_back(event);
    }
    WakeUp();
    return B_OK;
}

std::string BWindow::BackendName() const
{
    std::lock_guard<std::mutex> lock(fImpl->stateMutex);
    return fImpl->backendName;
}

bool BWindow::IsHeadless() const
{
    std::lock_guard<std::mutex> lock(fImpl->stateMutex);
    return fImpl->headless;
}
