// BBitmap: a block of pixels in one colour space.
//
// B_CMAP8: one byte per pixel, an index into system_colors(); rows are
// exactly width bytes (a 16 × 16 bitmap has BitsLength() 256).
// B_RGB32: four bytes per pixel, in memory order blue, green, red, alpha
// (the alpha byte is not used for drawing; the kit writes 255); rows are
// width × 4 bytes.
// Other colour spaces are refused (InitCheck B_NOT_SUPPORTED).
//
// Bits are zeroed on creation. With acceptsViews, a B_RGB32 bitmap takes
// views (AddChild) that draw straight into its bits: an off-screen canvas.
// The bitmap owns those views and deletes them.
//
// Threads: not locked by itself. Lock()/Unlock() are a plain recursive lock
// for callers that share a bitmap between threads.
#pragma once

#include <kit/graphics/GraphicsDefs.h>
#include <kit/interface/BRect.h>
#include <kit/support/BLocker.h>
#include <kit/support/SupportDefs.h>

#include <vector>

class BView;

class BBitmap {
public:
    // bounds: (0, 0, width - 1, height - 1) as a rule; any valid rectangle
    // gives a bitmap of IntegerWidth() + 1 × IntegerHeight() + 1 pixels.
    // needContiguous is accepted and has no effect (the bits always are).
    BBitmap(BRect bounds, color_space space, bool acceptsViews = false, bool needContiguous = false);
    ~BBitmap();
    BBitmap(const BBitmap&) = delete;
    BBitmap& operator=(const BBitmap&) = delete;

    // B_OK; B_BAD_VALUE for an invalid or too large rectangle (more than
    // 32767 pixels a side); B_NOT_SUPPORTED for another colour space, or for
    // acceptsViews with B_CMAP8. A failed bitmap has no bits (null, length 0).
    status_t InitCheck() const { return fStatus; }
    bool IsValid() const { return fStatus == B_OK; }

    BRect Bounds() const { return fBounds; }
    void* Bits() const { return fBits.empty() ? nullptr : const_cast<uint8*>(fBits.data()); }
    int32 BitsLength() const { return (int32)fBits.size(); }
    int32 BytesPerRow() const { return fBytesPerRow; }
    color_space ColorSpace() const { return fSpace; }
    int32 Width() const { return fWidth; }   // in pixels
    int32 Height() const { return fHeight; } // in pixels

    // Views drawing into the bits (acceptsViews bitmaps only). AddChild takes
    // ownership (false when the bitmap accepts no views or the view already
    // has a parent); RemoveChild gives it back.
    bool AddChild(BView* view);
    bool RemoveChild(BView* view);
    int32 CountChildren() const { return (int32)fViews.size(); }
    BView* ChildAt(int32 index) const;
    BView* FindView(const char* name) const;

    bool Lock() { return fLock.Lock(); }
    void Unlock() { fLock.Unlock(); }
    bool IsLocked() const { return fLock.IsLocked(); }

private:
    status_t fStatus = B_NO_INIT;
    BRect fBounds;
    color_space fSpace;
    bool fAcceptsViews = false;
    int32 fWidth = 0;
    int32 fHeight = 0;
    int32 fBytesPerRow = 0;
    std::vector<uint8> fBits;
    std::vector<BView*> fViews;
    BLocker fLock {"bitmap"};
};
