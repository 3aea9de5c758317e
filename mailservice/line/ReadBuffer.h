// ReadBuffer: the fixed-size byte buffer a protocol reader (Pop3Reader,
// ImapReader) parses from.
//
// Owns `capacity` bytes, allocated once in the constructor and never again.
// The bytes of [start(), end()) are what was received and not yet consumed;
// the reader consumes from the front (Skip, SetStart) and may rewrite the
// bytes it has looked at in place (unstuffing, CRLF to LF), never past
// end(). The caller reads into WriteSpace(), then calls Commit(n) with how
// many bytes came (or copies them in with Feed()).
//
// Untrusted input: the buffered bytes are the server's; this class only
// keeps them and never looks at them.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

class ReadBuffer {
public:
    explicit ReadBuffer(size_t capacity);

    // Where to put new bytes, and how many fit. May move buffered bytes to
    // the front: when nothing is buffered, when the end is reached, or when
    // half the buffer lies consumed before start(). Call it before
    // WriteSpaceSize(), which it may make larger.
    char* WriteSpace();
    size_t WriteSpaceSize() const { return size_ - end_; }
    // n bytes were written at WriteSpace(); more than fit are not taken.
    void Commit(size_t n);
    // Copies what fits of `bytes`; returns how many were taken.
    size_t Feed(std::string_view bytes);

    char* data() { return buf_.get(); }
    const char* data() const { return buf_.get(); }
    size_t capacity() const { return size_; }
    size_t start() const { return start_; }
    size_t end() const { return end_; }
    size_t buffered() const { return end_ - start_; }
    bool full() const { return end_ == size_; }

    // Consumes up to `position` (at most end()), or `n` more bytes.
    void SetStart(size_t position) { start_ = position; }
    void Skip(size_t n) { start_ += n; }
    // Forgets every buffered byte.
    void Clear() { start_ = end_ = 0; }

private:
    size_t size_;
    // Left uninitialised: only bytes in [start_, end_) are ever read.
    std::unique_ptr<char[]> buf_;
    size_t start_ = 0;
    size_t end_ = 0;
};
