/*
 * Turns definition text into ResourceItem records in one pass over its lines. Parse first splits
 * the text into lines, then walks them with one index; legend lines update a pixel table, while a
 * resource line starts an item whose kind decides how its bytes are built. Message and icon
 * resources span several lines, so their branches move that same index on to their closing "end".
 * The free helpers turn tokens into checked numbers and codes and append fixed-layout bytes. Any
 * error goes through one lambda that records the line and drops all items, so callers get either
 * the full list or none.
 */
#include <tools/rescomp/ResourceDefinition.h>

#include <kit/app/BMessage.h>
#include <kit/graphics/GraphicsDefs.h>
#include <kit/storage/BResources.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

// Splits a line into words and quoted texts. A text token keeps its quotes
// off and is marked by `quoted`.
struct Token {
    std::string text;
    // Keeps the text "end" apart from the word end, and the text "5" from the number 5; the number
    // parser refuses quoted tokens.
    bool quoted;
};

// Scans left to right with one index. A quote opens a text only where a token starts, so ab"c is a
// single word, while "a""b" gives two texts without a blank between them. On failure the tokens
// read so far stay in the vector, so callers must check the result before using them.
bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error)
{
    tokens->clear();
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            i++;
            continue;
        }
        if (line[i] != '"') {
            size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                i++;
            tokens->push_back({line.substr(start, i - start), false});
            continue;
        }
        std::string text;
        i++;
        bool closed = false;
        while (i < line.size()) {
            char c = line[i++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '\\') {
                // A backslash as the last character leaves the text unclosed, so this is reported
                // as unterminated rather than as a bad escape.
                if (i >= line.size())
                    break;
                char e = line[i++];
                switch (e) {
                case 'n': text += '\n'; break;
                case 't': text += '\t'; break;
                case '"': text += '"'; break;
                case '\\': text += '\\'; break;
                default: *error = std::string("unknown escape \\") + e; return false;
                }
                continue;
            }
            text += c;
        }
        if (!closed) {
            *error = "unterminated text";
            return false;
        }
        tokens->push_back({text, true});
    }
    return true;
}

// Accepts an unquoted token only if strtoll consumes all of it and the value lies in min..max,
// both included. Base 0 lets the prefix choose the base: 16, 0x10 and 020 all give sixteen.
std::optional<int64> ParseInteger(const Token& token, int64 min, int64 max)
{
    if (token.quoted || token.text.empty())
        return std::nullopt;
    // strtoll reports overflow only through errno and does not reset it on success, so a stale
    // value would reject good numbers.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(token.text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return std::nullopt;
    return value;
}

// Packs four printable characters with the first in the highest byte: "APPV" becomes 0x41505056. A
// shorter or longer text gives no code.
std::optional<type_code> ParseTypeCode(const std::string& text)
{
    if (text.size() != 4)
        return std::nullopt;
    type_code code = 0;
    for (char c : text) {
        if (!std::isprint(static_cast<unsigned char>(c)))
            return std::nullopt;
        code = (code << 8) | static_cast<uint8>(c);
    }
    return code;
}

// Shifts out the lowest byte first, so the stored order does not depend on the host: 0x01020304 is
// appended as 04 03 02 01.
void AppendU32(std::string* out, uint32 value)
{
    for (int i = 0; i < 4; i++)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Pads with NULs up to field bytes. resize would also cut a longer text silently, so callers check
// the length first.
void AppendFixedText(std::string* out, const std::string& text, size_t field)
{
    std::string padded = text;
    padded.resize(field, '\0');
    out->append(padded);
}

// The position in the table is the stored number, from development = 0 to final = 5; reordering
// the names would change the bytes written for existing definitions.
std::optional<uint32> VarietyCode(const std::string& word)
{
    static const std::array<const char*, 6> kNames = {"development", "alpha",         "beta",
                                                      "gamma",       "golden_master", "final"};
    for (size_t i = 0; i < kNames.size(); i++) {
        if (word == kNames[i])
            return static_cast<uint32>(i);
    }
    return std::nullopt;
}

} // namespace

status_t ResourceDefinition::ParseFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fError = std::string("cannot read ") + path;
        return B_ENTRY_NOT_FOUND;
    }
    std::ostringstream text;
    // An empty file adds nothing to the stream, so Parse gets an empty string and returns B_OK
    // with no items.
    text << in.rdbuf();
    return Parse(text.str());
}

