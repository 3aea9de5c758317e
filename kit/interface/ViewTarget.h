// BView::Target: the pixels a view draws into (its window's off-screen
// frame or its bitmap) and the clip for the current drawing call.
#pragma once

#include <kit/interface/BBitmap.h>
#include <kit/interface/BView.h>
#include <kit/interface/Canvas.h>

struct BView::Target {
    BBitmap* bitmap = nullptr;
    PixelRect clip;

    Canvas MakeCanvas() const
    {
        return Canvas(static_cast<uint8*>(bitmap->Bits()), bitmap->Width(), bitmap->Height(), bitmap->BytesPerRow(),
                      clip);
    }
};
