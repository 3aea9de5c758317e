/*
 * Splits the bytes of an IMAP connection into items, one per call, as a state machine over a
 * single buffer. A line's first bytes pick the path: a status word leads through a code and a text
 * to the line end, other responses are read token by token, and a literal is a detour that returns
 * to the tokens. A token whose end is not buffered yet is left unconsumed, and the next call scans
 * it again from its start. Item texts are mostly views into the buffer, some rewritten in place,
 * so a caller must use them before it reads on.
 */
#include <mailservice/imap/ImapReader.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kMaxNumber = (uint64_t(1) << 63) - 1; // number64 (RFC 9051)
constexpr size_t kMaxLiteralHead = 24;                   // "{" 19 digits "}" CRLF, and room

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// ASTRING-CHAR but '+' (RFC 9051 "tag").
bool IsTagChar(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    // strchr would also match its string's terminating NUL, but the range test above has already
    // refused that byte.
    return std::strchr("(){%*\"\\+", c) == nullptr;
}

// What an atom may hold here: ATOM-CHAR, and also ']' (astring), '\'
// (flags), '%' and '*' (LIST's wildcards, "\*"). '[' opens a section
// (BODY[...]) that runs to its ']'.
bool IsAtomChar(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return c != '(' && c != ')' && c != '{' && c != '"';
}

// Where a word may stop. A quote or a '{' is not among these, so one in the middle of a word is an
// error in NextToken, not the start of a new token.
bool EndsAtom(char c)
{
    return c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n';
}

