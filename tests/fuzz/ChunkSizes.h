// ChunkSizes: the sizes, 1 to 97 bytes, in which a fuzz target feeds its
// input to a reader, drawn from a seed byte of the input, so that the same
// input is always cut the same way. A reader must tell the same story
// however its input is cut; the targets compare this cut with the whole.
#pragma once

#include <cstddef>
#include <cstdint>

class ChunkSizes {
public:
    explicit ChunkSizes(uint8_t seed) : state_(seed * 2654435761u + 1) { }

    // The next piece's size, never more than `left`.
    size_t operator()(size_t left)
    {
        state_ = state_ * 1103515245u + 12345u;
        const size_t n = 1 + (state_ >> 16) % 97;
        return n < left ? n : left;
    }

private:
    uint32_t state_;
};
