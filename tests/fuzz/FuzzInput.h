// FuzzInput: how a fuzz target splits its input (untrusted, any bytes, any
// length): control bytes taken off the front, one at a time or in runs,
// then the rest, the bytes the code under test reads. A view into the
// caller's buffer; it owns nothing. ChunkSizes cuts the rest into the
// pieces a reader is fed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : left_(reinterpret_cast<const char*>(data), size) { }

    // The next control byte: false, with nothing taken, when none is left.
    bool Byte(uint8_t* byte)
    {
        if (left_.empty())
            return false;
        *byte = static_cast<uint8_t>(left_[0]);
        left_.remove_prefix(1);
        return true;
    }
    // The next `n` bytes: false, with nothing taken, when fewer are left.
    bool Bytes(size_t n, std::string_view* bytes)
    {
        if (left_.size() < n)
            return false;
        *bytes = left_.substr(0, n);
        left_.remove_prefix(n);
        return true;
    }
    // What is left after the control bytes.
    std::string_view Rest() const { return left_; }

private:
    std::string_view left_;
};