status_t ResourceDefinition::Parse(const std::string& text)
{
    fItems.clear();
    fError.clear();

    // Maps each possible byte to a colour index, with -1 for characters not yet defined. A legend
    // line affects only the icons below it, and a later one for the same character replaces the
    // earlier index.
    std::array<int, 256> legend;
    legend.fill(-1);
    legend[static_cast<uint8>('.')] = B_TRANSPARENT_MAGIC_CMAP8;

    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // The file is read in binary mode, so CRLF line ends leave a carriage return that
            // would otherwise count as a pixel in icon rows.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
    }

    // Takes the zero-based index and reports it one higher, as editors count. Clearing the items
    // keeps a half-read list from reaching the caller.
    auto fail = [this](size_t lineIndex, const std::string& what) {
        fError = "line " + std::to_string(lineIndex + 1) + ": " + what;
        fItems.clear();
        return B_BAD_DATA;
    };

    std::vector<Token> tokens;
    std::string error;
    for (size_t n = 0; n < lines.size(); n++) {
        const std::string& line = lines[n];
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;

        // "legend C INDEX ...": C is taken literally, so it may be any
        // printable character but a blank.
        if (line.compare(first, 7, "legend ") == 0) {
            size_t at = line.find_first_not_of(" \t", first + 7);
            if (at == std::string::npos || !std::isgraph(static_cast<unsigned char>(line[at])) ||
                (at + 1 < line.size() && line[at + 1] != ' ' && line[at + 1] != '\t'))
                return fail(n, "legend needs one pixel character");
            // Only the part after the pixel character is tokenized, so a quote or '#' can itself
            // be a pixel. Tokens after the index are ignored, but they must still split cleanly: a
            // description with an unclosed quote fails the line.
            if (!Tokenize(line.substr(at + 1), &tokens, &error) || tokens.empty())
                return fail(n, "legend needs a colour-map index");
            std::optional<int64> index = ParseInteger(tokens[0], 0, 255);
            if (!index)
                return fail(n, "legend index must be 0..255");
            legend[static_cast<uint8>(line[at])] = static_cast<int>(*index);
            continue;
        }

        if (!Tokenize(line, &tokens, &error))
            return fail(n, error);
        if (tokens[0].quoted || tokens[0].text != "resource")
            return fail(n, "expected \"resource\" or \"legend\"");
        if (tokens.size() < 5 || !tokens[3].quoted)
            return fail(n, "expected: resource TYPE ID \"NAME\" KIND ...");

        ResourceItem item;
        std::optional<type_code> type = ParseTypeCode(tokens[1].text);
        if (tokens[1].quoted || !type)
            return fail(n, "the type must be four printable characters");
        std::optional<int64> id = ParseInteger(tokens[2], INT32_MIN, INT32_MAX);
        if (!id)
            return fail(n, "the id must be a 32-bit integer");
        // No escape produces a NUL, so one can only come from a raw byte in the file.
        if (tokens[3].text.find('\0') != std::string::npos)
            return fail(n, "a name cannot hold NUL");
        item.type = *type;
        item.id = static_cast<int32>(*id);
        item.name = tokens[3].text;
        // A copy, because the message branch refills tokens while it reads its field lines.
        const std::string kind = tokens[4].text;
        const size_t args = tokens.size() - 5;

        if (kind == "string") {
            if (args != 1 || !tokens[5].quoted)
                return fail(n, "string takes one text");
            item.data = tokens[5].text;
            item.data.push_back('\0');
        } else if (kind == "uint32") {
            std::optional<int64> value = args == 1 ? ParseInteger(tokens[5], 0, UINT32_MAX) : std::nullopt;
            if (!value)
                return fail(n, "uint32 takes one number 0..4294967295");
            AppendU32(&item.data, static_cast<uint32>(*value));
        } else if (kind == "version") {
            if (args != 7 || !tokens[10].quoted || !tokens[11].quoted)
                return fail(n, "version takes MAJOR MIDDLE MINOR VARIETY INTERNAL \"SHORT\" \"LONG\"");
            // Tokens 5, 6, 7 and 9 are the numbers; token 8 is the variety word. Its code is
            // appended just before the internal number, giving the order major, middle, minor,
            // variety, internal. These 20 bytes and the two text fields make a record of 340
            // bytes.
            for (int i : {5, 6, 7, 9}) {
                std::optional<int64> value = ParseInteger(tokens[i], 0, UINT32_MAX);
                if (!value)
                    return fail(n, "version numbers must be 0..4294967295");
                if (i == 9) {
                    std::optional<uint32> variety = VarietyCode(tokens[8].text);
                    if (!variety)
                        return fail(n, "unknown variety " + tokens[8].text);
                    AppendU32(&item.data, *variety);
                }
                AppendU32(&item.data, static_cast<uint32>(*value));
            }
            // One byte less than each field, so at least one NUL always ends the text.
            if (tokens[10].text.size() > 63 || tokens[11].text.size() > 255)
                return fail(n, "version texts are at most 63 and 255 bytes");
            AppendFixedText(&item.data, tokens[10].text, 64);
            AppendFixedText(&item.data, tokens[11].text, 256);
        } else if (kind == "message") {
            std::optional<int64> what;
            // Six characters are the four of the code plus two apostrophes: 'abcd' gives
            // 0x61626364. If the inner four are not printable, the code stays unset and the line
            // fails below.
            if (args == 1 && tokens[5].text.size() == 6 && tokens[5].text.front() == '\'' &&
                tokens[5].text.back() == '\'') {
                if (std::optional<type_code> code = ParseTypeCode(tokens[5].text.substr(1, 4)))
                    what = *code;
            } else if (args == 1) {
                what = ParseInteger(tokens[5], 0, UINT32_MAX);
            }
            if (!what)
                return fail(n, "message takes its code: a number or 'abcd'");
            BMessage message(static_cast<uint32>(*what));
            bool ended = false;
            // Moves the outer loop's index, so after "end" the outer loop resumes on the line that
            // follows. Blank and '#' lines are allowed between fields.
            while (++n < lines.size()) {
                if (!Tokenize(lines[n], &tokens, &error))
                    return fail(n, error);
                if (tokens.empty() || (!tokens[0].quoted && tokens[0].text.front() == '#'))
                    continue;
                if (tokens.size() == 1 && !tokens[0].quoted && tokens[0].text == "end") {
                    ended = true;
                    break;
                }
                if (tokens.size() != 3 || tokens[0].quoted || !tokens[1].quoted)
                    return fail(n, "expected: string \"FIELD\" \"VALUE\", int32 \"FIELD\" N, or end");
                // Stays in place when the field type is unknown or its value does not fit, so
                // these cases share the error path of a failed add.
                status_t added = B_BAD_VALUE;
                if (tokens[0].text == "string" && tokens[2].quoted) {
                    added = message.AddString(tokens[1].text.c_str(), tokens[2].text.c_str());
                } else if (tokens[0].text == "int32") {
                    std::optional<int64> value = ParseInteger(tokens[2], INT32_MIN, INT32_MAX);
                    if (value)
                        added = message.AddInt32(tokens[1].text.c_str(), static_cast<int32>(*value));
                }
                if (added != B_OK)
                    return fail(n, "bad message field: " + std::string(strerror(added)));
            }
            // Here the index is one past the last line, so the error names the last line that
            // exists.
            if (!ended)
                return fail(n - 1, "message without \"end\"");
            item.data = message.Flatten();
        } else if (kind == "icon") {
            std::optional<int64> width = args == 2 ? ParseInteger(tokens[5], 1, 256) : std::nullopt;
            std::optional<int64> height = args == 2 ? ParseInteger(tokens[6], 1, 256) : std::nullopt;
            if (!width || !height)
                return fail(n, "icon takes WIDTH HEIGHT, each 1..256");
            item.iconWidth = static_cast<int32>(*width);
            item.iconHeight = static_cast<int32>(*height);
            // Kept so that a file ending inside the rows is reported at the icon's own line.
            size_t start = n;
            for (int64 row = 0; row < *height; row++) {
                if (++n >= lines.size())
                    return fail(start, "icon ends before its last row");
                // Rows are taken raw, not tokenized: quotes and '#' are pixels here, and a blank
                // or comment line between rows is an error.
                const std::string& pixels = lines[n];
                size_t from = pixels.find_first_not_of(" \t");
                size_t to = pixels.find_last_not_of(" \t");
                if (from == std::string::npos || int64(to - from + 1) != *width)
                    return fail(n, "an icon row must have exactly " + std::to_string(*width) + " pixel characters");
                for (size_t i = from; i <= to; i++) {
                    int index = legend[static_cast<uint8>(pixels[i])];
                    if (index < 0)
                        return fail(n, std::string("pixel character '") + pixels[i] + "' is not in the legend");
                    item.data.push_back(static_cast<char>(index));
                }
            }
            // Accepts exactly "end" with blanks around it: the last non-blank must sit two places
            // after the first, so "  end" (2 and 4) passes and "ends" does not. The size test
            // comes first because the index may be past the last line.
            if (++n >= lines.size() || lines[n].find_first_not_of(" \t") == std::string::npos ||
                lines[n].substr(lines[n].find_first_not_of(" \t")).rfind("end", 0) != 0 ||
                lines[n].find_last_not_of(" \t") != lines[n].find_first_not_of(" \t") + 2)
                return fail(std::min(n, lines.size() - 1), "icon rows must be followed by \"end\"");
        } else {
            return fail(n, "unknown kind " + kind);
        }
        // By now the index has moved past a message or icon body, so the error names its "end"
        // line.
        if (item.data.size() > BResources::kMaxBlockSize)
            return fail(n, "resource too large");
        fItems.push_back(std::move(item));
    }
    return B_OK;
}
