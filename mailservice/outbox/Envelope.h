// Envelope: the SMTP envelope (sender and recipients) of one queued message,
// and its on-disk form at the head of an outbox file.
//
// A queue file is the envelope block followed by the message, byte for byte
// as the mail program handed it over:
//
//   X-Vexamund-Envelope: 1
//   X-Vexamund-Envelope-From: alice@example.org      (only when -f was given)
//   X-Vexamund-Envelope-To: bob@example.org          (one line per recipient)
//   X-Vexamund-Envelope: end
//   <message>
//
// Lines end in LF. The block is positional: it is always the first lines of
// the file, so a message that itself carries such header fields is not
// mistaken for an envelope. Envelope and message live in one file, written to
// tmp/ and renamed into new/, so a message never exists without its envelope.
//
// Addresses are untrusted input that ends up in SMTP commands: ValidAddress
// refuses anything that could change a command (control characters, CR, LF,
// angle brackets, unquoted white space).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class Envelope {
public:
    std::string from; // from -f; empty when not given
    std::vector<std::string> recipients;

    // True when `address` is safe and plausible as an SMTP path: 1 to 254
    // bytes, no byte below 0x20 nor 0x7F, no '<' or '>', white space only
    // inside a quoted local part, and an '@' with text on both sides.
    static bool ValidAddress(std::string_view address);

    // True when a and b name one mailbox: the local part is compared
    // exactly (only the receiving server may read it otherwise), the domain
    // without regard to ASCII case (RFC 5321, 2.4). Both must have an '@'.
    static bool SameMailbox(std::string_view a, std::string_view b);

    // Adds `address` unless the same mailbox is already listed (the first
    // spelling stays).
    void AddRecipient(const std::string& address);

    // The block as written before the message. Every address must be valid.
    std::string Serialize() const;

    // Reads the block from the start of `data`. On success returns 0, fills
    // `out` and sets `message_offset` to the first byte of the message.
    // Returns EBADMSG when the block is missing, damaged, names an invalid
    // address or has no recipient; ENODATA when `data` ends inside the block
    // (read more and try again, up to kMaxBlock bytes).
    static int Parse(std::string_view data, Envelope& out, size_t& message_offset);

    static constexpr size_t kMaxBlock = 1024 * 1024;
};
