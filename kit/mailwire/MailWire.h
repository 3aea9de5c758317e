// MailWire: the frames spoken between the five mail calls and vexamund-maild.
//
// Every frame is a 12-byte header followed by a payload, little-endian:
//
//   offset 0  magic    4 bytes "VXMF"
//   offset 4  version  u16, always 1
//   offset 6  op       u16, a request op below, or a reply op (request | 0x8000)
//   offset 8  length   u32, payload bytes that follow, at most 4096
//
// Requests (client -> service) and their exact payload lengths:
//
//   COUNT = 1   0 bytes
//   GET   = 2   4 bytes    i32 index
//   SET   = 3   405 bytes  i32 index, u8 save (0 or 1), 400-byte account
//   CHECK = 4   0 bytes
//   SEND  = 5   0 bytes
//
// Replies (service -> client) always start with the i32 status:
//
//   COUNT | 0x8000   8 bytes    i32 status, i32 count
//   GET   | 0x8000   404 bytes  i32 status (0), 400-byte account
//                    4 bytes    i32 status (non-zero), no account
//   SET   | 0x8000   4 bytes    i32 status
//   CHECK | 0x8000   8 bytes    i32 status, i32 messages delivered
//   SEND  | 0x8000   4 bytes    i32 status
//
// An account travels as the 400-byte mail_pop_account layout: the five text
// fields as raw bytes, then the four settings as i32. Each text field must
// hold a NUL within its width; the decoder zeroes every byte after that NUL
// so stale bytes (an old password, say) never travel further.
//
// One request at a time per connection; the service answers each request
// with exactly one reply. Both sides validate every frame with the decoders
// below and close the connection on the first bad one: there is no error
// frame and no resynchronisation.
//
// Everything here is pure (no I/O, no allocation besides the returned
// buffers), so a fuzzer can drive the decoders directly; WireReader reads a
// frame off a socket with them, for both ends. All input to the
// decoders is untrusted. Frames that carry an account carry its password:
// callers wipe such byte buffers (Wipe) once they are done with them; the
// account in a Request or Reply is an AccountRecord, which wipes itself.
#pragma once

#include <kit/mailwire/AccountRecord.h>
#include <kit/mailwire/MailDefs.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mailwire {

constexpr uint8_t kMagic[4] = {'V', 'X', 'M', 'F'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
constexpr uint32_t kMaxPayload = 4096;
constexpr size_t kAccountSize = 400;
constexpr uint16_t kReplyBit = 0x8000;

enum Op : uint16_t {
    kCount = 1,
    kGet = 2,
    kSet = 3,
    kCheck = 4,
    kSend = 5,
};

// Why a frame was refused. kNone means it is well formed.
enum class WireError {
    kNone,
    kShort,    // fewer bytes than the header or its length promise
    kTrailing, // more bytes than the header's length promises
    kBadMagic,
    kBadVersion,
    kUnknownOp,    // not an op of this direction
    kTooLong,      // length above kMaxPayload
    kBadLength,    // length is not the one this op (and status) takes
    kUnterminated, // a text field of an account lacks its NUL
    kBadFlag,      // SET's save byte is neither 0 nor 1
    kOtherOp,      // a reply, but to another request than the one sent (WireReader)
};

// A short English phrase for logs ("bad magic", ...).
const char* WireErrorText(WireError error);

struct Header {
    uint16_t op = 0;
    uint32_t length = 0;
};

struct Request {
    uint16_t op = 0;
    int32_t index = 0;     // GET, SET
    bool save = false;     // SET
    AccountRecord account; // SET; holds a password
};

struct Reply {
    uint16_t op = 0; // the request op, without kReplyBit
    int32_t status = 0;
    int32_t count = 0;     // COUNT: accounts; CHECK: delivered
    AccountRecord account; // GET with status 0; holds a password
};

// True when every text field of *account holds a NUL within its width.
bool IsTerminated(const mail_pop_account& account);

// Account <-> its 400 wire bytes. DecodeAccount refuses an unterminated
// field (kUnterminated) and leaves *out untouched then.
void EncodeAccount(const mail_pop_account& account, uint8_t out[kAccountSize]);
WireError DecodeAccount(const uint8_t in[kAccountSize], mail_pop_account* out);

// Whole frames, header included. The encoders trust their input except that
// an unterminated account text is cut at its last byte; callers check
// IsTerminated first when they want to refuse such a record instead.
std::vector<uint8_t> EncodeRequest(const Request& request);
std::vector<uint8_t> EncodeReply(const Reply& reply);

// Header checks for a stream reader: `data` holds exactly kHeaderSize bytes.
// They check magic, version, op and length; the request check also requires
// the op's exact payload length, the reply check allows GET's two lengths.
WireError DecodeRequestHeader(const uint8_t* data, size_t size, Header* out);
WireError DecodeReplyHeader(const uint8_t* data, size_t size, Header* out);

// Payload checks, after the matching header check passed; `size` must equal
// header.length. *out is written only when the result is kNone.
WireError DecodeRequestPayload(const Header& header, const uint8_t* payload, size_t size, Request* out);
WireError DecodeReplyPayload(const Header& header, const uint8_t* payload, size_t size, Reply* out);

// One complete frame in one buffer (the fuzzer's entry points): header and
// payload checks, and `size` must be exactly header plus payload.
WireError DecodeRequest(const uint8_t* frame, size_t size, Request* out);
WireError DecodeReply(const uint8_t* frame, size_t size, Reply* out);

// Overwrites a byte buffer that may hold a password (a frame, a payload, a
// file's bytes), in a way the compiler keeps. A record is an AccountRecord.
void Wipe(void* data, size_t size);
void Wipe(std::vector<uint8_t>& buffer);

} // namespace mailwire
