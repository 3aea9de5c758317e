/*
 * Stores short strings in fixed-size blocks and finds them through an open-addressing hash table
 * with linear probing. A Ref is the entry's position across the blocks, and a used table slot
 * holds that Ref plus one. Growing rebuilds the table alone, so text and Refs stay put until
 * Clear. Erase leaves the text's bytes unreclaimed.
 */
#include <mailservice/delivery/UidlSet.h>

#include <cstring>
#include <functional>

size_t UidlSet::Hash(std::string_view uidl)
{
    return std::hash<std::string_view> {}(uidl);
}

std::string_view UidlSet::At(Ref ref) const
{
    const size_t length = Byte(ref) & kLengthMask;
    return {&blocks_[ref / kBlockBytes][ref % kBlockBytes + 2], length};
}

size_t UidlSet::Probe(std::string_view uidl, size_t hash, bool* found) const
{
    // The mask works as a modulo because the table size is a power of two. The loop ends because
    // Insert keeps at least half the slots empty.
    const size_t mask = table_.size() - 1;
    size_t free_slot = SIZE_MAX;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t slot = table_[i];
        if (slot == kEmpty) {
            *found = false;
            return free_slot != SIZE_MAX ? free_slot : i;
        }
        if (slot == kTombstone) {
            // The first tombstone is remembered for reuse, but the search goes on, since the same
            // string may sit further along.
            if (free_slot == SIZE_MAX)
                free_slot = i;
            continue;
        }
        if (At(slot - 1) == uidl) {
            *found = true;
            return i;
        }
    }
}

void UidlSet::Grow()
{
    std::vector<uint32_t> old;
    old.swap(table_);
    size_t size = 16;
    // Sized from live entries alone: with 16 slots and 8 in use, 8 live ones give 32, while 3 live
    // and 5 tombstones give 16 again.
    while (size < 2 * (live_ + 1))
        size *= 2;
    table_.assign(size, kEmpty);
    tombstones_ = 0;
    const size_t mask = size - 1;
    for (uint32_t slot : old) {
        if (slot == kEmpty || slot == kTombstone)
            continue;
        size_t i = Hash(At(slot - 1)) & mask;
        while (table_[i] != kEmpty)
            i = (i + 1) & mask;
        table_[i] = slot;
    }
}

std::pair<UidlSet::Ref, bool> UidlSet::Insert(std::string_view uidl)
{
    if (uidl.empty() || uidl.size() > kMaxLength)
        return {kNone, false};
    // At most half the slots in use, tombstones counted.
    if (2 * (live_ + tombstones_ + 1) > table_.size())
        Grow();
    const size_t hash = Hash(uidl);
    bool found = false;
    size_t i = Probe(uidl, hash, &found);
    if (found)
        return {table_[i] - 1, false};
    const size_t need = 2 + uidl.size();
    // An entry must lie within one block, as At returns a contiguous view, so a tail too short for
    // it stays unused.
    if (blocks_.empty() || used_.back() + need > kBlockBytes) {
        if (blocks_.size() >= kMaxBlocks)
            return {kNone, false};
        blocks_.emplace_back(new char[kBlockBytes]);
        used_.push_back(0);
    }
    const size_t b = blocks_.size() - 1;
    const Ref ref = static_cast<Ref>(b * kBlockBytes + used_[b]);
    char* at = &blocks_[b][used_[b]];
    at[0] = static_cast<char>(uidl.size());
    at[1] = 0;
    std::memcpy(at + 2, uidl.data(), uidl.size());
    used_[b] += static_cast<uint32_t>(need);
    if (table_[i] == kTombstone)
        --tombstones_;
    table_[i] = ref + 1;
    ++live_;
    return {ref, true};
}

UidlSet::Ref UidlSet::Find(std::string_view uidl) const
{
    if (table_.empty() || uidl.empty() || uidl.size() > kMaxLength)
        return kNone;
    bool found = false;
    size_t i = Probe(uidl, Hash(uidl), &found);
    return found ? table_[i] - 1 : kNone;
}

void UidlSet::Erase(Ref ref)
{
    if (Byte(ref) & kErased)
        return;
    bool found = false;
    size_t i = Probe(At(ref), Hash(At(ref)), &found);
    if (!found || table_[i] != ref + 1)
        return;
    // Marking the slot empty instead would end probes early and hide entries placed beyond it.
    table_[i] = kTombstone;
    ++tombstones_;
    --live_;
    Byte(ref) |= kErased;
}

void UidlSet::Clear()
{
    blocks_.clear();
    used_.clear();
    table_.clear();
    live_ = tombstones_ = 0;
}
