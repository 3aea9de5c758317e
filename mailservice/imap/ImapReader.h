// ImapReader: turns the bytes an IMAP server sends into responses, token by
// token (RFC 9051, and RFC 3501 servers).
//
// A pure class over its own fixed-size byte buffer (a ReadBuffer, as
// Pop3Reader's): no I/O, no allocation after construction, so it can be
// driven from a socket or a fuzzer. The caller reads into WriteSpace(), calls Commit(n) (or Feed()),
// then calls Next() until it answers kNeedMore.
//
// Every response comes out as a run of items:
//   kContinue                       "+ text": one item, the whole response
//   kUntagged | kTagged(tag)        the response begins ("*" or its tag)
//     then tokens: kAtom, kNumber, kQuoted, kListBegin/kListEnd, and
//     literals: kLiteral (number = its size), kLiteralData pieces, kLiteralEnd
//   kEnd                            its line end
// A status response (first word OK, NO, BAD, and untagged also BYE and
// PREAUTH) has, after that word's kAtom, an optional kCode (what is inside
// "[...]", e.g. "UIDVALIDITY 3857529045") and always one kText (the rest of
// the line, maybe empty) before kEnd. A tagged response must be a status
// response.
//
// Literals are never held whole: their bytes come out in pieces as they
// arrive, CRLF turned into LF (a CR at the end of a piece is held back until
// the next byte shows whether an LF follows; a bare CR or LF passes
// untouched). Everything else (a token, a code, a text) must fit in
// Limits::max_token bytes and is handed out whole.
//
// Untrusted input: every byte. Bounded are the length of any token, code or
// text (max_token), the nesting of parenthesised lists (max_depth), the
// number of tokens in one response (max_items) and the size of a literal
// (max_literal, changeable between literals with SetMaxLiteral: the session
// sets it to what a message may be). NUL anywhere outside a literal, a bare
// CR, unbalanced parentheses, a number above 2^63-1, a tag that is not an
// atom, and literal8 ("~{n}", never asked for) end in kError, which is
// sticky. Spaces between tokens are not counted; lines may end in CRLF or LF.
#pragma once

#include <mailservice/line/ReadBuffer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ImapReader {
public:
    struct Limits {
        size_t max_token = 8192;
        size_t max_depth = 16;
        size_t max_items = 1100000; // a UID SEARCH of a million messages still fits
        uint64_t max_literal = 256ull * 1024 * 1024;
    };
    static constexpr size_t kMaxTag = 64;
    static constexpr size_t kDefaultCapacity = 256 * 1024;

    enum class Kind {
        kNeedMore,    // feed more bytes
        kContinue,    // "+": text = what follows "+ " (a SASL challenge, or go on)
        kUntagged,    // "*": a response begins
        kTagged,      // text = the tag: a response begins
        kAtom,        // text (BODY[...] and the like included)
        kNumber,      // number, and its digits as text
        kQuoted,      // text, unescaped
        kListBegin,   // "("
        kListEnd,     // ")"
        kCode,        // text = inside "[...]" of a status response
        kText,        // text = the status response's human text (may be empty)
        kLiteral,     // number = its size in octets; kLiteralData follows
        kLiteralData, // text = a piece, CRLF turned into LF, never empty
        kLiteralEnd,  // the literal's last octet was read; tokens go on
        kEnd,         // the response's line end
        kError        // protocol violation or a bound exceeded; see error()
    };
    struct Item {
        Kind kind = Kind::kNeedMore;
        std::string_view text; // valid until the next call on this reader
        uint64_t number = 0;
    };

    ImapReader(); // the default limits and capacity
    // `capacity` is raised to what two tokens need when smaller.
    ImapReader(Limits limits, size_t capacity);

    // Where to put new bytes, and how many fit. May move buffered bytes.
    char* WriteSpace() { return in_.WriteSpace(); }
    size_t WriteSpaceSize() const { return in_.WriteSpaceSize(); }
    void Commit(size_t n) { in_.Commit(n); }
    // Copies what fits of `bytes`; returns how many were taken.
    size_t Feed(std::string_view bytes) { return in_.Feed(bytes); }

    Item Next();

    // The bound for literals announced from now on.
    void SetMaxLiteral(uint64_t bytes) { limits_.max_literal = bytes; }
    const Limits& limits() const { return limits_; }
    // Octets of the literal being read that have not come out yet.
    uint64_t literal_left() const { return literal_left_; }
    // Forgets every buffered byte and the response in progress (after
    // STARTTLS: plaintext received before the handshake is never read as if
    // it came over TLS).
    void Reset();
    size_t buffered() const { return in_.buffered(); }
    const std::string& error() const { return error_; }

    // ASCII case-insensitive comparison with an upper-case word.
    static bool Is(std::string_view text, std::string_view upper);

private:
    enum class State {
        kLineStart,  // next: "*", "+" or a tag
        kFirst,      // next: the response's first token (status word?)
        kTokens,     // next: a token, a list bracket or the line end
        kStatusCode, // after a status word: "[code]" or the text
        kStatusText, // after the code: the text
        kLineEnd,    // the text was read: kEnd next
        kLiteral     // literal_left_ octets of a literal follow
    };

    Item Fail(const char* why);
    Item Give(Kind kind, std::string_view text = {}, uint64_t number = 0);
    Item NextLineStart();
    Item NextToken(bool first);
    Item NextStatusCode();
    Item NextStatusText();
    Item NextLiteral();
    // Where the line ends from `from` on ([from, *line_end) is its content,
    // *next the byte after its LF); false when no LF is buffered yet.
    bool FindLineEnd(size_t from, size_t* line_end, size_t* next) const;
    // kNeedMore while `pending` bytes (from in_.start()) may still grow into a
    // token within max_token; else kError with `why`.
    Item NeedMore(size_t pending, const char* why);
    Item CountItem(Kind kind, std::string_view text = {}, uint64_t number = 0);

    Limits limits_;
    ReadBuffer in_; // the bytes received and not yet consumed
    State state_ = State::kLineStart;
    bool tagged_ = false; // the response in progress is tagged
    size_t depth_ = 0;    // open parentheses
    size_t items_ = 0;    // tokens in the response in progress
    uint64_t literal_left_ = 0;
    bool skip_space_ = false; // kStatusText: a space after the code may still come
    bool failed_ = false;
    std::string error_;
};
