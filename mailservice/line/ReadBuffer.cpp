/*
 * Keeps received bytes between start_ and end_ of one fixed array, handing out the tail for new
 * ones.
 */
#include <mailservice/line/ReadBuffer.h>

#include <algorithm>
#include <cstring>

ReadBuffer::ReadBuffer(size_t capacity) : size_(capacity), buf_(new char[size_]) { }

char* ReadBuffer::WriteSpace()
{
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 0 && (end_ == size_ || start_ >= size_ / 2)) {
        // The ranges may overlap, hence memmove. With size 8, start 5 and end 8, three bytes move
        // and five become free.
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    return buf_.get() + end_;
}

void ReadBuffer::Commit(size_t n)
{
    end_ = std::min(size_, end_ + n);
}

size_t ReadBuffer::Feed(std::string_view bytes)
{
    char* dst = WriteSpace();
    size_t n = std::min(bytes.size(), WriteSpaceSize());
    std::memcpy(dst, bytes.data(), n);
    Commit(n);
    return n;
}
