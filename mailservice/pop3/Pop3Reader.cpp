/*
 * Cuts the buffered bytes into status lines, body lines or body chunks and consumes them by moving
 * the start of in_ forward. Next picks the parser by mode_, which the caller sets with Expect
 * before a body; the body's terminator sets it back to kStatus. Returned text points into the
 * buffer instead of being copied. An incomplete status or body line stays buffered, and kNeedMore
 * asks for the rest. After a failure Next repeats the same error, and Reset does not lift it.
 */
#include <mailservice/pop3/Pop3Reader.h>

#include <algorithm>
#include <cstring>

// A smaller capacity is raised to 2 * 8192 + 16 = 16400 bytes, so a line of the greatest length
// and its CRLF fit.
Pop3Reader::Pop3Reader(size_t capacity) : in_(std::max(capacity, kMaxLine * 2 + 16)) { }

void Pop3Reader::Expect(Mode mode)
{
    mode_ = mode;
    at_line_start_ = true;
}

void Pop3Reader::Reset()
{
    in_.Clear();
    mode_ = Mode::kStatus;
    at_line_start_ = true;
}

Pop3Reader::Item Pop3Reader::Fail(const char* why)
{
    failed_ = true;
    if (error_.empty())
        error_ = why;
    return {Kind::kError, error_};
}

Pop3Reader::Item Pop3Reader::Next()
{
    if (failed_)
        return {Kind::kError, error_};
    switch (mode_) {
    case Mode::kStatus: return NextStatus();
    case Mode::kLines: return NextLine();
    case Mode::kData: return NextData();
    }
    return Fail("bad reader mode");
}

bool Pop3Reader::FindLine(size_t* line_end, size_t* next)
{
    const char* base = in_.data();
    const void* lf = std::memchr(base + in_.start(), '\n', in_.buffered());
    if (!lf)
        return false;
    // For "+OK\r\n" at offset 0 the LF is at 4, so the line ends at 3 and the next begins at 5.
    // The test against start() keeps a CR from before the unread bytes out of it.
    size_t pos = static_cast<size_t>(static_cast<const char*>(lf) - base);
    *next = pos + 1;
    *line_end = (pos > in_.start() && base[pos - 1] == '\r') ? pos - 1 : pos;
    return true;
}

Pop3Reader::Item Pop3Reader::NextStatus()
{
    size_t line_end = 0, next = 0;
    if (!FindLine(&line_end, &next)) {
        // A line of 8192 bytes whose CR has come but not its LF fills 8193 bytes and is still
        // valid, hence the one extra.
        if (in_.buffered() > kMaxLine + 1)
            return Fail("status line too long");
        return {Kind::kNeedMore, {}};
    }
    std::string_view line(in_.data() + in_.start(), line_end - in_.start());
    if (line.size() > kMaxLine)
        return Fail("status line too long");
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
        return Fail("NUL or bare CR in status line");
    in_.SetStart(next);
    auto rest = [&](size_t n) {
        std::string_view r = line.substr(n);
        if (!r.empty() && r.front() == ' ')
            r.remove_prefix(1);
        return r;
    };
    // The space or line end is required, so "+OKAY" is no success; it fails the "+" test below as
    // well and ends as an error.
    if (line.substr(0, 3) == "+OK" && (line.size() == 3 || line[3] == ' '))
        return {Kind::kOk, rest(3)};
    if (line.substr(0, 4) == "-ERR" && (line.size() == 4 || line[4] == ' '))
        return {Kind::kErr, rest(4)};
    if (line.substr(0, 1) == "+" && (line.size() == 1 || line[1] == ' '))
        return {Kind::kContinue, rest(1)};
    return Fail("not a POP3 status line");
}

Pop3Reader::Item Pop3Reader::NextLine()
{
    size_t line_end = 0, next = 0;
    if (!FindLine(&line_end, &next)) {
        if (in_.buffered() > kMaxLine + 1)
            return Fail("response line too long");
        return {Kind::kNeedMore, {}};
    }
    std::string_view line(in_.data() + in_.start(), line_end - in_.start());
    if (line.size() > kMaxLine)
        return Fail("response line too long");
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
        return Fail("NUL or bare CR in response line");
    in_.SetStart(next);
    // The terminator is tested before unstuffing: a body line ".." becomes "." below and must not
    // end the body.
    if (line == ".") {
        Expect(Mode::kStatus);
        return {Kind::kEnd, {}};
    }
    if (!line.empty() && line.front() == '.')
        line.remove_prefix(1);
    return {Kind::kLine, line};
}

// Unstuffs complete lines in place: the output never outruns the input, so
// it is written over the bytes already looked at, from in_.start() on.
Pop3Reader::Item Pop3Reader::NextData()
{
    char* base = in_.data();
    const size_t out_begin = in_.start();
    size_t out = in_.start();
    size_t p = in_.start();
    bool ended = false;
    while (p < in_.end()) {
        // `p` reads and `out` writes. From "a\r\n..b\r\n.\r\n" the first call returns "a\n.b\n"
        // and leaves `p` on the last dot; the next call starts there with nothing to hand out and
        // returns kEnd.
        if (at_line_start_) {
            if (base[p] == '.') {
                // The dot stays unread and at_line_start_ stays true, so the next call judges it
                // again with more bytes.
                if (p + 1 >= in_.end())
                    break; // need the next byte
                if (base[p + 1] == '\n' || (base[p + 1] == '\r' && p + 2 < in_.end() && base[p + 2] == '\n')) {
                    if (out > out_begin)
                        break; // hand out the data first
                    p += base[p + 1] == '\n' ? 2 : 3;
                    ended = true;
                    break;
                }
                if (base[p + 1] == '\r' && p + 2 >= in_.end())
                    break; // ".\r" and then?
                ++p;       // a stuffed dot
            }
            // Cleared even if the rest of the line is not here yet. After the first dot of ".." is
            // dropped, a later call must take the second as content, not unstuff it again.
            at_line_start_ = false;
        }
        const void* lf = std::memchr(base + p, '\n', in_.end() - p);
        if (lf) {
            size_t pos = static_cast<size_t>(static_cast<const char*>(lf) - base);
            size_t content_end = (pos > p && base[pos - 1] == '\r') ? pos - 1 : pos;
            size_t n = content_end - p;
            if (out != p)
                std::memmove(base + out, base + p, n);
            out += n;
            // The newline lands at or before the LF just found, so no unread byte is overwritten.
            base[out++] = '\n';
            p = pos + 1;
            at_line_start_ = true;
            continue;
        }
        // A partial line: wait for more unless it is long or the buffer is
        // full; keep a trailing CR back, it may be the start of CRLF.
        size_t avail = in_.end() - p;
        bool full = in_.full();
        if (avail < kMaxLine && !full && out == out_begin)
            break;
        // A short partial line waits for its end, while one of 8192 bytes or more, or one in a
        // full buffer, goes out in pieces; otherwise reading could not go on.
        if (avail < kMaxLine && !full)
            break;
        size_t n = avail;
        if (base[in_.end() - 1] == '\r')
            --n;
        if (n == 0)
            break;
        if (out != p)
            std::memmove(base + out, base + p, n);
        // at_line_start_ stays false after a piece, so a dot that opens the next piece is kept as
        // content.
        out += n;
        p += n;
        break;
    }
    in_.SetStart(p);
    if (out > out_begin)
        return {Kind::kData, std::string_view(base + out_begin, out - out_begin)};
    if (ended) {
        Expect(Mode::kStatus);
        return {Kind::kEnd, {}};
    }
    return {Kind::kNeedMore, {}};
}
