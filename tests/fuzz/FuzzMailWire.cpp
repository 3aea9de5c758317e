// Fuzz target: the service's socket frame decoders (both directions).
//
// Any frame either side accepts must re-encode to a frame that decodes to
// the same values, and encoding is stable after one round. The stream path
// (header check, then payload check) must agree with the one-buffer path.
#include <kit/mailwire/MailWire.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Ends the process on a failed check, because a fuzzer records an abort as a crash and keeps the
// input that caused it. The message goes out before abort(), which does not return.
void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "mail_wire: %s\n", what);
        std::abort();
    }
}

bool SameAccount(const mail_pop_account& a, const mail_pop_account& b)
{
    // Compares whole records, including the bytes behind a string's terminator: fields holding
    // "ab\0x" and "ab\0y" count as different here, though they are equal as C strings.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void CheckRequest(const uint8_t* data, size_t size)
{
    mailwire::Request request;
    mailwire::WireError error = mailwire::DecodeRequest(data, size, &request);

    if (size >= mailwire::kHeaderSize) {
        mailwire::Header header;
        mailwire::WireError head = mailwire::DecodeRequestHeader(data, mailwire::kHeaderSize, &header);
        // Payloads are compared when the size fits the header exactly, which also keeps the
        // payload read inside the input. With a length of 10 and 9 bytes following, neither branch
        // runs and the one-buffer result stands alone.
        if (head == mailwire::WireError::kNone && size == mailwire::kHeaderSize + header.length) {
            mailwire::Request streamed;
            mailwire::WireError body =
                mailwire::DecodeRequestPayload(header, data + mailwire::kHeaderSize, header.length, &streamed);
            Require(body == error, "request: stream and buffer decoders disagree");
        } else if (head != mailwire::WireError::kNone) {
            // Both paths must refuse a bad header, but they need not give the same error.
            Require(error != mailwire::WireError::kNone, "request: bad header accepted as a frame");
        }
    }
    // Placed before the early return so that refused frames, the ones whose error has to be
    // explained, are covered too.
    Require(mailwire::WireErrorText(error) != nullptr, "request: no text for an error");
    if (error != mailwire::WireError::kNone)
        return;

    // The left side is evaluated first, so the account is dereferenced for an accepted request of
    // any op. Termination itself is demanded for kSet alone.
    Require(mailwire::IsTerminated(*request.account) || request.op != mailwire::kSet,
            "request: accepted an unterminated account");
    // The new frame is not compared with the input bytes; it is decoded again and the values are
    // compared.
    std::vector<uint8_t> again = mailwire::EncodeRequest(request);
    mailwire::Request second;
    Require(mailwire::DecodeRequest(again.data(), again.size(), &second) == mailwire::WireError::kNone,
            "request: re-encoded frame refused");
    Require(second.op == request.op && second.index == request.index && second.save == request.save,
            "request: round trip changes a value");
    if (request.op == mailwire::kSet)
        Require(SameAccount(*second.account, *request.account), "request: round trip changes the account");
    // The second request was decoded from this very frame, so encoding it must reproduce the frame
    // byte for byte.
    Require(mailwire::EncodeRequest(second) == again, "request: encoding is not stable");
    // For kSet the frame carries the account, so it is wiped, after the last comparison that reads
    // it.
    mailwire::Wipe(again);
}

void CheckReply(const uint8_t* data, size_t size)
{
    mailwire::Reply reply;
    mailwire::WireError error = mailwire::DecodeReply(data, size, &reply);

    if (size >= mailwire::kHeaderSize) {
        mailwire::Header header;
        mailwire::WireError head = mailwire::DecodeReplyHeader(data, mailwire::kHeaderSize, &header);
        if (head == mailwire::WireError::kNone && size == mailwire::kHeaderSize + header.length) {
            mailwire::Reply streamed;
            mailwire::WireError body =
                mailwire::DecodeReplyPayload(header, data + mailwire::kHeaderSize, header.length, &streamed);
            Require(body == error, "reply: stream and buffer decoders disagree");
        } else if (head != mailwire::WireError::kNone) {
            Require(error != mailwire::WireError::kNone, "reply: bad header accepted as a frame");
        }
    }
    if (error != mailwire::WireError::kNone)
        return;

    std::vector<uint8_t> again = mailwire::EncodeReply(reply);
    mailwire::Reply second;
    Require(mailwire::DecodeReply(again.data(), again.size(), &second) == mailwire::WireError::kNone,
            "reply: re-encoded frame refused");
    Require(second.op == reply.op && second.status == reply.status && second.count == reply.count,
            "reply: round trip changes a value");
    // The account is compared just for a kGet reply with status 0; other replies are held to op,
    // status and count.
    if (reply.op == mailwire::kGet && reply.status == 0)
        Require(SameAccount(*second.account, *reply.account), "reply: round trip changes the account");
    Require(mailwire::EncodeReply(second) == again, "reply: encoding is not stable");
    mailwire::Wipe(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckRequest(data, size);
    CheckReply(data, size);
    // DecodeAccount gets a pointer and no length, so the size has to be checked here.
    if (size >= mailwire::kAccountSize) {
        mail_pop_account account;
        // A non-zero fill makes a refused decode show up if it cleared or partly wrote the output.
        std::memset(&account, 0x5a, sizeof account);
        mail_pop_account before = account;
        if (mailwire::DecodeAccount(data, &account) != mailwire::WireError::kNone)
            Require(SameAccount(account, before), "account: refused record changed the output");
        else
            Require(mailwire::IsTerminated(account), "account: accepted record is unterminated");
    }
    return 0;
}
