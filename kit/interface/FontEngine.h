// FontEngine: the process's one SDL2_ttf and fontconfig user. Finds font
// files by family and style (FcFontMatch), opens each file once per pixel
// size, measures strings and renders them into 8-bit coverage masks, which
// are cached per (font, size, string) so that repainting a long list does
// not render the same text again.
//
// The cache holds at most kRunCacheEntries runs and kRunCacheBytes bytes
// (masks and keys), the least recently used going first; a run larger than
// kMaxCachedRunBytes is handed out but not kept. Strings come from other
// programs too: what a caller renders should be what can be seen (BView
// renders no more of a string than reaches past its clip).
//
// Threads: every call locks the engine; callers on any thread. The engine is
// created on first use and lives until the process ends.
#pragma once

#include <kit/support/SupportDefs.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class FontEngine {
public:
    static FontEngine& Get();

    static constexpr size_t kRunCacheEntries = 8192;
    static constexpr size_t kRunCacheBytes = 8 * 1024 * 1024;
    static constexpr size_t kMaxCachedRunBytes = kRunCacheBytes / 8;

    struct Metrics {
        float ascent = 0;
        float descent = 0;
        float leading = 0;
        bool real = false; // from a font file (false: estimated from the size)
    };

    // A string rendered as coverage: width × height bytes, row by row; the
    // baseline is `ascent` rows below the mask's top, and the mask starts at
    // the pen position.
    struct Run {
        int32 width = 0;
        int32 height = 0;
        int32 ascent = 0;
        std::vector<uint8> coverage;
    };

    Metrics GetMetrics(const char* family, const char* style, int32 pixelSize);
    float StringWidth(const char* family, const char* style, int32 pixelSize, const char* utf8);
    // Null for an empty string or when there is no usable font.
    std::shared_ptr<const Run> Render(const char* family, const char* style, int32 pixelSize, const char* utf8);
    // The font file fontconfig chose for family and style; empty when none.
    std::string FontFile(const char* family, const char* style);

    // What the run cache holds now: runs, and bytes of masks and keys.
    size_t CachedRuns();
    size_t CachedBytes();

    FontEngine(const FontEngine&) = delete;
    FontEngine& operator=(const FontEngine&) = delete;

private:
    FontEngine();
    ~FontEngine();
    struct State;
    std::unique_ptr<State> fState;
};
