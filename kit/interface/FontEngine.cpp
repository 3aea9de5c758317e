/*
 * Finds font files through fontconfig, opens them with SDL_ttf, and measures strings or renders
 * them into 8-bit coverage masks. A request goes from family and style to a file path, from path
 * and size to an open font, and for rendering on to a cache of finished runs. Each of these steps
 * remembers its results in the one State. The public methods that use State take its mutex first;
 * State's own helpers do not lock, so they must be called with the mutex held.
 */
#include <kit/interface/FontEngine.h>

#include <SDL.h>
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

struct FontEngine::State {
    std::mutex mutex;
    bool ttfReady = false;
    bool ttfTried = false;
    std::map<std::string, std::string> files;                 // "family\nstyle" -> path
    // A failed open is stored as null too, so it is neither retried nor reported again.
    std::map<std::pair<std::string, int32>, TTF_Font*> fonts; // (path, size) -> font (null: failed)

    // LRU cache of rendered runs, and the bytes it holds (CostOf each).
    using Key = std::string;
    // Most recently used first. The index holds iterators into this list, which stay valid while
    // other entries are added, moved or removed.
    std::list<std::pair<Key, std::shared_ptr<const Run>>> lru;
    std::unordered_map<Key, decltype(lru)::iterator> index;
    size_t cachedBytes = 0;

    // The key counts twice because both the list and the index store a copy of it.
    static size_t CostOf(const Key& key, const Run& run) { return run.coverage.size() + 2 * key.size(); }

    // Expects a key that is not cached yet; Render() calls it only after a failed lookup.
    void Keep(const Key& key, const std::shared_ptr<const Run>& run)
    {
        size_t cost = CostOf(key, *run);
        // An oversized run is still returned to the caller by Render(), but caching it could push
        // out many small ones.
        if (cost > kMaxCachedRunBytes)
            return;
        lru.emplace_front(key, run);
        index[key] = lru.begin();
        cachedBytes += cost;
        while (lru.size() > kRunCacheEntries || cachedBytes > kRunCacheBytes) {
            // The cost and the index entry both need the key stored in the last list node, so
            // pop_back() has to come last. Runs are shared pointers: a caller still holding an
            // evicted one keeps it alive.
            cachedBytes -= CostOf(lru.back().first, *lru.back().second);
            index.erase(lru.back().first);
            lru.pop_back();
        }
    }

    bool EnsureTtf()
    {
        // TTF_Init is tried once; after a failure later calls return false without repeating the
        // message.
        if (!ttfTried) {
            ttfTried = true;
            ttfReady = TTF_Init() == 0;
            if (!ttfReady)
                fprintf(stderr, "interface kit: TTF_Init failed: %s\n", TTF_GetError());
        }
        return ttfReady;
    }

    std::string File(const char* family, const char* style)
    {
        std::string key = std::string(family ? family : "") + "\n" + (style ? style : "");
        auto it = files.find(key);
        if (it != files.end())
            return it->second;
        std::string path;
        FcPattern* pattern = FcPatternCreate();
        if (pattern != nullptr) {
            if (family != nullptr && *family != '\0')
                FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
            if (style != nullptr && *style != '\0')
                FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<const FcChar8*>(style));
            FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
            // Fontconfig expects both substitutions before a match. FcFontMatch then picks the
            // closest font it has, so an unknown family usually still gives a file.
            FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result = FcResultNoMatch;
            FcPattern* match = FcFontMatch(nullptr, pattern, &result);
            if (match != nullptr) {
                FcChar8* file = nullptr;
                if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr)
                    path = reinterpret_cast<const char*>(file);
                FcPatternDestroy(match);
            }
            FcPatternDestroy(pattern);
        }
        // An empty path is remembered as well, which saves repeating a failed search.
        files.emplace(key, path);
        return path;
    }

    TTF_Font* Font(const char* family, const char* style, int32 size)
    {
        if (!EnsureTtf())
            return nullptr;
        std::string path = File(family, style);
        if (path.empty())
            return nullptr;
        // Clamped before the key is made, so sizes 0 and 1 share one open font.
        size = std::clamp<int32>(size, 1, 1000);
        auto key = std::make_pair(path, size);
        auto it = fonts.find(key);
        if (it != fonts.end())
            return it->second;
        TTF_Font* font = TTF_OpenFont(path.c_str(), size);
        if (font == nullptr)
            fprintf(stderr, "interface kit: cannot open font %s: %s\n", path.c_str(), TTF_GetError());
        fonts.emplace(key, font);
        return font;
    }
};

FontEngine& FontEngine::Get()
{
    // Never destroyed: views may draw from other static destructors.
    static FontEngine* engine = new FontEngine();
    return *engine;
}

FontEngine::FontEngine() : fState(std::make_unique<State>()) { }

