/*
 * Holds the font description and turns it into measurements by asking the shared FontEngine with
 * family, style and a whole pixel size. A height override changes what GetHeight reports and,
 * through RenderSize, the size at which strings are measured. Truncated builds on BytesToCover,
 * which limits how much of a long string is measured, and both build on StringWidth.
 */
#include <kit/interface/BFont.h>

#include <kit/interface/FontEngine.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Constant initialisation makes the system fonts usable by constructors of globals in other source
// files, whatever order those run in.
constinit BFont sPlainFont("DejaVu Sans", "Book", 12.0f);
constinit BFont sBoldFont("DejaVu Sans", "Bold", 12.0f);

int32 PixelSize(float size)
{
    // Rounds to the nearest whole pixel, halves upwards: 12.4 gives 12 and 12.5 gives 13.
    return std::clamp(static_cast<int32>(std::lround(size)), 1, 1000);
}

// The first measured beginning, in bytes; each further one doubles.
constexpr size_t kFirstProbe = 64;
constexpr const char* kEllipsis = "\xe2\x80\xa6"; // U+2026

// `at` moved back to the start of the character it falls in (a byte that
// is not a UTF-8 continuation byte), or left as it is when there is none.
size_t CharacterStart(const char* text, size_t at)
{
    size_t start = at;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
        start--;
    // Falling back to `at` keeps the cut above 0 even when the bytes are not valid UTF-8.
    return start > 0 ? start : at;
}

} // namespace

const BFont* be_plain_font = &sPlainFont;
const BFont* be_bold_font = &sBoldFont;

void BFont::SetFamilyAndStyle(const char* family, const char* style)
{
    // A null argument leaves that half of the name as it was.
    if (family != nullptr)
        CopyName(fFamily, family);
    if (style != nullptr)
        CopyName(fStyle, style);
}

void BFont::GetFamilyAndStyle(char family[64], char style[64]) const
{
    // Copies all 64 bytes, so the caller's buffer must be that large; CopyName has filled the rest
    // with zeros, which also ends the string.
    if (family != nullptr)
        memcpy(family, fFamily, sizeof fFamily);
    if (style != nullptr)
        memcpy(style, fStyle, sizeof fStyle);
}

void BFont::SetSize(float size)
{
    // NaN compares false with both limits, so the clamp would let it through.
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
    // Without two positive heights the ratio means nothing, and a zero would divide; the nominal
    // size is used instead.
    if (wanted <= 0 || real <= 0)
        return static_cast<float>(PixelSize(fSize));
    // With size 12, real height 14 and a wanted height of 28, the glyphs are rendered at 12 * 28 /
    // 14 = 24.
    return static_cast<float>(PixelSize(PixelSize(fSize) * wanted / real));
}

float BFont::StringWidth(const char* string) const
{
    if (string == nullptr || *string == '\0')
        return 0;
    // Measures at the rendering size, not fSize, so that widths agree with the glyphs under a
    // height override.
    return FontEngine::Get().StringWidth(fFamily, fStyle, PixelSize(RenderSize()), string);
}

bool BFont::operator==(const BFont& other) const
{
    if (strcmp(fFamily, other.fFamily) != 0 || strcmp(fStyle, other.fStyle) != 0 || fSize != other.fSize ||
        fHasOverride != other.fHasOverride)
        return false;
    // The flags are equal here, so the override values matter only when both fonts have one.
    return !fHasOverride ||
           (fOverride.ascent == other.fOverride.ascent && fOverride.descent == other.fOverride.descent &&
            fOverride.leading == other.fOverride.leading);
}

size_t BFont::BytesToCover(const char* string, float width) const
{
    if (string == nullptr)
        return 0;
    const size_t length = strlen(string);
    // For 200 bytes the beginnings near 64 and 128 are measured; if neither is wide enough, 200 is
    // returned without measuring the whole.
    for (size_t probe = kFirstProbe; probe < length; probe *= 2) {
        size_t cut = CharacterStart(string, probe);
        if (StringWidth(std::string(string, cut).c_str()) >= width)
            return cut;
    }
    return length;
}

std::string BFont::Truncated(const char* string, float width) const
{
    if (string == nullptr || *string == '\0')
        return std::string();
    // The extra pixel makes a beginning that was cut short wider than the limit, so it holds
    // enough characters for the search below.
    const size_t cover = BytesToCover(string, width + 1);
    const std::string covered(string, cover);
    // Reaching the end is not enough: BytesToCover also returns the full length of a string it
    // never measured whole.
    if (string[cover] == '\0' && StringWidth(covered.c_str()) <= width)
        return covered;
    // The character starts within the covering beginning; the longest one
    // that leaves room for the ellipsis.
    std::vector<size_t> starts;
    for (size_t i = 1; i < cover; i++)
        if ((static_cast<unsigned char>(string[i]) & 0xc0) != 0x80)
            starts.push_back(i);
    starts.push_back(cover);
    size_t fits = 0; // bytes kept
    size_t low = 0;
    size_t high = starts.size();
    // Binary search, which counts on longer beginnings being wider: entries before low fit,
    // entries from high on do not. With starts 1, 2, 3, 4 and room for 2 bytes, it tries 3 (too
    // wide), then 2 (fits), and stops.
    while (low < high) {
        size_t middle = (low + high) / 2;
        std::string candidate = std::string(string, starts[middle]) + kEllipsis;
        if (StringWidth(candidate.c_str()) <= width) {
            fits = starts[middle];
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return std::string(string, fits) + kEllipsis;
}
