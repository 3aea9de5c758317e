#include <tools/enqueue/EnqueueCommand.h>

#include <tools/enqueue/OutboxLocation.h>

#include <mailservice/common/Log.h>
#include <mailservice/outbox/AddressList.h>
#include <mailservice/outbox/Envelope.h>
#include <mailservice/outbox/MessageHeaders.h>
#include <mailservice/outbox/Outbox.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sysexits.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxHeaderSection = 1024 * 1024;

int Fail(int code, const std::string& text)
{
    fprintf(stderr, "vexamund-enqueue: %s\n", text.c_str());
    return code;
}

// Control characters; a tab counts only when `tab_too` (header values fold
// with tabs, addresses never hold one).
bool HasControl(const std::string& s, bool tab_too = true)
{
    for (unsigned char c : s)
        if ((c < 0x20 && (c != '\t' || tab_too)) || c == 0x7F)
            return true;
    return false;
}

// `before`, the address quoted as the user typed it (control characters
// and other bytes that are not printable ASCII shown as \xNN), `after`.
std::string Naming(const std::string& before, const std::string& address, const char* after)
{
    std::string text = before;
    text += '\'';
    text += Log::Printable(address);
    text += '\'';
    text += after;
    return text;
}

// Adds the addresses of `list` (a header value or an argument) to `out`;
// false when one of them is not a safe address, which is then in *refused.
bool AddAll(const std::string& list, Envelope& out, std::string* refused)
{
    for (const std::string& a : AddressList::Parse(list)) {
        if (!Envelope::ValidAddress(a)) {
            *refused = a;
            return false;
        }
        out.AddRecipient(a);
    }
    return true;
}

} // namespace

int EnqueueCommand::Run(const Options& options, int input)
{
    Envelope envelope;
    if (!options.sender.empty() && options.sender != "<>") {
        std::string sender = options.sender;
        if (sender.size() > 2 && sender.front() == '<' && sender.back() == '>')
            sender = sender.substr(1, sender.size() - 2);
        if (!Envelope::ValidAddress(sender))
            return Fail(EX_DATAERR, Naming("the -f address ", options.sender, " is not a valid mail address"));
        envelope.from = sender;
    }
    for (const std::string& r : options.recipients) {
        // Checked on the raw text: a CR or LF must never be reinterpreted.
        if (HasControl(r))
            return Fail(EX_DATAERR, Naming("recipient ", r, " holds control characters (CR, LF, ...)"));
        if (std::string refused; !AddAll(r, envelope, &refused))
            return Fail(EX_DATAERR, Naming("recipient ", refused, " is not a valid mail address"));
    }

    std::string dir, error;
    if (OutboxLocation::Resolve(options.outbox, dir, error) != 0)
        return Fail(EX_CONFIG, error);

    // The header section is read first (bounded); the body is streamed
    // into the queue file afterwards.
    std::string head;
    size_t headerEnd = std::string::npos;
    bool eof = false;
    char buffer[64 * 1024];
    while (headerEnd == std::string::npos && !eof) {
        if (head.size() > kMaxHeaderSection)
            return Fail(EX_DATAERR, "the message's header section is larger than 1 MiB");
        ssize_t n = read(input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(EX_IOERR, std::string("reading the message: ") + strerror(errno));
        if (n == 0)
            eof = true;
        head.append(buffer, static_cast<size_t>(n));
        headerEnd = MessageHeaders::HeaderEnd(head);
    }
    if (head.empty())
        return Fail(EX_DATAERR, "the message is empty");
    if (headerEnd != std::string::npos && headerEnd > kMaxHeaderSection + 2)
        return Fail(EX_DATAERR, "the message's header section is larger than 1 MiB");

    if (options.from_headers) {
        MessageHeaders headers(std::string_view(head).substr(0, headerEnd));
        for (const char* field : {"To", "Cc", "Bcc"})
            for (const std::string& value : headers.Values(field)) {
                if (HasControl(value, false))
                    return Fail(EX_DATAERR, std::string("the ") + field + " field holds control characters");
                if (std::string refused; !AddAll(value, envelope, &refused))
                    return Fail(EX_DATAERR, Naming(std::string("the ") + field + " field names ", refused,
                                                   ", which is not a valid mail address"));
            }
    }
    if (envelope.recipients.empty())
        return Fail(EX_USAGE, "no recipients (name them as arguments, or use -t)");

    std::string block = envelope.Serialize();
    block += head;
    bool inputError = false;
    Outbox outbox(dir);
    Outbox::AddResult r = outbox.Add(block, eof ? -1 : input, inputError);
    if (r.error == 0)
        return 0;
    std::string text = strerror(r.error);
    if (inputError)
        return Fail(EX_IOERR, "reading the message: " + text);
    if (r.error == ENOSPC || r.error == EDQUOT)
        return Fail(EX_TEMPFAIL, "outbox " + dir + ": " + text);
    if (!r.created)
        return Fail(EX_CANTCREAT, "cannot create a file in the outbox " + dir + ": " + text);
    return Fail(EX_IOERR, "writing to the outbox " + dir + ": " + text);
}
