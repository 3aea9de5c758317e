// BView: a rectangle of a window (or of an off-screen bitmap) that draws
// itself and takes mouse and key events.
//
// Coordinates: Frame() is in the parent's coordinate system; Bounds() is the
// view's own, (0, 0, width, height) until ScrollTo/ScrollBy move its origin.
// All drawing calls take the view's own coordinates, paint at once into the
// pixels of the window's off-screen frame (or the bitmap's bits) and are
// clipped to the part of the view visible through its parents. A view in
// neither a window nor a bitmap draws nothing.
//
// Painting: when part of a window is invalid, the window fills each view's
// invalid area with its view colour and then, for views with B_WILL_DRAW,
// calls Draw(updateRect) (updateRect in the view's coordinates), parents
// before children. The window presents whole frames, so nothing flickers.
//
// Ownership: a view owns its children (AddChild) and deletes them; the
// window or bitmap owns its top-level views. RemoveChild hands a child back.
//
// Threads: a view belongs to its window's thread. Other threads touch it
// only while holding the window's lock (BWindow::Lock).
#pragma once

#include <kit/app/BHandler.h>
#include <kit/graphics/GraphicsDefs.h>
#include <kit/interface/BFont.h>
#include <kit/interface/BPoint.h>
#include <kit/interface/BRect.h>
#include <kit/interface/InterfaceDefs.h>
#include <kit/support/SupportDefs.h>

#include <vector>

class BBitmap;
class BMessage;
class BScrollBar;
class BWindow;

