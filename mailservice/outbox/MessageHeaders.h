// MessageHeaders: the header section of an RFC 5322 message, unfolded.
//
// Input is untrusted: lines that are not "name: value" (an mbox "From " line,
// garbage) are skipped; values keep their bytes apart from the folding line
// breaks, which are removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class MessageHeaders {
public:
    struct Field {
        std::string name;  // as written
        std::string value; // unfolded, leading white space removed
    };

    // Offset of the first body byte (just past the empty line that ends the
    // header section, LF or CRLF), or npos when `data` holds no such line.
    static size_t HeaderEnd(std::string_view data);

    // Parses the header section `section` (everything before the body).
    explicit MessageHeaders(std::string_view section);

    // Values of every field named `name` (case-insensitive), in order.
    std::vector<std::string> Values(std::string_view name) const;

    const std::vector<Field>& fields() const { return fFields; }

    // True when a header line (its first bytes) starts the field `name`,
    // case-insensitive, white space allowed before the colon.
    static bool LineIsField(std::string_view line, std::string_view name);

private:
    std::vector<Field> fFields;
};