// Parses all-digit `s` into *value; false when it exceeds kMaxNumber.
bool ParseNumber(std::string_view s, uint64_t* value)
{
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps. With 922337203685477580 in v, a further 7
        // gives exactly 2^63-1 and passes, while an 8 is refused.
        if (v > (kMaxNumber - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

bool AllDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

bool HasNulOrCr(std::string_view s)
{
    return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

} // namespace

ImapReader::ImapReader() : ImapReader(Limits(), kDefaultCapacity) { }

// A token is consumed only once its end is buffered, so the buffer must hold the longest one
// whole. A quoted string of max_token escaped characters takes two bytes for each, hence the
// factor; with the default 8192 the floor is 16448 bytes.
ImapReader::ImapReader(Limits limits, size_t capacity)
    : limits_(limits), in_(std::max(capacity, limits.max_token * 2 + 64))
{
}

bool ImapReader::Is(std::string_view text, std::string_view upper)
{
    if (text.size() != upper.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i])
            return false;
    }
    return true;
}

// Leaves failed_, error_ and the limits alone: a reader that has failed goes on answering kError
// after this.
void ImapReader::Reset()
{
    in_.Clear();
    state_ = State::kLineStart;
    tagged_ = false;
    depth_ = 0;
    items_ = 0;
    literal_left_ = 0;
    skip_space_ = false;
}

ImapReader::Item ImapReader::Fail(const char* why)
{
    failed_ = true;
    if (error_.empty())
        error_ = why;
    return {Kind::kError, error_};
}

ImapReader::Item ImapReader::Give(Kind kind, std::string_view text, uint64_t number)
{
    return {kind, text, number};
}

ImapReader::Item ImapReader::CountItem(Kind kind, std::string_view text, uint64_t number)
{
    // Brackets, codes and literal heads count like words; tags, texts, literal pieces and line
    // ends go through Give and do not.
    if (++items_ > limits_.max_items)
        return Fail("too many items in one response");
    return Give(kind, text, number);
}

ImapReader::Item ImapReader::NeedMore(size_t pending, const char* why)
{
    // The two extra bytes leave room for a CRLF after a text of full length: with max_token 8192,
    // 8194 pending bytes still wait and 8195 fail.
    if (pending > limits_.max_token + 2)
        return Fail(why);
    return {Kind::kNeedMore, {}};
}

bool ImapReader::FindLineEnd(size_t from, size_t* line_end, size_t* next) const
{
    const char* base = in_.data();
    const void* lf = std::memchr(base + from, '\n', in_.end() - from);
    if (!lf)
        return false;
    // The test pos > from keeps the look back inside the range when the LF is its first byte. One
    // CR before the LF is cut off; any other stays in the content, where the callers refuse it.
    size_t pos = static_cast<size_t>(static_cast<const char*>(lf) - base);
    *next = pos + 1;
    *line_end = (pos > from && base[pos - 1] == '\r') ? pos - 1 : pos;
    return true;
}

ImapReader::Item ImapReader::Next()
{
    if (failed_)
        return {Kind::kError, error_};
    switch (state_) {
    case State::kLineStart: return NextLineStart();
    case State::kFirst: return NextToken(true);
    case State::kTokens: return NextToken(false);
    case State::kStatusCode: return NextStatusCode();
    case State::kStatusText: return NextStatusText();
    // The line end was consumed together with the text, so this kEnd needs no further byte and
    // comes out even when the buffer is empty.
    case State::kLineEnd: state_ = State::kLineStart; return Give(Kind::kEnd);
    case State::kLiteral: return NextLiteral();
    }
    return Fail("bad reader state");
}

ImapReader::Item ImapReader::NextLineStart()
{
    if (in_.start() == in_.end())
        return {Kind::kNeedMore, {}};
    const char* base = in_.data();
    tagged_ = false;
    depth_ = 0;
    items_ = 0;
    skip_space_ = false;
    if (base[in_.start()] == '+') {
        size_t line_end = 0, next = 0;
        // The leading "+ " does not count against the bound. With fewer than two bytes buffered
        // the unsigned subtraction would wrap, hence the test.
        if (!FindLineEnd(in_.start(), &line_end, &next))
            return NeedMore(in_.buffered() > 2 ? in_.buffered() - 2 : 0, "continuation line too long");
        std::string_view text(base + in_.start() + 1, line_end - in_.start() - 1);
        if (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        // NeedMore bounds only an unfinished line. One that was buffered complete with its LF has
        // not been measured yet, so its length is checked here.
        if (text.size() > limits_.max_token)
            return Fail("continuation line too long");
        if (HasNulOrCr(text))
            return Fail("NUL or bare CR in a continuation line");
        in_.SetStart(next);
        return Give(Kind::kContinue, text);
    }
    if (base[in_.start()] == '*') {
        if (in_.start() + 1 == in_.end())
            return {Kind::kNeedMore, {}};
        if (base[in_.start() + 1] != ' ')
            return Fail("'*' not followed by a space");
        in_.Skip(2);
        state_ = State::kFirst;
        return Give(Kind::kUntagged);
    }
    size_t i = in_.start();
    // Stops at 65 tag bytes at the latest: a tag of 64 passes, and a longer one is refused without
    // waiting for its end.
    while (i < in_.end() && i - in_.start() <= kMaxTag && IsTagChar(base[i]))
        ++i;
    if (i - in_.start() > kMaxTag)
        return Fail("tag too long");
    if (i == in_.end())
        return {Kind::kNeedMore, {}};
    if (i == in_.start() || base[i] != ' ')
        return Fail("not an IMAP response");
    std::string_view tag(base + in_.start(), i - in_.start());
    in_.SetStart(i + 1);
    tagged_ = true;
    state_ = State::kFirst;
    return Give(Kind::kTagged, tag);
}

// Reads one token after any run of spaces. "first" marks the token that opens a response: it must
// be a word or a number, and a status word there sends the rest of the line to NextStatusCode.
ImapReader::Item ImapReader::NextToken(bool first)
{
    char* base = in_.data();
    while (in_.start() < in_.end() && base[in_.start()] == ' ')
        in_.Skip(1);
    if (in_.start() == in_.end())
        return {Kind::kNeedMore, {}};
    const char c = base[in_.start()];

    if (c == '\r' || c == '\n') {
        if (c == '\r') {
            if (in_.start() + 1 == in_.end())
                return {Kind::kNeedMore, {}};
            if (base[in_.start() + 1] != '\n')
                return Fail("bare CR in a response");
        }
        if (first)
            return Fail("empty response");
        if (depth_ > 0)
            return Fail("a response ends inside parentheses");
        in_.Skip(c == '\r' ? 2 : 1);
        state_ = State::kLineStart;
        return Give(Kind::kEnd);
    }
    if (first && !IsAtomChar(c))
        return Fail("a response begins with neither a word nor a number");
    if (c == '(') {
        // With the default max_depth of 16, sixteen lists may be open at once and the seventeenth
        // '(' fails.
        if (depth_ == limits_.max_depth)
            return Fail("parentheses nested too deep");
        ++depth_;
        in_.Skip(1);
        state_ = State::kTokens;
        return CountItem(Kind::kListBegin);
    }
    if (c == ')') {
        if (depth_ == 0)
            return Fail("')' without its '('");
        --depth_;
        in_.Skip(1);
        state_ = State::kTokens;
        return CountItem(Kind::kListEnd);
    }
    if (c == '"') {
        size_t i = in_.start() + 1;
        size_t length = 0;
        // i walks the buffered bytes while length counts characters after unescaping, so an
        // escaped quote adds two to i and one to length. Nothing may be rewritten during this
        // scan: when the closing quote is missing, the next call starts over at the opening one
        // and must find the escapes intact.
        for (;;) {
            if (length > limits_.max_token)
                return Fail("quoted string too long");
            if (i == in_.end())
                return NeedMore(length, "quoted string too long");
            char q = base[i];
            if (q == '"')
                break;
            if (q == '\r' || q == '\n' || q == '\0')
                return Fail("line end or NUL in a quoted string");
            if (q == '\\') {
                if (i + 1 == in_.end())
                    return NeedMore(length, "quoted string too long");
                if (base[i + 1] != '"' && base[i + 1] != '\\')
                    return Fail("bad escape in a quoted string");
                ++i;
            }
            ++i;
            ++length;
        }
        if (length > limits_.max_token)
            return Fail("quoted string too long");
        // Unescape in place: the output never outruns the input.
        size_t out = in_.start() + 1;
        for (size_t p = in_.start() + 1; p < i; ++p) {
            // The byte after a backslash is copied without being looked at, so the second of two
            // backslashes does not begin another escape.
            if (base[p] == '\\')
                ++p;
            base[out++] = base[p];
        }
        std::string_view text(base + in_.start() + 1, out - in_.start() - 1);
        in_.SetStart(i + 1);
        state_ = State::kTokens;
        return CountItem(Kind::kQuoted, text);
    }
    if (c == '{') {
        size_t i = in_.start() + 1;
        // The bound ends the scan after 23 digits, so an endless run of them is refused instead of
        // waited for. Shorter numbers that are still above 2^63-1 are left to ParseNumber.
        while (i < in_.end() && IsDigit(base[i]) && i - in_.start() < kMaxLiteralHead)
            ++i;
        if (i - in_.start() >= kMaxLiteralHead)
            return Fail("literal size too large");
        if (i == in_.end())
            return {Kind::kNeedMore, {}};
        if (i == in_.start() + 1 || base[i] != '}')
            return Fail("bad literal size");
        uint64_t size = 0;
        if (!ParseNumber(std::string_view(base + in_.start() + 1, i - in_.start() - 1), &size))
            return Fail("literal size too large");
        size_t after = i + 1;
        if (after == in_.end() || (base[after] == '\r' && after + 1 == in_.end()))
            return {Kind::kNeedMore, {}};
        if (base[after] == '\r')
            ++after;
        if (base[after] != '\n')
            return Fail("a literal's size not followed by its line end");
        if (size > limits_.max_literal)
            return Fail("literal larger than allowed");
        // The head is consumed only now, together with its line end, so literal_left_ counts from
        // the literal's first octet: after "{5}" and CRLF the next five octets are content,
        // whatever they are.
        in_.SetStart(after + 1);
        literal_left_ = size;
        state_ = State::kLiteral;
        return CountItem(Kind::kLiteral, {}, size);
    }
    // IsAtomChar accepts '~', so this has to come before the word scan; further on in a word the
    // character is allowed.
    if (c == '~')
        return Fail("a binary literal, which was never asked for");
    if (!IsAtomChar(c))
        return Fail("a byte that begins no token");

    size_t i = in_.start();
    while (i < in_.end() && i - in_.start() <= limits_.max_token) {
        char a = base[i];
        if (EndsAtom(a))
            break;
        if (a == '[') {
            // A section, e.g. BODY[HEADER.FIELDS (FROM TO)]: to its ']'.
            size_t j = i + 1;
            // Inside the brackets, spaces and parentheses do not end the word, so the whole
            // section stays in one kAtom. A line end or NUL stops the search and fails below.
            while (j < in_.end() && base[j] != ']' && base[j] != '\r' && base[j] != '\n' && base[j] != '\0' &&
                   j - in_.start() <= limits_.max_token)
                ++j;
            if (j == in_.end() || j - in_.start() > limits_.max_token) {
                // With i at j one of the outer loop's two conditions is now false, so the continue
                // leaves the loop.
                i = j;
                continue; // the bound and the need for more are judged below
            }
            if (base[j] != ']')
                return Fail("a '[' without its ']' in a response");
            // The scan goes on behind the ']', so BODY[]<0> is one word too.
            i = j + 1;
            continue;
        }
        if (!IsAtomChar(a))
            return Fail("a byte that may not be in a word");
        ++i;
    }
    if (i - in_.start() > limits_.max_token)
        return Fail("word too long");
    // A word is complete only when the byte that ends it is buffered: "FET" may still become
    // "FETCH".
    if (i == in_.end())
        return NeedMore(i - in_.start(), "word too long");
    std::string_view word(base + in_.start(), i - in_.start());
    // The ending byte stays in the buffer, since the next call has to see a ')' or the line end
    // for itself.
    in_.SetStart(i);
    state_ = State::kTokens;
    if (first) {
        bool status = Is(word, "OK") || Is(word, "NO") || Is(word, "BAD");
        if (tagged_ && !status)
            return Fail("a tagged response that is not OK, NO or BAD");
        if (status || Is(word, "BYE") || Is(word, "PREAUTH")) {
            // i is below the buffered end here, so base[i] can be read. Without this test
            // NextStatusCode would take the parenthesis for the beginning of the text.
            if (base[i] == '(' || base[i] == ')')
                return Fail("a parenthesis after a status word");
            state_ = State::kStatusCode;
            return CountItem(Kind::kAtom, word);
        }
    }
    // Digits mixed with anything else, as in "1:5", stay an atom.
    if (AllDigits(word)) {
        uint64_t value = 0;
        if (!ParseNumber(word, &value))
            return Fail("number too large");
        return CountItem(Kind::kNumber, word, value);
    }
    return CountItem(Kind::kAtom, word);
}

// After a status word: " [code] text", " text", or nothing.
ImapReader::Item ImapReader::NextStatusCode()
{
    const char* base = in_.data();
    if (in_.start() == in_.end())
        return {Kind::kNeedMore, {}};
    size_t at = in_.start();
    if (base[at] == ' ') {
        if (at + 1 == in_.end())
            return {Kind::kNeedMore, {}};
        ++at;
    }
    if (base[at] != '[') {
        in_.SetStart(at); // the text begins here (or the line ends)
        state_ = State::kStatusText;
        return NextStatusText();
    }
    size_t close = at + 1;
    // close - at counts the '[' as well, hence the + 1: a code of exactly max_token bytes passes
    // and one byte more fails.
    while (close < in_.end() && base[close] != ']' && base[close] != '\n' && close - at <= limits_.max_token + 1)
        ++close;
    if (close - at > limits_.max_token + 1)
        return Fail("response code too long");
    if (close == in_.end())
        return NeedMore(close - at - 1, "response code too long");
    if (base[close] != ']')
        return Fail("a response code without its ']'");
    std::string_view code(base + at + 1, close - at - 1);
    if (HasNulOrCr(code))
        return Fail("NUL or bare CR in a response code");
    in_.SetStart(close + 1);
    state_ = State::kStatusText;
    // When the code ends right at the end of the buffered bytes, its following space may come with
    // the next read. The code is handed out now and skip_space_ makes NextStatusText drop that
    // space, so the text is the same however the bytes were split.
    if (in_.start() < in_.end() && base[in_.start()] == ' ')
        in_.Skip(1);
    else if (in_.start() == in_.end())
        skip_space_ = true;
    return CountItem(Kind::kCode, code);
}

ImapReader::Item ImapReader::NextStatusText()
{
    const char* base = in_.data();
    if (skip_space_) {
        if (in_.start() == in_.end())
            return {Kind::kNeedMore, {}};
        skip_space_ = false;
        if (base[in_.start()] == ' ')
            in_.Skip(1);
    }
    size_t line_end = 0, next = 0;
    if (!FindLineEnd(in_.start(), &line_end, &next))
        return NeedMore(in_.buffered(), "response text too long");
    std::string_view text(base + in_.start(), line_end - in_.start());
    if (text.size() > limits_.max_token)
        return Fail("response text too long");
    if (HasNulOrCr(text))
        return Fail("NUL or bare CR in a response text");
    in_.SetStart(next);
    state_ = State::kLineEnd;
    return Give(Kind::kText, text);
}

// Hands out what is buffered of the literal, CRLF turned into LF in place.
ImapReader::Item ImapReader::NextLiteral()
{
    // Tested before the buffer is looked at, so the end is reported even when nothing more has
    // arrived. A literal of size 0 comes straight here and yields no kLiteralData.
    if (literal_left_ == 0) {
        state_ = State::kTokens;
        return Give(Kind::kLiteralEnd);
    }
    char* base = in_.data();
    const size_t avail = static_cast<size_t>(std::min<uint64_t>(in_.buffered(), literal_left_));
    if (avail == 0)
        return {Kind::kNeedMore, {}};
    const size_t stop = in_.start() + avail;
    const bool literal_ends_here = avail == literal_left_;
    const size_t out_begin = in_.start();
    size_t out = in_.start();
    size_t p = in_.start();
    // out trails p by the number of CRs dropped so far, and each run up to the next CR is moved
    // down over that gap; the ranges can overlap, hence memmove. In mid-literal the five bytes a
    // CR LF b CR come out as a LF b: the first CR is dropped and the last one stays in the buffer.
    while (p < stop) {
        const void* cr = std::memchr(base + p, '\r', stop - p);
        size_t run_end = cr ? static_cast<size_t>(static_cast<const char*>(cr) - base) : stop;
        if (out != p)
            std::memmove(base + out, base + p, run_end - p);
        out += run_end - p;
        p = run_end;
        if (p == stop)
            break;
        // base[p] is a CR.
        if (p + 1 < stop) {
            // A CR before anything but LF is content. In CR CR LF the first is kept and the second
            // dropped.
            if (base[p + 1] != '\n')
                base[out++] = '\r';
            ++p; // a CR before LF is dropped; the LF is the next run's
            continue;
        }
        // The literal's last octet is a CR. An LF behind it would belong to the response, not to
        // the literal, so the CR is given out as content instead of being held back.
        if (literal_ends_here) {
            base[out++] = '\r';
            ++p;
        }
        break; // else held back: an LF may follow
    }
    // Counts octets consumed, not octets handed out: a dropped CR is included, while one held back
    // is not, since it stays buffered and begins the next piece.
    literal_left_ -= p - in_.start();
    in_.SetStart(p);
    // Happens when the one byte available is a CR that is held back; an empty piece is never given
    // out.
    if (out == out_begin)
        return {Kind::kNeedMore, {}};
    return Give(Kind::kLiteralData, std::string_view(base + out_begin, out - out_begin));
}
