/*
 * Writes and reads the block of text lines that carries a message's sender and recipients ahead of
 * the message itself. Serialize and Parse share the line prefixes below; Parse accepts no other
 * lines, and reports the offset at which the message starts. ValidAddress and SameMailbox supply
 * the rules for what an address may hold and when two are the same.
 */
#include <mailservice/outbox/Envelope.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::string_view kBegin = "X-Vexamund-Envelope: 1";
constexpr std::string_view kEnd = "X-Vexamund-Envelope: end";
constexpr std::string_view kFrom = "X-Vexamund-Envelope-From: ";
constexpr std::string_view kTo = "X-Vexamund-Envelope-To: ";

} // namespace

// Not the full address grammar: it refuses what would break an envelope line or a bracketed
// address, namely control characters, '<', '>' and unquoted spaces. The last '@' outside quotes
// must have text on both sides, so "@x" and "a@" fail, as does an unclosed quote.
bool Envelope::ValidAddress(std::string_view address)
{
    if (address.empty() || address.size() > 254)
        return false;
    bool quoted = false;
    size_t at = std::string_view::npos;
    for (size_t i = 0; i < address.size(); i++) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>')
            return false;
        if (c == '"')
            quoted = !quoted;
        else if (c == ' ' && !quoted)
            return false;
        else if (c == '@' && !quoted)
            at = i;
    }
    return !quoted && at != std::string_view::npos && at > 0 && at + 1 < address.size();
}

bool Envelope::SameMailbox(std::string_view a, std::string_view b)
{
    // The domain holds no '@', so the last one ends the local part (which
    // may hold a quoted '@').
    const size_t atA = a.rfind('@'), atB = b.rfind('@');
    // Equal sizes and '@' positions also give both domains the same length, which the std::equal
    // below relies on.
    if (atA != atB || a.size() != b.size())
        return false;
    if (atA == std::string_view::npos)
        return a == b;
    if (a.substr(0, atA) != b.substr(0, atB))
        return false;
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(atA), a.end(),
                      b.begin() + static_cast<std::ptrdiff_t>(atB), [](char x, char y) {
                          auto lower = [](char c) {
                              return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                          };
                          return lower(x) == lower(y);
                      });
}

void Envelope::AddRecipient(const std::string& address)
{
    auto same = [&address](const std::string& listed) { return SameMailbox(listed, address); };
    // The first spelling and the order of adding are kept. Parse adds through here too, so
    // repeated recipients collapse.
    if (std::none_of(recipients.begin(), recipients.end(), same))
        recipients.push_back(address);
}

// Fields are written as they are, so they must hold no line break; addresses that pass
// ValidAddress have none.
std::string Envelope::Serialize() const
{
    std::string out;
    out.append(kBegin).push_back('\n');
    if (!from.empty())
        out.append(kFrom).append(from).push_back('\n');
    for (const std::string& r : recipients)
        out.append(kTo).append(r).push_back('\n');
    out.append(kEnd).push_back('\n');
    return out;
}

// Returns 0, ENODATA when data ends before the block does, or EBADMSG when it cannot be a valid
// block. out and message_offset are set only on 0.
int Envelope::Parse(std::string_view data, Envelope& out, size_t& message_offset)
{
    Envelope result;
    size_t pos = 0;
    bool first = true;
    while (true) {
        size_t nl = data.find('\n', pos);
        // No further line end: the block may go on in data not read yet, unless more than
        // kMaxBlock bytes are already here.
        if (nl == std::string_view::npos)
            return data.size() > kMaxBlock ? EBADMSG : ENODATA;
        if (nl > kMaxBlock)
            return EBADMSG;
        std::string_view line = data.substr(pos, nl - pos);
        pos = nl + 1;
        if (first) {
            if (line != kBegin)
                return EBADMSG;
            first = false;
        } else if (line == kEnd) {
            break;
        } else if (line.starts_with(kFrom)) {
            std::string_view a = line.substr(kFrom.size());
            // A valid address is never empty, so a filled from means a second sender line. The
            // sender may be missing, and may follow recipients.
            if (!result.from.empty() || !ValidAddress(a))
                return EBADMSG;
            result.from = a;
        } else if (line.starts_with(kTo)) {
            std::string_view a = line.substr(kTo.size());
            if (!ValidAddress(a))
                return EBADMSG;
            result.AddRecipient(std::string(a));
        } else {
            return EBADMSG;
        }
    }
    if (result.recipients.empty())
        return EBADMSG;
    out = std::move(result);
    // Just past the end line's line break, the first byte of the message.
    message_offset = pos;
    return 0;
}
