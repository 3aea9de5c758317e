// WireReader: one whole frame read off a stream socket and checked, the same
// way at both ends: the service reads requests with it (MailServer), the five
// calls read replies (MailConnection).
//
// The header must come within timeout_ms (negative: no limit), then the
// payload within timeout_ms more; each is checked with MailWire's decoders
// as soon as it is in, so a bad header is refused before its payload is
// waited for. The payload's bytes (a SET's or a GET's carry a password) are
// wiped before the call returns; the account in *out is an AccountRecord.
// All input is untrusted; nothing is read beyond the frame (at most
// kHeaderSize + kMaxPayload bytes). EINTR is retried; nothing here raises
// SIGPIPE, as nothing is sent.
#pragma once

#include <kit/mailwire/MailWire.h>

namespace mailwire {

struct FrameRead {
    enum End {
        kFrame,   // a frame that passed every check, in *out
        kGone,    // the peer closed before the first byte, or the socket
                  // failed while the header was read
        kIdle,    // the header did not come in time
        kStalled, // the header came, the payload not in time
        kBad,     // not a frame to accept: `error` says why (kShort for a
                  // frame cut off by the peer's close)
    };
    End end = kGone;
    WireError error = WireError::kNone;
    bool began = false; // a byte of the frame came
};

// A request, for the service.
FrameRead ReadRequest(int fd, int timeout_ms, Request* out);

// The reply to a request of op `request_op` (without kReplyBit), for a
// client: a reply to another op is kBad with kOtherOp, refused as soon as
// its header is in.
FrameRead ReadReply(int fd, int timeout_ms, uint16_t request_op, Reply* out);

} // namespace mailwire
