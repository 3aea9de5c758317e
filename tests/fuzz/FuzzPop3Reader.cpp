// Fuzz target: the POP3 response reader.
//
// Input: control bytes, then the bytes a server would send.
//   byte 0     seed for the chunk sizes the bytes are fed in
//   byte 1     k = byte 1 % 17: how many plan bytes follow
//   k bytes    what the client expects after each "+OK", two bits per
//              status, lowest first, repeating: 0/3 another status,
//              1 a multi-line list (CAPA, UIDL), 2 a body (RETR)
// The same bytes go through two readers: one fed in random small chunks,
// one fed as much as fits at a time. Both must tell the same story
// (statuses, lines, body bytes after merging pieces, the end marks, whether
// it ends in an error), and every item must respect the reader's promises.
#include <mailservice/pop3/Pop3Reader.h>
#include <tests/fuzz/ChunkSizes.h>
#include <tests/fuzz/FuzzInput.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "pop3_reader: %s\n", what);
        std::abort();
    }
}

struct Story {
    std::string events;                  // one letter per item, body bytes merged
    size_t open_run = std::string::npos; // where the body bytes read last began
    bool failed = false;
};

// Feeds `input` into a reader in chunks from `next_chunk` and records what
// comes out. `plan` picks the mode after each +OK.
template<typename NextChunk>
Story Read(std::string_view input, std::string_view plan, size_t capacity, NextChunk next_chunk)
{
    Pop3Reader reader(capacity);
    Story story;
    unsigned status_count = 0;
    size_t fed = 0;
    size_t steps = 0;
    bool in_data = false;
    for (;;) {
        Pop3Reader::Item item = reader.Next();
        Require(++steps < input.size() * 4 + 1000, "reader does not make progress");
        switch (item.kind) {
        case Pop3Reader::Kind::kNeedMore: {
            if (fed == input.size()) {
                // How much of an unfinished body line is handed out depends
                // on the buffer; leave the last run of body bytes out.
                if (story.open_run != std::string::npos)
                    story.events.resize(story.open_run);
                return story;
            }
            reader.WriteSpace(); // as the session does before it reads: makes room
            Require(reader.WriteSpaceSize() > 0, "asks for more with a full buffer");
            size_t want = next_chunk(input.size() - fed);
            size_t took = reader.Feed(input.substr(fed, want));
            Require(took > 0, "buffer has room but takes nothing");
            fed += took;
            break;
        }
        case Pop3Reader::Kind::kOk:
        case Pop3Reader::Kind::kErr:
        case Pop3Reader::Kind::kContinue: {
            Require(!in_data, "status inside a body");
            Require(item.text.size() <= Pop3Reader::kMaxLine, "status text over the line limit");
            Require(item.text.find('\0') == std::string_view::npos, "NUL in a status");
            Require(item.text.find('\r') == std::string_view::npos, "CR in a status");
            Require(item.text.find('\n') == std::string_view::npos, "LF in a status");
            story.events += item.kind == Pop3Reader::Kind::kOk ? "+" : item.kind == Pop3Reader::Kind::kErr ? "-" : "*";
            story.events += item.text;
            story.events += '\n';
            if (item.kind == Pop3Reader::Kind::kOk) {
                unsigned choice = 0;
                if (!plan.empty()) {
                    size_t slot = status_count % (plan.size() * 4);
                    choice = (static_cast<uint8_t>(plan[slot / 4]) >> (2 * (slot % 4))) & 3;
                }
                ++status_count;
                if (choice == 1)
                    reader.Expect(Pop3Reader::Mode::kLines);
                if (choice == 2) {
                    reader.Expect(Pop3Reader::Mode::kData);
                    in_data = true;
                }
            }
            break;
        }
        case Pop3Reader::Kind::kLine:
            Require(reader.mode() == Pop3Reader::Mode::kLines, "line outside a list");
            Require(item.text.size() <= Pop3Reader::kMaxLine, "line over the limit");
            Require(item.text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos,
                    "NUL, CR or LF in a list line");
            story.events += "L";
            story.events += item.text;
            story.events += '\n';
            break;
        case Pop3Reader::Kind::kData:
            Require(in_data, "body bytes outside a body");
            Require(!item.text.empty(), "empty body piece");
            Require(item.text.size() <= capacity + Pop3Reader::kMaxLine * 2 + 16, "piece larger than the buffer");
            if (story.open_run == std::string::npos) {
                story.open_run = story.events.size();
                story.events += "D";
            }
            story.events += item.text;
            break;
        case Pop3Reader::Kind::kEnd:
            Require(reader.mode() == Pop3Reader::Mode::kStatus, "end without a return to status mode");
            in_data = false;
            story.open_run = std::string::npos;
            story.events += "E\n";
            break;
        case Pop3Reader::Kind::kError:
            Require(!reader.error().empty(), "error without a reason");
            Require(reader.Next().kind == Pop3Reader::Kind::kError, "error is not sticky");
            story.failed = true;
            return story;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t seed = 0, k = 0;
    std::string_view plan;
    if (!in.Byte(&seed) || !in.Byte(&k) || !in.Bytes(k % 17, &plan))
        return 0;
    const std::string_view input = in.Rest();

    Story chunked = Read(input, plan, 0, ChunkSizes(seed));
    Story whole = Read(input, plan, 96 * 1024, [](size_t left) { return left; });

    Require(chunked.failed == whole.failed, "chunking changes whether the input is refused");
    Require(chunked.events == whole.events, "chunking changes what is read");
    return 0;
}
