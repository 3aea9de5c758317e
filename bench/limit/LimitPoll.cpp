/*
 * Checks POP3 accounts one at a time, each over a TLS connection that lives for one Check call.
 * The connections share context_, through which a later handshake can resume an earlier session.
 * Check reads the greeting, asks CAPA while pipelining_ is still -1, logs in with AUTH PLAIN,
 * reads the count from STAT and sends QUIT, with LineReader splitting the answers into lines. The
 * counters add up over the calls, and a failed step ends the call through Fail.
 */
#include <bench/limit/LimitPoll.h>

#include <bench/limit/TlsClient.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Reads CRLF lines from a TLS connection, bounded in length.
class LineReader {
public:
    explicit LineReader(TlsClient& tls) : tls_(tls) { }

    // One line without its end; false at end of stream, on an error or on
    // a line longer than the buffer.
    bool Next(std::string* line)
    {
        // Cleared first, so that after a failed read Check finds the line empty and reports the
        // connection's error instead of a server answer.
        line->clear();
        for (;;) {
            const void* nl = std::memchr(buf_ + head_, '\n', tail_ - head_);
            if (nl) {
                const char* end = static_cast<const char*>(nl);
                size_t length = static_cast<size_t>(end - (buf_ + head_));
                line->assign(buf_ + head_, length > 0 && end[-1] == '\r' ? length - 1 : length);
                head_ += length + 1;
                return true;
            }
            if (head_ > 0) {
                std::memmove(buf_, buf_ + head_, tail_ - head_);
                tail_ -= head_;
                head_ = 0;
            }
            // A line and its end must fit in 4096 bytes; this also keeps Read from being called
            // with no room.
            if (tail_ == sizeof buf_)
                return false;
            size_t got = tls_.Read(buf_ + tail_, sizeof buf_ - tail_);
            if (got == 0)
                return false;
            tail_ += got;
        }
    }

private:
    TlsClient& tls_;
    char buf_[4096];
    size_t head_ = 0, tail_ = 0;
};

std::string Base64(const std::string& data)
{
    // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
    // appends: 5 bytes need 8 + 1, and the resize to 8 drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

void Wipe(std::string& secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
}

bool Ok(const std::string& line)
{
    return line.rfind("+OK", 0) == 0;
}

} // namespace

LimitPoll::LimitPoll(TlsContext& context, std::string address, uint16_t port, std::string name)
    : context_(context), address_(std::move(address)), name_(std::move(name)), port_(port)
{
}

// Replaces any earlier reason, so error() tells of the latest failure.
bool LimitPoll::Fail(const std::string& why)
{
    error_ = why;
    return false;
}

bool LimitPoll::Check(const std::string& user, const std::string& password)
{
    TlsClient tls;
    if (!tls.Connect(address_, port_, name_, context_))
        return Fail(user + ": " + tls.error());
    // Asked while the connection is open, since after Close both answers would be empty. A resumed
    // handshake counts even if the login then fails.
    if (tls.resumed())
        ++resumed_;
    protocol_ = tls.protocol();
    LineReader in(tls);
    std::string line;
    if (!in.Next(&line) || !Ok(line))
        return Fail(user + ": no greeting: " + (line.empty() ? tls.error() : line.substr(0, 200)));

    if (pipelining_ < 0) {
        if (!tls.Write("CAPA\r\n", 6) || !in.Next(&line))
            return Fail(user + ": CAPA: " + tls.error());
        // A refused CAPA has no list after it, so the loop runs only after +OK; a refusal leaves 0
        // and later accounts do not ask again.
        pipelining_ = 0;
        if (Ok(line)) {
            for (;;) {
                if (!in.Next(&line))
                    return Fail(user + ": CAPA: " + tls.error());
                if (line == ".")
                    break;
                if (line == "PIPELINING")
                    pipelining_ = 1;
            }
        }
    }

    // An empty authorization identity, NUL, user, NUL, password. The NULs are added as characters
    // because a "\0" literal would append nothing.
    std::string plain = std::string(1, '\0') + user + '\0' + password;
    std::string auth = "AUTH PLAIN " + Base64(plain) + "\r\n";
    Wipe(plain);
    bool sent = tls.Write(auth.data(), auth.size());
    Wipe(auth);
    if (!sent)
        return Fail(user + ": AUTH: " + tls.error());
    if (!in.Next(&line) || !Ok(line))
        return Fail(user + ": AUTH refused: " + (line.empty() ? tls.error() : line.substr(0, 200)));
    // STAT waits for AUTH's answer even where the server pipelines: a
    // command that changes the session's state ends a pipeline.
    if (!tls.Write("STAT\r\n", 6))
        return Fail(user + ": STAT: " + tls.error());
    if (!in.Next(&line) || !Ok(line))
        return Fail(user + ": STAT: " + (line.empty() ? tls.error() : line.substr(0, 200)));
    messages_ += std::strtoull(line.c_str() + 3, nullptr, 10);
    if (!tls.Write("QUIT\r\n", 6))
        return Fail(user + ": QUIT: " + tls.error());
    // Closed explicitly because the destructor sends no close_notify.
    tls.Close();
    ++checked_;
    return true;
}
