/*
 * Splits an address header value in one pass over its characters. Parse fills two Collectors, one
 * with the text outside angle brackets and one with the text inside; at each separator and at the
 * end, finish picks one of them, stores it unless empty and resets the state for the next address.
 * Malformed input is not reported.
 */
#include <mailservice/outbox/AddressList.h>

namespace {

// Collects the text of one address, dropping white space outside quotes
// except where it separates two words (so "John Doe j@x" stays invalid).
class Collector {
public:
    void Add(char c, bool quoted)
    {
        if (!quoted && (c == ' ' || c == '\t')) {
            fPendingSpace = !fText.empty();
            return;
        }
        if (fPendingSpace && !fText.empty()) {
            char last = fText.back();
            if (last != '.' && last != '@' && c != '.' && c != '@')
                fText.push_back(' ');
        }
        fPendingSpace = false;
        fText.push_back(c);
    }
    void Clear()
    {
        fText.clear();
        fPendingSpace = false;
    }
    const std::string& text() const { return fText; }

private:
    std::string fText;
    bool fPendingSpace = false;
};

} // namespace

std::vector<std::string> AddressList::Parse(std::string_view value)
{
    std::vector<std::string> out;
    Collector plain, angle;
    bool inAngle = false, hadAngle = false;

    auto finish = [&]() {
        // Brackets win even when empty, so "Bob <>" gives no address rather than "Bob".
        std::string address = hadAngle ? angle.text() : plain.text();
        // Obsolete source route: "<@relay1,@relay2:user@host>".
        if (hadAngle && !address.empty() && address[0] == '@') {
            size_t colon = address.find(':');
            address = colon == std::string::npos ? std::string() : address.substr(colon + 1);
        }
        if (!address.empty())
            out.push_back(address);
        plain.Clear();
        angle.Clear();
        inAngle = hadAngle = false;
    };

    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        Collector& target = inAngle ? angle : plain;
        if (c == '"') {
            target.Add(c, true);
            for (i++; i < value.size() && value[i] != '"'; i++) {
                // Backslash and escaped character are both kept, so an escaped quote does not end
                // the string and a quoted local part stays as written.
                if (value[i] == '\\' && i + 1 < value.size())
                    target.Add(value[i++], true);
                target.Add(value[i], true);
            }
            if (i < value.size())
                target.Add('"', true);
            continue;
        }
        if (c == '(') {
            int depth = 1;
            for (i++; i < value.size() && depth > 0; i++) {
                if (value[i] == '\\')
                    i++;
                else if (value[i] == '(')
                    depth++;
                else if (value[i] == ')')
                    depth--;
            }
            // The loop has stepped past the closing ')'; one step back lets the outer loop's own
            // increment land on the next character. The comment then counts as a space.
            i--;
            target.Add(' ', false);
            continue;
        }
        if (inAngle) {
            if (c == '>') {
                inAngle = false;
                hadAngle = true;
            } else {
                angle.Add(c, false);
            }
            continue;
        }
        switch (c) {
        case '<':
            inAngle = true;
            angle.Clear();
            break;
        case ',':
        case ';': finish(); break;
        case ':':
            // A group's display name: the members follow.
            plain.Clear();
            hadAngle = false;
            break;
        default:
            // Text after '>' is ignored up to the next separator.
            if (!hadAngle)
                plain.Add(c, false);
            break;
        }
    }
    if (inAngle)
        hadAngle = true; // unterminated "<addr": take what is there
    // The last address has no separator after it; after a trailing comma this adds nothing.
    finish();
    return out;
}