FontEngine::~FontEngine() = default;

FontEngine::Metrics FontEngine::GetMetrics(const char* family, const char* style, int32 pixelSize)
{
    std::lock_guard<std::mutex> lock(fState->mutex);
    Metrics m;
    TTF_Font* font = fState->Font(family, style, pixelSize);
    if (font == nullptr) {
        // Without a font, estimates from the size keep layout working: size 12 gives ascent 12
        // (from 11.16) and descent 3 (from 2.88).
        m.ascent = std::ceil(pixelSize * 0.93f);
        m.descent = std::ceil(pixelSize * 0.24f);
        m.leading = 0;
        return m;
    }
    m.ascent = static_cast<float>(TTF_FontAscent(font));
    // SDL_ttf reports the descent as a negative number below the baseline; here it is stored as a
    // positive distance.
    m.descent = static_cast<float>(-TTF_FontDescent(font));
    // Only the gap beyond ascent and descent: 12, 3 and a line skip of 17 give 2, while a skip of
    // 14 gives 0 instead of -1.
    m.leading = std::max(0.0f, static_cast<float>(TTF_FontLineSkip(font)) - m.ascent - m.descent);
    m.real = true;
    return m;
}

float FontEngine::StringWidth(const char* family, const char* style, int32 pixelSize, const char* utf8)
{
    if (utf8 == nullptr || *utf8 == '\0')
        return 0;
    std::lock_guard<std::mutex> lock(fState->mutex);
    TTF_Font* font = fState->Font(family, style, pixelSize);
    // The estimate counts bytes, not characters: "abc" at size 10 gives 18.
    if (font == nullptr)
        return static_cast<float>(strlen(utf8)) * pixelSize * 0.6f;
    int w = 0;
    int h = 0;
    if (TTF_SizeUTF8(font, utf8, &w, &h) != 0)
        return 0;
    return static_cast<float>(w);
}

std::shared_ptr<const FontEngine::Run> FontEngine::Render(const char* family, const char* style, int32 pixelSize,
                                                          const char* utf8)
{
    if (utf8 == nullptr || *utf8 == '\0')
        return nullptr;
    std::lock_guard<std::mutex> lock(fState->mutex);
    TTF_Font* font = fState->Font(family, style, pixelSize);
    if (font == nullptr)
        return nullptr;
    // Keyed by file path instead of family and style, so names that resolve to the same file share
    // their runs.
    std::string key = fState->File(family, style);
    key += '\n';
    key += std::to_string(pixelSize);
    key += '\n';
    key += utf8;
    auto found = fState->index.find(key);
    if (found != fState->index.end()) {
        // Moves the entry to the front without copying it; its iterator in the index stays valid.
        fState->lru.splice(fState->lru.begin(), fState->lru, found->second);
        return found->second->second;
    }

    // Drawn in white because only the alpha channel is kept. The colour is not part of the run, so
    // one cached run serves text of any colour.
    SDL_Surface* rendered = TTF_RenderUTF8_Blended(font, utf8, SDL_Color {255, 255, 255, 255});
    if (rendered == nullptr)
        return nullptr;
    auto run = std::make_shared<Run>();
    SDL_Surface* surface = rendered;
    // The loop below takes alpha from the top byte of a 32-bit pixel, which holds for ARGB8888.
    if (rendered->format->format != SDL_PIXELFORMAT_ARGB8888)
        surface = SDL_ConvertSurfaceFormat(rendered, SDL_PIXELFORMAT_ARGB8888, 0);
    if (surface != nullptr) {
        run->width = surface->w;
        run->height = surface->h;
        run->ascent = TTF_FontAscent(font);
        run->coverage.resize(static_cast<size_t>(surface->w) * surface->h);
        bool locked = SDL_MUSTLOCK(surface) ? SDL_LockSurface(surface) == 0 : true;
        if (locked) {
            for (int y = 0; y < surface->h; y++) {
                const uint32* row =
                    reinterpret_cast<const uint32*>(static_cast<const uint8*>(surface->pixels) + y * surface->pitch);
                for (int x = 0; x < surface->w; x++)
                    run->coverage[static_cast<size_t>(y) * surface->w + x] = static_cast<uint8>(row[x] >> 24);
            }
            if (SDL_MUSTLOCK(surface))
                SDL_UnlockSurface(surface);
        }
        // Freed here only if the conversion made a second surface; the original is freed below in
        // either case.
        if (surface != rendered)
            SDL_FreeSurface(surface);
    }
    SDL_FreeSurface(rendered);

    fState->Keep(key, run);
    return run;
}

size_t FontEngine::CachedRuns()
{
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->lru.size();
}

size_t FontEngine::CachedBytes()
{
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->cachedBytes;
}

std::string FontEngine::FontFile(const char* family, const char* style)
{
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->File(family, style);
}
