/*
 * Turns mail requests and replies into byte frames and back. Encoding sizes a zeroed frame from
 * the op, then writes the payload at fixed offsets. Decoding has two stages, header then payload,
 * so a stream reader can learn the payload's length before fetching it; DecodeFrame runs both
 * stages over a buffer that holds a whole frame. The public decoders fill a local message and hand
 * it over only after the last check, so a failed decode leaves the caller's object as it was.
 */
#include <kit/mailwire/MailWire.h>

#include <kit/support/Secret.h>

#include <cstring>
#include <string.h>
#include <utility>

namespace mailwire {
namespace {

struct TextField {
    size_t offset;
    size_t width;
};

// Checking, encoding and decoding all loop over this table, so a text field left out of it would
// be neither checked for its NUL nor carried. Offsets on the wire are those of the struct.
constexpr TextField kTextFields[] = {
    {offsetof(mail_pop_account, pop_name), sizeof(mail_pop_account::pop_name)},
    {offsetof(mail_pop_account, pop_password), sizeof(mail_pop_account::pop_password)},
    {offsetof(mail_pop_account, pop_host), sizeof(mail_pop_account::pop_host)},
    {offsetof(mail_pop_account, real_name), sizeof(mail_pop_account::real_name)},
    {offsetof(mail_pop_account, reply_to), sizeof(mail_pop_account::reply_to)},
};
constexpr size_t kSettingsOffset = offsetof(mail_pop_account, days);

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Least significant byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutI32(uint8_t* p, int32_t v)
{
    PutU32(p, static_cast<uint32_t>(v));
}

uint16_t GetU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetU32(const uint8_t* p)
{
    uint32_t v = 0;
    // Starts at the most significant byte, which the later shifts carry to the top, undoing
    // PutU32.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

int32_t GetI32(const uint8_t* p)
{
    return static_cast<int32_t>(GetU32(p));
}

// A range test, which relies on the request ops having consecutive values from kCount to kSend.
bool IsRequestOp(uint16_t op)
{
    return op >= kCount && op <= kSend;
}

// Exact request payload length per op.
uint32_t RequestLength(uint16_t op)
{
    switch (op) {
    case kGet: return 4;
    // Index, save flag and record: 4 + 1 + 400 = 405 bytes.
    case kSet: return 4 + 1 + kAccountSize;
    default: return 0;
    }
}

// Reply payload length per op; GET with status 0 also carries an account.
uint32_t ReplyLength(uint16_t op, bool with_account)
{
    switch (op) {
    case kCount:
    case kCheck: return 8;
    // A refused GET is just the 4-byte status; a successful one adds the record, 404 bytes in all.
    case kGet: return with_account ? 4 + kAccountSize : 4;
    default: return 4;
    }
}

std::vector<uint8_t> Frame(uint16_t op, uint32_t length)
{
    std::vector<uint8_t> frame(kHeaderSize + length, 0);
    std::memcpy(frame.data(), kMagic, sizeof kMagic);
    PutU16(&frame[4], kVersion);
    PutU16(&frame[6], op);
    PutU32(&frame[8], length);
    return frame;
}

WireError DecodeCommonHeader(const uint8_t* data, size_t size, Header* out)
{
    if (size < kHeaderSize)
        return WireError::kShort;
    if (size > kHeaderSize)
        return WireError::kTrailing;
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return WireError::kBadMagic;
    if (GetU16(data + 4) != kVersion)
        return WireError::kBadVersion;
    out->op = GetU16(data + 6);
    out->length = GetU32(data + 8);
    // Bounded here, before DecodeFrame adds the length to the header size or passes it on as a
    // payload size.
    if (out->length > kMaxPayload)
        return WireError::kTooLong;
    return WireError::kNone;
}

// One complete frame in one buffer, for either direction: `decode_header`
// and `decode_payload` are that direction's checks.
template<class Message>
WireError DecodeFrame(const uint8_t* frame, size_t size, Message* out,
                      WireError (*decode_header)(const uint8_t*, size_t, Header*),
                      WireError (*decode_payload)(const Header&, const uint8_t*, size_t, Message*))
{
    if (size < kHeaderSize)
        return WireError::kShort;
    Header h;
    WireError e = decode_header(frame, kHeaderSize, &h);
    if (e != WireError::kNone)
        return e;
    // The buffer must hold exactly one frame: with a payload length of 4, one byte less than
    // header plus 4 is kShort and one byte more is kTrailing.
    if (size < kHeaderSize + h.length)
        return WireError::kShort;
    if (size > kHeaderSize + h.length)
        return WireError::kTrailing;
    return decode_payload(h, frame + kHeaderSize, h.length, out);
}

} // namespace

const char* WireErrorText(WireError error)
{
    switch (error) {
    case WireError::kNone: return "well formed";
    case WireError::kShort: return "truncated frame";
    case WireError::kTrailing: return "bytes after the frame";
    case WireError::kBadMagic: return "bad magic";
    case WireError::kBadVersion: return "unsupported version";
    case WireError::kUnknownOp: return "unknown op";
    case WireError::kTooLong: return "payload too long";
    case WireError::kBadLength: return "wrong payload length for op";
    case WireError::kUnterminated: return "unterminated text field";
    case WireError::kBadFlag: return "bad save flag";
    case WireError::kOtherOp: return "reply to another request";
    }
    return "unknown error";
}

bool IsTerminated(const mail_pop_account& account)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&account);
    for (const TextField& f : kTextFields) {
        // The search stops at the field's width, so a NUL in the next field cannot pass for this
        // one's.
        if (std::memchr(bytes + f.offset, 0, f.width) == nullptr)
            return false;
    }
    return true;
}

