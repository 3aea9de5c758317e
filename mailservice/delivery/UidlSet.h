// UidlSet: a set of UIDLs small enough in memory for a mailbox of a million
// messages, each with a byte of flags for its owner.
//
// Each UIDL is stored once, as a length byte, the flags byte and its
// characters, in blocks of 1 MiB; an open-addressing table of 32-bit
// references (at most half full) finds it again. Insert, Find and Erase take
// constant time on average; nothing is ever copied or moved, so a Ref stays
// valid until Clear(). An erased entry's bytes stay in its block until
// Clear(): sets live for one session.
//
// UIDLs are 1..kMaxLength bytes (callers check what POP3 allows first).
// Insert refuses (kNone) a longer one, and any once the blocks would pass
// 511 MiB (so a Ref fits in 29 bits; a million UIDLs of 70 characters take
// 72 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

class UidlSet {
public:
    using Ref = uint32_t;
    static constexpr Ref kNone = UINT32_MAX;
    static constexpr size_t kMaxLength = 127;
    static constexpr size_t kBlockBytes = size_t(1) << 20;
    static constexpr size_t kMaxBlocks = 511;

    // The entry for `uidl`, added (with flags 0) when missing; .second tells
    // whether it was added. {kNone, false} when it cannot be stored.
    std::pair<Ref, bool> Insert(std::string_view uidl);
    Ref Find(std::string_view uidl) const;
    void Erase(Ref ref);
    void Clear();

    std::string_view At(Ref ref) const;
    uint8_t Flags(Ref ref) const { return Byte(ref + 1); }
    void SetFlags(Ref ref, uint8_t flags) { Byte(ref + 1) = flags; }
    size_t size() const { return live_; }

    // Calls f(ref) for every entry, in the order they were added.
    template<class F> void ForEach(F f) const
    {
        for (size_t b = 0; b < blocks_.size(); ++b) {
            for (size_t at = 0; at < used_[b];) {
                const Ref ref = static_cast<Ref>(b * kBlockBytes + at);
                const uint8_t length = Byte(ref) & kLengthMask;
                if (!(Byte(ref) & kErased))
                    f(ref);
                at += 2 + length;
            }
        }
    }

private:
    static constexpr uint8_t kErased = 0x80; // in the length byte
    static constexpr uint8_t kLengthMask = 0x7f;
    static constexpr uint32_t kEmpty = 0; // table slots hold ref + 1
    static constexpr uint32_t kTombstone = UINT32_MAX;

    uint8_t& Byte(Ref ref) const { return reinterpret_cast<uint8_t&>(blocks_[ref / kBlockBytes][ref % kBlockBytes]); }
    static size_t Hash(std::string_view uidl);
    // The slot holding `uidl`, or where it would go (the first tombstone or
    // empty slot on its probe path); *found tells which.
    size_t Probe(std::string_view uidl, size_t hash, bool* found) const;
    void Grow();

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<uint32_t> used_;  // bytes in use per block
    std::vector<uint32_t> table_; // size a power of two, or empty
    size_t live_ = 0;
    size_t tombstones_ = 0;
};
