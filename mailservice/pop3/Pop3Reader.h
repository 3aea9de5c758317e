// Pop3Reader: turns the bytes a POP3 server sends into responses.
//
// A pure class over its own fixed-size byte buffer (a ReadBuffer, the line
// layer's, shared with ImapReader): no I/O, no allocation after
// construction, so it can be driven from a socket or from a fuzzer.
// The caller reads into WriteSpace(), calls Commit(n), then calls Next()
// until it answers kNeedMore.
//
// Modes (the caller says what it expects next, as POP3 is not
// self-describing):
//   kStatus  one status line: "+OK ..." or "-ERR ...", or, during a SASL
//            exchange (RFC 5034), a continuation "+ base64".
//   kLines   a multi-line body given line by line (CAPA, UIDL, LIST).
//   kData    a multi-line body (RETR) given in chunks: dot-unstuffed, CRLF
//            turned into LF, the terminating "." line removed. Long lines
//            come out in pieces; nothing is held longer than one chunk.
// After a body's terminator the reader returns to kStatus by itself, so
// pipelined responses can follow in the same buffer.
//
// Untrusted input: every line the server sends. Status lines and kLines
// lines are limited to kMaxLine bytes and must not hold NUL or a bare CR;
// anything else ends in kError, which is sticky. In kData, NUL and bare CR
// are passed through untouched (they are message content), a bare LF is
// taken as a line end.
#pragma once

#include <mailservice/line/ReadBuffer.h>

#include <cstddef>
#include <string>
#include <string_view>

class Pop3Reader {
public:
    static constexpr size_t kMaxLine = 8192; // status and body lines in kStatus/kLines
    static constexpr size_t kDefaultCapacity = 256 * 1024;

    enum class Mode { kStatus, kLines, kData };
    enum class Kind {
        kNeedMore, // feed more bytes
        kOk,       // status "+OK"; text = what follows "+OK "
        kErr,      // status "-ERR"; text = what follows "-ERR "
        kLine,     // one body line (kLines), unstuffed, without its line end
        kData,     // a piece of body (kData), unstuffed, LF line ends
        kEnd,      // the body's terminating "." line; mode is kStatus again
        kError,    // protocol violation; see error()
        kContinue  // status "+ ..." (a SASL challenge); text = what follows "+ "
    };
    struct Item {
        Kind kind = Kind::kNeedMore;
        std::string_view text; // valid until the next call on this reader
    };

    explicit Pop3Reader(size_t capacity = kDefaultCapacity);

    // Where to put new bytes, and how many fit. May move buffered bytes.
    char* WriteSpace() { return in_.WriteSpace(); }
    size_t WriteSpaceSize() const { return in_.WriteSpaceSize(); }
    void Commit(size_t n) { in_.Commit(n); }
    // Copies what fits of `bytes`; returns how many were taken.
    size_t Feed(std::string_view bytes) { return in_.Feed(bytes); }

    void Expect(Mode mode); // what the next bytes are
    Mode mode() const { return mode_; }
    Item Next();

    // Forgets every buffered byte (used after STLS: plaintext received
    // before the handshake must never be read as if it came over TLS).
    void Reset();
    size_t buffered() const { return in_.buffered(); }
    const std::string& error() const { return error_; }

private:
    Item Fail(const char* why);
    bool FindLine(size_t* line_end, size_t* next); // [in_.start(), line_end) and where the next line begins
    Item NextStatus();
    Item NextLine();
    Item NextData();

    ReadBuffer in_; // the bytes received and not yet consumed
    Mode mode_ = Mode::kStatus;
    bool at_line_start_ = true; // kData: next byte begins a line
    bool failed_ = false;
    std::string error_;
};