class BView : public BHandler {
public:
    // resizingMode: B_FOLLOW_... (how the frame follows the parent's size);
    // flags: B_WILL_DRAW, B_NAVIGABLE, B_FRAME_EVENTS.
    BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags);
    ~BView() override; // deletes the children

    // --- the view tree ---
    // Takes ownership. Inserts before `before` (one of this view's
    // children), or last (drawn on top). Refused (no change) when the child
    // already has a parent or owner.
    void AddChild(BView* child, BView* before = nullptr);
    // Gives the child back to the caller; false when it is not a child.
    bool RemoveChild(BView* child);
    bool RemoveSelf();
    int32 CountChildren() const { return (int32)fChildren.size(); }
    BView* ChildAt(int32 index) const;
    BView* FindView(const char* name) const; // this view or a descendant
    BView* Parent() const { return fParent != nullptr && !fParent->fIsRoot ? fParent : nullptr; }
    BWindow* Window() const { return fWindow; }
    BBitmap* Bitmap() const { return fBitmap; } // the off-screen owner, if any

    // --- geometry ---
    BRect Frame() const { return fFrame; }
    BRect Bounds() const;
    void MoveTo(BPoint leftTop);
    void MoveTo(float x, float y) { MoveTo(BPoint(x, y)); }
    void MoveBy(float dx, float dy);
    // New width and height terms (right - left, bottom - top); children
    // follow their resizing modes; FrameResized is called when the size
    // changed and the view has B_FRAME_EVENTS.
    void ResizeTo(float width, float height);
    void ResizeBy(float dx, float dy);
    // Moves the bounds' left top corner (the scroll position); the scroll
    // bars targeting this view follow. The whole view is repainted.
    void ScrollTo(BPoint where);
    void ScrollTo(float x, float y) { ScrollTo(BPoint(x, y)); }
    void ScrollBy(float dx, float dy);
    // The scroll bar of that orientation targeting this view, or null.
    BScrollBar* ScrollBar(orientation posture) const;

    uint32 ResizingMode() const { return fResizingMode; }
    void SetResizingMode(uint32 mode) { fResizingMode = mode; }
    uint32 Flags() const { return fFlags; }
    void SetFlags(uint32 flags) { fFlags = flags; }
    bool IsHidden() const { return fHidden; }
    void Hide();
    void Show();

    BPoint ConvertToParent(BPoint p) const;
    BPoint ConvertFromParent(BPoint p) const;
    BPoint ConvertToWindow(BPoint p) const; // window (or bitmap) coordinates
    BRect ConvertToWindow(BRect r) const;
    BPoint ConvertFromWindow(BPoint p) const;

    // --- drawing state (defaults: high black, low and view colour white,
    // B_OP_COPY, *be_plain_font) ---
    void SetHighColor(rgb_color color) { fHigh = color; }
    void SetHighColor(uint8 r, uint8 g, uint8 b, uint8 a = 255) { fHigh = rgb_color {r, g, b, a}; }
    rgb_color HighColor() const { return fHigh; }
    void SetLowColor(rgb_color color) { fLow = color; }
    void SetLowColor(uint8 r, uint8 g, uint8 b, uint8 a = 255) { fLow = rgb_color {r, g, b, a}; }
    rgb_color LowColor() const { return fLow; }
    // The background the window paints before Draw. Changing it does not
    // repaint by itself (Invalidate does).
    void SetViewColor(rgb_color color) { fViewColor = color; }
    void SetViewColor(uint8 r, uint8 g, uint8 b, uint8 a = 255) { fViewColor = rgb_color {r, g, b, a}; }
    rgb_color ViewColor() const { return fViewColor; }
    void SetDrawingMode(drawing_mode mode) { fMode = mode; }
    drawing_mode DrawingMode() const { return fMode; }
    // Copies the properties named by mask (B_FONT_FAMILY_AND_STYLE,
    // B_FONT_SIZE, B_FONT_ALL) from font; a null font is ignored.
    void SetFont(const BFont* font, uint32 mask = B_FONT_ALL);
    void GetFont(BFont* font) const;
    float StringWidth(const char* string) const { return fFont.StringWidth(string); }
    void GetFontHeight(font_height* height) const { fFont.GetHeight(height); }

    // --- drawing (colour alpha is ignored: pixels are painted opaque) ---
    // Every pixel whose centre lies in the rectangle, edges inclusive: a
    // rectangle (0, 0, 9, 9) paints 10 × 10 pixels.
    void FillRect(BRect rect, const pattern& p = B_SOLID_HIGH);
    void StrokeRect(BRect rect, const pattern& p = B_SOLID_HIGH);
    void StrokeLine(BPoint start, BPoint end, const pattern& p = B_SOLID_HIGH);
    // B_CMAP8 through system_colors(). In B_OP_OVER the pixels of index
    // B_TRANSPARENT_MAGIC_CMAP8 leave what is underneath; in B_OP_COPY they
    // paint the view colour. B_RGB32 bitmaps are copied.
    void DrawBitmap(const BBitmap* bitmap, BPoint leftTop);
    void DrawBitmap(const BBitmap* bitmap) { DrawBitmap(bitmap, B_ORIGIN); }
    // A UTF-8 string in the current font, anti-aliased, with its baseline
    // starting at `baseline`. B_OP_OVER blends the high colour over the
    // pixels underneath; B_OP_COPY paints the string's box in the low colour
    // first. delta (may be null) widens each character's advance. Of a long
    // string only the part that can reach the clip is rendered, so drawing
    // costs what can be seen, however long the string.
    void DrawString(const char* string, BPoint baseline, escapement_delta* delta = nullptr);

    // Marks the rectangle (view coordinates) for repainting by the window.
    void Invalidate(BRect rect);
    void Invalidate();

    // --- focus ---
    // The focus view of the window receives KeyDown. Views without a window
    // only remember the wish.
    void MakeFocus(bool focus = true);
    bool IsFocus() const;

    // --- hooks (called on the window's thread) ---
    virtual void Draw(BRect updateRect);
    virtual void MouseDown(BPoint where);
    virtual void MouseUp(BPoint where);
    // transit: B_ENTERED_VIEW, B_INSIDE_VIEW, B_EXITED_VIEW, B_OUTSIDE_VIEW.
    // After MouseDown, the view gets every move until the button is let go.
    virtual void MouseMoved(BPoint where, uint32 transit, const BMessage* dragMessage);
    // bytes: the UTF-8 character, or one of the B_*_ARROW ... codes.
    virtual void KeyDown(const char* bytes, int32 numBytes);
    virtual void FrameResized(float newWidth, float newHeight);
    virtual void FrameMoved(BPoint newPosition);
    virtual void AttachedToWindow();
    virtual void DetachedFromWindow();
    // Called when the wheel turns over the view or one of its children that
    // did not take it; dx, dy in wheel steps (positive: right, down). The
    // default scrolls through this view's scroll bars, or passes the event
    // to the parent when there are none. Returns true when it was used.
    virtual bool WheelMoved(float dx, float dy);
    // Called when a scroll bar starts or stops targeting this view.
    virtual void TargetedByScrollBar(BScrollBar* bar);

    // The button mask of the current mouse event (inside the mouse hooks).
    uint32 CurrentButtons() const;

private:
    friend class BWindow;
    friend class BBitmap;
    friend class BScrollBar;
    friend class WindowPainter;

    struct Target;
    void SetOwner(BWindow* window, BBitmap* bitmap);
    void AttachedTree();
    void DetachedTree();
    void ParentResized(float dw, float dh);
    void InvalidateInParent();
    BPoint ViewToTarget(BPoint p) const;
    // The part of the view its parents let show, in target pixels (false
    // when none).
    bool VisibleRect(struct PixelRect* rect) const;
    bool GetTarget(Target* target) const;
    void DrewInto(const Target& target);
    void DrawRun(const char* string, BPoint pen);

    BRect fFrame;
    BPoint fOrigin;
    uint32 fResizingMode;
    uint32 fFlags;
    bool fHidden = false;
    bool fWantsFocus = false;
    bool fIsRoot = false; // the window's hidden top view
    BView* fParent = nullptr;
    BWindow* fWindow = nullptr;
    BBitmap* fBitmap = nullptr;
    std::vector<BView*> fChildren;
    BScrollBar* fHScroll = nullptr;
    BScrollBar* fVScroll = nullptr;

    rgb_color fHigh {0, 0, 0, 255};
    rgb_color fLow {255, 255, 255, 255};
    rgb_color fViewColor {255, 255, 255, 255};
    drawing_mode fMode = B_OP_COPY;
    BFont fFont;
};
