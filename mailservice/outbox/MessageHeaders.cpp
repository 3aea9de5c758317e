/*
 * Finds where a message's header section ends and turns that section into a list of unfolded name
 * and value pairs. HeaderEnd gives the offset of the body, and the constructor takes the bytes
 * before it and fills fFields once, in message order. Values then reads that list, while
 * LineIsField tests a single raw line without any parsing. Names are compared through EqualNoCase
 * in both.
 */
#include <mailservice/outbox/MessageHeaders.h>

#include <strings.h>

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsWsp(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

size_t MessageHeaders::HeaderEnd(std::string_view data)
{
    // An empty first line means an empty header section.
    if (data.starts_with("\n"))
        return 1;
    if (data.starts_with("\r\n"))
        return 2;
    for (size_t pos = data.find('\n'); pos != std::string_view::npos; pos = data.find('\n', pos + 1)) {
        // In "A: b\n\nHi" the newline at 4 is followed by one at 5, so 6 is returned, the offset
        // of "H". Where the data stops right after a newline nothing matches: the empty line may
        // still be to come.
        if (pos + 1 < data.size() && data[pos + 1] == '\n')
            return pos + 2;
        if (pos + 2 < data.size() && data[pos + 1] == '\r' && data[pos + 2] == '\n')
            return pos + 3;
    }
    return std::string_view::npos;
}

MessageHeaders::MessageHeaders(std::string_view section)
{
    bool open = false; // the last field may take continuation lines
    size_t pos = 0;
    while (pos < section.size()) {
        size_t nl = section.find('\n', pos);
        size_t end = nl == std::string_view::npos ? section.size() : nl;
        std::string_view line = section.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            break;
        // A continuation keeps its leading white space, so "Subject: a" followed by " b" gives "a
        // b". After a skipped line `open` is false and its continuations are dropped too;
        // otherwise they would be glued to the last good field.
        if (IsWsp(line[0])) {
            if (open)
                fFields.back().value.append(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            open = false;
            continue;
        }
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && IsWsp(name.back()))
            name.remove_suffix(1);
        // An mbox line such as "From bob Mon 10:00" does hold a colon, but the text before it has
        // inner spaces, so it is not taken for a field.
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
            open = false;
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && IsWsp(value.front()))
            value.remove_prefix(1);
        fFields.push_back({std::string(name), std::string(value)});
        open = true;
    }
}

std::vector<std::string> MessageHeaders::Values(std::string_view name) const
{
    std::vector<std::string> out;
    for (const Field& f : fFields)
        if (EqualNoCase(f.name, name))
            out.push_back(f.value);
    return out;
}

bool MessageHeaders::LineIsField(std::string_view line, std::string_view name)
{
    if (line.size() < name.size() || !EqualNoCase(line.substr(0, name.size()), name))
        return false;
    size_t i = name.size();
    while (i < line.size() && IsWsp(line[i]))
        i++;
    // The colon is what makes a prefix a match: "Tomato: x" begins with "To", yet has an "m" where
    // the colon must be.
    return i < line.size() && line[i] == ':';
}
