/*
 * Reads one frame off a stream socket in two timed steps, header then payload, and sorts the
 * outcome into the ends of FrameRead. ReadRequest and ReadReply differ only in the two checks they
 * hand to ReadFrame, which gets its bytes from ReadExactly. The header check has to pass first,
 * because its length decides how many payload bytes are read into a fixed buffer.
 */
#include <kit/mailwire/WireReader.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace mailwire {
namespace {

enum class Got { kAll, kEof, kTimeout, kError };

// Reads exactly `size` bytes within timeout_ms (negative: no limit); *done
// counts what came. kEof: the peer closed first.
Got ReadExactly(int fd, uint8_t* data, size_t size, int timeout_ms, size_t* done)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once for the whole read, so a peer that sends a byte now and then cannot stretch the
    // limit. With a negative timeout the deadline is never looked at.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    *done = 0;
    // A size of 0, as for COUNT's empty payload, skips the loop and gives kAll without touching
    // the socket or the clock.
    while (*done < size) {
        int wait = -1;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The cast drops fractions, so less than 1 ms left already counts as timed out, and a
            // timeout of 0 ends here before any poll.
            if (left.count() <= 0)
                return Got::kTimeout;
            wait = static_cast<int>(left.count());
        }
        pollfd p {fd, POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Got::kError;
        if (ready == 0)
            return Got::kTimeout;
        // A hangup or socket error also makes poll return above 0; recv then tells which it was.
        ssize_t n = recv(fd, data + *done, size - *done, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return Got::kError;
        if (n == 0)
            return Got::kEof;
        *done += static_cast<size_t>(n);
    }
    return Got::kAll;
}

// The one reader behind ReadRequest and ReadReply: `header_check` decodes
// and checks the header, `payload_check` the payload.
template<class Message, class HeaderCheck, class PayloadCheck>
FrameRead ReadFrame(int fd, int timeout_ms, Message* out, HeaderCheck header_check, PayloadCheck payload_check)
{
    FrameRead result;
    uint8_t header_bytes[kHeaderSize];
    size_t done = 0;
    Got got = ReadExactly(fd, header_bytes, sizeof header_bytes, timeout_ms, &done);
    result.began = done > 0;
    if (got == Got::kTimeout) {
        result.end = FrameRead::kIdle;
        return result;
    }
    // A close after, say, 5 of the 12 header bytes is not kGone: it goes on below and becomes kBad
    // with kShort.
    if (got == Got::kError || (got == Got::kEof && done == 0)) {
        result.end = FrameRead::kGone;
        return result;
    }
    // Provisional: kBad stands until both checks have passed, and only the last test turns it into
    // kFrame. A stalled payload keeps error at kNone, which is why that test looks at end too.
    result.end = FrameRead::kBad;
    Header header;
    result.error = got == Got::kEof ? WireError::kShort : header_check(header_bytes, &header);
    if (result.error != WireError::kNone)
        return result;

    uint8_t payload[kMaxPayload]; // header_check has bounded header.length by it
    got = ReadExactly(fd, payload, header.length, timeout_ms, &done);
    if (got == Got::kTimeout)
        result.end = FrameRead::kStalled;
    else if (got != Got::kAll)
        result.error = WireError::kShort;
    else
        result.error = payload_check(header, payload, out);
    Wipe(payload, done); // a SET's or a GET's bytes carry the password: a byte buffer, not a record
    if (result.end == FrameRead::kBad && result.error == WireError::kNone)
        result.end = FrameRead::kFrame;
    return result;
}

} // namespace

FrameRead ReadRequest(int fd, int timeout_ms, Request* out)
{
    return ReadFrame(
        fd, timeout_ms, out,
        [](const uint8_t* bytes, Header* header) { return DecodeRequestHeader(bytes, kHeaderSize, header); },
        [](const Header& header, const uint8_t* payload, Request* request) {
            return DecodeRequestPayload(header, payload, header.length, request);
        });
}

FrameRead ReadReply(int fd, int timeout_ms, uint16_t request_op, Reply* out)
{
    return ReadFrame(
        fd, timeout_ms, out,
        [request_op](const uint8_t* bytes, Header* header) {
            WireError e = DecodeReplyHeader(bytes, kHeaderSize, header);
            // The header keeps the reply bit, so a GET (2) must be answered by 0x8002.
            if (e == WireError::kNone && header->op != (request_op | kReplyBit))
                e = WireError::kOtherOp;
            return e;
        },
        [](const Header& header, const uint8_t* payload, Reply* reply) {
            return DecodeReplyPayload(header, payload, header.length, reply);
        });
}

} // namespace mailwire
