// Fuzz target: the IMAP response reader.
//
// Input: control bytes, then the bytes a server would send.
//   byte 0     seed for the chunk sizes the bytes are fed in
//   byte 1     which limits (two lowest bits): the defaults, small ones,
//              no literal allowed, literals up to 1000 octets
// The same bytes go through two readers: one with the smallest buffer, fed
// in random small chunks, one with a large buffer fed as much as fits at a
// time. Both must tell the same story (items, literal bytes after merging
// pieces, whether it ends in an error), and every item must keep the
// reader's promises: texts within max_token without NUL or CR, lists
// balanced and within max_depth, items per response within max_items,
// literal pieces only inside a literal and never more than it announced.
#include <mailservice/imap/ImapReader.h>
#include <tests/fuzz/ChunkSizes.h>
#include <tests/fuzz/FuzzInput.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using Kind = ImapReader::Kind;

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "imap_reader: %s\n", what);
        std::abort();
    }
}

// Only the two lowest bits count, so 5 picks the small limits just as 1 does. Cases 2 and 3 change
// the literal limit alone and keep the other defaults.
ImapReader::Limits PickLimits(uint8_t choice)
{
    ImapReader::Limits limits;
    switch (choice & 3) {
    case 1:
        limits.max_token = 16;
        limits.max_depth = 3;
        limits.max_items = 8;
        limits.max_literal = 64;
        break;
    case 2: limits.max_literal = 0; break;
    case 3: limits.max_literal = 1000; break;
    default: break;
    }
    return limits;
}

// What one reader gave, as a string that can be compared: a letter for the kind, the text, a line
// feed. An atom OK becomes "AOK\n". Piece borders and refills are left out, because they depend on
// the cut.
struct Story {
    std::string events;
    bool failed = false;
};

