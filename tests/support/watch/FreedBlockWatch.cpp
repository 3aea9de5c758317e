/*
 * Routes the replaced global new and delete operators through Allocate() and GiveBack(), the
 * latter searching each block for the armed pattern before freeing it. Arm() and Disarm() switch
 * the search on and off and share the pattern and hit counter with it.
 */
#include <tests/support/watch/FreedBlockWatch.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace {

constexpr size_t kMaxPattern = 64;
char gPattern[kMaxPattern];
size_t gPatternSize = 0;
std::atomic<bool> gArmed {false};
std::atomic<size_t> gHits {0};

void* Allocate(size_t size)
{
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void GiveBack(void* p) noexcept
{
    if (p == nullptr)
        return;
    if (gArmed.load(std::memory_order_acquire)) {
        // The usable size can exceed what was requested, so the slack at the end is searched too.
        const size_t size = malloc_usable_size(p);
        if (memmem(p, size, gPattern, gPatternSize) != nullptr)
            gHits.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(p);
}

} // namespace

namespace freed_block_watch {

void Arm(std::string_view pattern)
{
    gPatternSize = pattern.size() < kMaxPattern ? pattern.size() : kMaxPattern;
    std::memcpy(gPattern, pattern.data(), gPatternSize);
    gHits.store(0);
    // Stored last with release order, so a thread that sees gArmed set also sees the pattern and
    // its size. An empty pattern leaves the watch off.
    gArmed.store(gPatternSize > 0, std::memory_order_release);
}

size_t Disarm()
{
    gArmed.store(false, std::memory_order_release);
    return gHits.load();
}

} // namespace freed_block_watch

void* operator new(size_t size)
{
    return Allocate(size);
}

void* operator new[](size_t size)
{
    return Allocate(size);
}

void operator delete(void* p) noexcept
{
    GiveBack(p);
}

void operator delete[](void* p) noexcept
{
    GiveBack(p);
}

void operator delete(void* p, size_t) noexcept
{
    GiveBack(p);
}

void operator delete[](void* p, size_t) noexcept
{
    GiveBack(p);
}