void EncodeAccount(const mail_pop_account& account, uint8_t out[kAccountSize])
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&account);
    // Zeroing first means that whatever the caller's record holds after a NUL, such as the tail of
    // a longer old password, stays out of the frame.
    std::memset(out, 0, kAccountSize);
    for (const TextField& f : kTextFields) {
        const void* nul = std::memchr(bytes + f.offset, 0, f.width);
        // A field with no NUL is cut to leave room for one: a full 32-byte pop_name goes out as 31
        // characters and a zero, which DecodeAccount accepts.
        size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - (bytes + f.offset)) : f.width - 1;
        std::memcpy(out + f.offset, bytes + f.offset, n);
    }
    PutI32(out + kSettingsOffset + 0, account.days);
    PutI32(out + kSettingsOffset + 4, account.interval);
    PutI32(out + kSettingsOffset + 8, account.port);
    PutI32(out + kSettingsOffset + 12, account.auth_method);
}

WireError DecodeAccount(const uint8_t in[kAccountSize], mail_pop_account* out)
{
    for (const TextField& f : kTextFields) {
        if (std::memchr(in + f.offset, 0, f.width) == nullptr)
            return WireError::kUnterminated;
    }
    // Built in a holder that wipes itself, so an extra copy of the password does not stay on the
    // stack.
    AccountRecord account;
    auto* bytes = reinterpret_cast<uint8_t*>(account.get());
    for (const TextField& f : kTextFields) {
        // strlen depends on the loop above having found a NUL in every field. Bytes after that NUL
        // are dropped, and the zeroed record supplies the rest.
        size_t n = std::strlen(reinterpret_cast<const char*>(in + f.offset));
        std::memcpy(bytes + f.offset, in + f.offset, n);
    }
    account->days = GetI32(in + kSettingsOffset + 0);
    account->interval = GetI32(in + kSettingsOffset + 4);
    account->port = GetI32(in + kSettingsOffset + 8);
    account->auth_method = GetI32(in + kSettingsOffset + 12);
    *out = *account;
    return WireError::kNone;
}

std::vector<uint8_t> EncodeRequest(const Request& request)
{
    std::vector<uint8_t> frame = Frame(request.op, RequestLength(request.op));
    uint8_t* payload = frame.data() + kHeaderSize;
    if (request.op == kGet || request.op == kSet)
        PutI32(payload, request.index);
    if (request.op == kSet) {
        payload[4] = request.save ? 1 : 0;
        // The record starts at payload offset 5, right after the flag byte, so it is unaligned and
        // is handled bytewise.
        EncodeAccount(*request.account, payload + 5);
    }
    return frame;
}

std::vector<uint8_t> EncodeReply(const Reply& reply)
{
    // Decides both the frame's length and whether the record is written, so the two cannot
    // disagree.
    bool with_account = reply.op == kGet && reply.status == 0;
    std::vector<uint8_t> frame =
        Frame(static_cast<uint16_t>(reply.op | kReplyBit), ReplyLength(reply.op, with_account));
    uint8_t* payload = frame.data() + kHeaderSize;
    PutI32(payload, reply.status);
    if (reply.op == kCount || reply.op == kCheck)
        PutI32(payload + 4, reply.count);
    if (with_account)
        EncodeAccount(*reply.account, payload + 4);
    return frame;
}

