/*
 * Turns a raw message file into wire bytes in one forward pass. Read hands out fOut and calls Fill
 * when it runs dry; Fill takes raw bytes that ReadMore put in fIn, decides line by line in the
 * header what to keep, and passes the kept bytes through Emit. The parsing state lives in the
 * members, so lines and CRLF pairs may straddle reads. An object serves one message, as nothing
 * rewinds it.
 */
#include <mailservice/smtp/SmtpUpload.h>

#include <mailservice/outbox/MessageHeaders.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 64 * 1024;
// Enough of a line's start to tell a dropped field from any other.
constexpr size_t kDecideBytes = 64;

// The fields that never go to the server: Bcc, and the service's own note
// on a refused message (a message moved back from `failed` carries it).
bool DroppedField(std::string_view line)
{
    return MessageHeaders::LineIsField(line, "Bcc") || MessageHeaders::LineIsField(line, "X-Vexamund-Refused");
}

} // namespace

SmtpUpload::SmtpUpload(int fd) : fFd(fd) { }

ssize_t SmtpUpload::Read(char* buffer, size_t size)
{
    // Fill returns false only with fOut empty, so bytes already converted are handed out before an
    // end or error is reported.
    while (fOutPos == fOut.size()) {
        fOut.clear();
        fOutPos = 0;
        if (!Fill())
            return fError ? -1 : 0;
    }
    size_t n = std::min(size, fOut.size() - fOutPos);
    memcpy(buffer, fOut.data() + fOutPos, n);
    fOutPos += n;
    return static_cast<ssize_t>(n);
}

bool SmtpUpload::ReadMore()
{
    if (fEof)
        return false;
    // Erasing the used bytes shifts the buffer, so a view into fIn is stale after this call; Fill
    // rebuilds its view on each pass.
    if (fInPos > 0) {
        fIn.erase(0, fInPos);
        fInPos = 0;
    }
    size_t old = fIn.size();
    fIn.resize(old + kChunk);
    ssize_t n;
    do
        n = ::read(fFd, fIn.data() + old, kChunk);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        fError = errno;
        fIn.resize(old);
        return false;
    }
    fIn.resize(old + static_cast<size_t>(n));
    if (n == 0)
        fEof = true;
    return n > 0;
}

void SmtpUpload::Emit(const char* data, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        char c = data[i];
        // fPrevCR outlives the call, so a CR ending one piece and the LF starting the next stay
        // one CRLF. "a\nb\r\n" becomes "a\r\nb\r\n".
        if (c == '\n' && !fPrevCR)
            fOut.push_back('\r');
        fOut.push_back(c);
        fPrevCR = c == '\r';
    }
}

bool SmtpUpload::Fill()
{
    while (fOut.empty()) {
        if (fInPos == fIn.size() && !ReadMore())
            return false;
        std::string_view in(fIn.data() + fInPos, fIn.size() - fInPos);

        if (!fInHeaders) {
            Emit(in.data(), in.size());
            fInPos = fIn.size();
            continue;
        }

        if (!fLineDecided) {
            size_t nl = in.find('\n');
            // A read may end inside a field name, such as "Bc" before "c:", so wait for a newline,
            // 64 bytes or the end of the file.
            if (nl == std::string_view::npos && in.size() < kDecideBytes && !fEof) {
                if (!ReadMore() && fError)
                    return false;
                continue;
            }
            std::string_view start = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
            if (start == "\n" || start == "\r\n") {
                // The empty line: the body follows untouched but for line ends.
                fInHeaders = false;
                fSkippingField = false;
                Emit(start.data(), start.size());
                fInPos += start.size();
                continue;
            }
            // A folded line shares the fate of its field: in "Bcc: a\n b\nTo: c\n" the first two
            // lines go and To stays.
            if (start[0] == ' ' || start[0] == '\t')
                fDropLine = fSkippingField;
            else
                fDropLine = fSkippingField = DroppedField(start);
            fLineDecided = true;
        }

        // The rest of the current line, kept or dropped.
        size_t nl = in.find('\n');
        size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
        if (!fDropLine)
            Emit(in.data(), take);
        fInPos += take;
        // Without a newline the decision stands, so the next piece of a line longer than one chunk
        // is not judged as a new field.
        if (nl != std::string_view::npos)
            fLineDecided = false;
    }
    return true;
}