// Pulls items from a reader and hands it input only when it asks for more. Ends when the reader
// wants more and the input is used up, or at the first error. The state kept here is separate from
// the reader's own, so each item is checked against what came before it.
template<typename NextChunk>
Story Read(std::string_view input, const ImapReader::Limits& limits, size_t capacity, NextChunk next_chunk)
{
    ImapReader reader(limits, capacity);
    Story story;
    size_t fed = 0;
    size_t steps = 0;
    bool in_response = false;   // between kUntagged/kTagged and kEnd
    bool in_literal = false;    // between kLiteral and kLiteralEnd
    bool expect_status = false; // a tagged response's first token
    size_t depth = 0;
    size_t items = 0;
    uint64_t literal_size = 0;
    uint64_t literal_out = 0;
    auto plain = [&](std::string_view text) {
        Require(text.size() <= limits.max_token, "text over max_token");
        Require(text.find('\0') == std::string_view::npos, "NUL in a text");
        Require(text.find('\r') == std::string_view::npos, "CR in a text");
        Require(text.find('\n') == std::string_view::npos, "LF in a text");
    };
    auto add = [&](char letter, std::string_view text) {
        story.events += letter;
        story.events += text;
        story.events += '\n';
    };
    // Counts one item against max_items and records it. List brackets and the start of a literal
    // come through here too, with an empty text, so they count as well.
    auto token = [&](char letter, std::string_view text) {
        Require(in_response && !in_literal, "token outside a response");
        Require(++items <= limits.max_items, "items over max_items");
        plain(text);
        add(letter, text);
    };
    for (;;) {
        ImapReader::Item item = reader.Next();
        // Stops a reader that keeps giving items without using input. For 10 bytes the bound is 10
        // * 4 + 1000 = 1040, so the 1040th step aborts.
        Require(++steps < input.size() * 4 + 1000, "reader does not make progress");
        // These kinds leave `expect_status` as it is: the buffer may run dry between a tag and its
        // status, or the response may break off there in an error. The kinds that begin a response
        // or a continuation are checked in the switch.
        if (item.kind != Kind::kNeedMore && item.kind != Kind::kError && item.kind != Kind::kTagged &&
            item.kind != Kind::kUntagged && item.kind != Kind::kContinue) {
            if (expect_status)
                Require(item.kind == Kind::kAtom &&
                            (ImapReader::Is(item.text, "OK") || ImapReader::Is(item.text, "NO") ||
                             ImapReader::Is(item.text, "BAD")),
                        "a tagged response that is no status");
            expect_status = false;
        }
        switch (item.kind) {
        case Kind::kNeedMore: {
            // Input that stops in the middle of a response is no failure; the story simply ends
            // there.
            if (fed == input.size())
                return story;
            reader.WriteSpace();
            Require(reader.WriteSpaceSize() > 0, "asks for more with a full buffer");
            // Feed may take less than it is offered. `fed` moves on by what it took, so the rest
            // is offered again at the next kNeedMore.
            size_t took = reader.Feed(input.substr(fed, next_chunk(input.size() - fed)));
            Require(took > 0, "buffer has room but takes nothing");
            fed += took;
            break;
        }
        case Kind::kContinue:
            Require(!in_response, "continuation inside a response");
            plain(item.text);
            add('+', item.text);
            break;
        case Kind::kUntagged:
        case Kind::kTagged:
            Require(!in_response, "a response begins inside another");
            in_response = true;
            items = 0;
            depth = 0;
            expect_status = item.kind == Kind::kTagged;
            if (item.kind == Kind::kTagged) {
                Require(!item.text.empty() && item.text.size() <= ImapReader::kMaxTag, "bad tag size");
                // The length 4 is given because the set holds a NUL; without it the set would end
                // after the space.
                Require(item.text.find_first_of(std::string_view(" \0\r\n", 4)) == std::string_view::npos,
                        "space, NUL, CR or LF in a tag");
            } else {
                Require(item.text.empty(), "text with '*'");
            }
            add(item.kind == Kind::kTagged ? 'T' : '*', item.text);
            break;
        case Kind::kAtom: token('A', item.text); break;
        case Kind::kNumber:
            Require(item.number <= (uint64_t(1) << 63) - 1, "number over 2^63-1");
            // Not an equality, as leading zeros are allowed: "007" has three digits, its value 7
            // prints as one.
            Require(std::to_string(item.number).size() <= item.text.size(), "number and digits disagree");
            token('N', item.text);
            break;
        case Kind::kQuoted: token('Q', item.text); break;
        case Kind::kCode: token('C', item.text); break;
        case Kind::kText:
            // Checked here and not through `token`, so this text does not count against max_items,
            // and it may not stand inside a list.
            Require(in_response && !in_literal && depth == 0, "text outside a status response");
            plain(item.text);
            add('X', item.text);
            break;
        case Kind::kListBegin:
            token('(', {});
            Require(++depth <= limits.max_depth, "depth over max_depth");
            break;
        case Kind::kListEnd:
            token(')', {});
            Require(depth > 0, "')' without '('");
            --depth;
            break;
        case Kind::kLiteral:
            // Comes before `in_literal` is set, because `token` refuses anything inside a literal.
            // A literal of five octets, hello, is recorded as "L\n5:hello\n" however many pieces
            // it arrives in.
            token('L', {});
            Require(item.number <= limits.max_literal, "literal over max_literal");
            in_literal = true;
            literal_size = item.number;
            literal_out = 0;
            story.events += std::to_string(item.number) + ":";
            break;
        case Kind::kLiteralData:
            Require(in_literal, "literal bytes outside a literal");
            Require(!item.text.empty(), "empty literal piece");
            literal_out += item.text.size();
            Require(literal_out <= literal_size, "more literal bytes than announced");
            // The announced size less what is left is what the reader has gone through. With 10
            // announced and 6 left, the pieces so far may hold 4 octets at most.
            Require(literal_size - reader.literal_left() >= literal_out, "pieces outrun what was read");
            story.events += item.text;
            break;
        case Kind::kLiteralEnd:
            Require(in_literal && reader.literal_left() == 0, "literal ends early");
            in_literal = false;
            story.events += "\n";
            break;
        case Kind::kEnd:
            Require(in_response && !in_literal && depth == 0, "line end inside a list or a literal");
            in_response = false;
            story.events += "$\n";
            break;
        case Kind::kError:
            Require(!reader.error().empty(), "error without a reason");
            // A second call must give the error again, so a caller that goes on after a failure
            // gets no more items.
            Require(reader.Next().kind == Kind::kError, "error is not sticky");
            story.failed = true;
            return story;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t seed = 0, choice = 0;
    if (!in.Byte(&seed) || !in.Byte(&choice))
        return 0;
    // Both readers get the same limits; otherwise a difference between the stories would say
    // nothing about the cut.
    const ImapReader::Limits limits = PickLimits(choice);
    const std::string_view input = in.Rest();

    Story chunked = Read(input, limits, 0, ChunkSizes(seed));
    Story whole = Read(input, limits, 96 * 1024, [](size_t left) { return left; });

    Require(chunked.failed == whole.failed, "chunking changes whether the input is refused");
    // Holds for refused input as well: the items given before the error must be the same in both
    // stories.
    Require(chunked.events == whole.events, "chunking changes what is read");
    return 0;
}