WireError DecodeRequestHeader(const uint8_t* data, size_t size, Header* out)
{
    Header h;
    WireError e = DecodeCommonHeader(data, size, &h);
    if (e != WireError::kNone)
        return e;
    if (!IsRequestOp(h.op))
        return WireError::kUnknownOp;
    // The length must match the op exactly, so a GET announcing 5 bytes is refused before its
    // payload is looked at.
    if (h.length != RequestLength(h.op))
        return WireError::kBadLength;
    *out = h;
    return WireError::kNone;
}

WireError DecodeReplyHeader(const uint8_t* data, size_t size, Header* out)
{
    Header h;
    WireError e = DecodeCommonHeader(data, size, &h);
    if (e != WireError::kNone)
        return e;
    if (!(h.op & kReplyBit) || !IsRequestOp(static_cast<uint16_t>(h.op & ~kReplyBit)))
        return WireError::kUnknownOp;
    uint16_t op = static_cast<uint16_t>(h.op & ~kReplyBit);
    // The status lies in the payload and is not known yet, so a GET reply may announce either 4 or
    // 404 bytes here; DecodeReplyPayload settles which was right.
    if (h.length != ReplyLength(op, false) && h.length != ReplyLength(op, true))
        return WireError::kBadLength;
    *out = h;
    return WireError::kNone;
}

WireError DecodeRequestPayload(const Header& header, const uint8_t* payload, size_t size, Request* out)
{
    if (!IsRequestOp(header.op))
        return WireError::kUnknownOp;
    // Repeats the header's checks because this function can be called on its own, and the fixed
    // offsets read below depend on the size.
    if (size != header.length || size != RequestLength(header.op))
        return WireError::kBadLength;
    Request r;
    r.op = header.op;
    if (r.op == kGet || r.op == kSet)
        r.index = GetI32(payload);
    if (r.op == kSet) {
        // Only 0 and 1 are accepted, so a flag byte of 2 is an error and not taken as true.
        if (payload[4] > 1)
            return WireError::kBadFlag;
        r.save = payload[4] == 1;
        WireError e = DecodeAccount(payload + 5, r.account.get());
        if (e != WireError::kNone)
            return e;
    }
    *out = std::move(r);
    return WireError::kNone;
}

WireError DecodeReplyPayload(const Header& header, const uint8_t* payload, size_t size, Reply* out)
{
    if (!(header.op & kReplyBit))
        return WireError::kUnknownOp;
    uint16_t op = static_cast<uint16_t>(header.op & ~kReplyBit);
    if (!IsRequestOp(op))
        return WireError::kUnknownOp;
    // At least 4 bytes are needed before the status can be read; the exact length depends on that
    // status.
    if (size != header.length || size < 4)
        return WireError::kBadLength;
    Reply r;
    r.op = op;
    r.status = GetI32(payload);
    // A GET with status 0 but no record fails here, as does one with an error status and a record
    // attached.
    if (size != ReplyLength(op, op == kGet && r.status == 0))
        return WireError::kBadLength;
    if (op == kCount || op == kCheck)
        r.count = GetI32(payload + 4);
    if (op == kGet && r.status == 0) {
        WireError e = DecodeAccount(payload + 4, r.account.get());
        if (e != WireError::kNone)
            return e;
    }
    *out = std::move(r);
    return WireError::kNone;
}

WireError DecodeRequest(const uint8_t* frame, size_t size, Request* out)
{
    return DecodeFrame(frame, size, out, DecodeRequestHeader, DecodeRequestPayload);
}

WireError DecodeReply(const uint8_t* frame, size_t size, Reply* out)
{
    return DecodeFrame(frame, size, out, DecodeReplyHeader, DecodeReplyPayload);
}

void Wipe(void* data, size_t size)
{
    WipeBytes(data, size);
}

// Overwrites the size() bytes in use; the vector keeps its length and its memory.
void Wipe(std::vector<uint8_t>& buffer)
{
    Wipe(buffer.data(), buffer.size());
}

} // namespace mailwire
