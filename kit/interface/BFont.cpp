#include "BFont.h"

#include "FontEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constinit BFont sPlainFont("DejaVu Sans", "Book", 12.0f);
constinit BFont sBoldFont("DejaVu Sans", "Bold", 12.0f);

int32 PixelSize(float size)
{
    return std::clamp(static_cast<int32>(std::lround(size)), 1, 1000);
}

} // namespace

const BFont* be_plain_font = &sPlainFont;
const BFont* be_bold_font = &sBoldFont;

void BFont::SetFamilyAndStyle(const char* family, const char* style)
{
    if (family != nullptr)
        CopyName(fFamily, family);
    if (style != nullptr)
        CopyName(fStyle, style);
}

void BFont::GetFamilyAndStyle(char family[64], char style[64]) const
{
    if (family != nullptr)
        memcpy(family, fFamily, sizeof fFamily);
    if (style != nullptr)
        memcpy(style, fStyle, sizeof fStyle);
}

void BFont::SetSize(float size)
{
    if (std::isnan(size))
        return;
    fSize = std::clamp(size, 1.0f, 1000.0f);
}

void BFont::GetHeight(font_height* height) const
{
    if (height == nullptr)
        return;
    if (fHasOverride) {
        *height = fOverride;
        return;
    }
    FontEngine::Metrics m = FontEngine::Get().GetMetrics(fFamily, fStyle, PixelSize(fSize));
    height->ascent = m.ascent;
    height->descent = m.descent;
    height->leading = m.leading;
}

void BFont::SetHeightOverride(const font_height& height)
{
    fOverride = height;
    fHasOverride = true;
}

void BFont::ClearHeightOverride()
{
    fHasOverride = false;
    fOverride = font_height {};
}

float BFont::RenderSize() const
{
    if (!fHasOverride)
        return static_cast<float>(PixelSize(fSize));
    // The real glyphs' ascent + descent grow in proportion to the size;
    // measure them once at the nominal size and scale.
    FontEngine::Metrics m = FontEngine::Get().GetMetrics(fFamily, fStyle, PixelSize(fSize));
    float wanted = fOverride.ascent + fOverride.descent;
    float real = m.ascent + m.descent;
    if (wanted <= 0 || real <= 0)
        return static_cast<float>(PixelSize(fSize));
    return static_cast<float>(PixelSize(PixelSize(fSize) * wanted / real));
}

float BFont::StringWidth(const char* string) const
{
    if (string == nullptr || *string == '\0')
        return 0;
    return FontEngine::Get().StringWidth(fFamily, fStyle, PixelSize(RenderSize()), string);
}

bool BFont::operator==(const BFont& other) const
{
    if (strcmp(fFamily, other.fFamily) != 0 || strcmp(fStyle, other.fStyle) != 0 || fSize != other.fSize ||
        fHasOverride != other.fHasOverride)
        return false;
    return !fHasOverride ||
           (fOverride.ascent == other.fOverride.ascent && fOverride.descent == other.fOverride.descent &&
            fOverride.leading == other.fOverride.leading);
}
