/*
 * Catches the browser's return at the end of a sign-in with a very small HTTP server. The
 * constructor opens the listening socket, Uri gives the address to hand to the provider, and Wait
 * serves one connection at a time: it reads the head, splits and decodes the query, answers with a
 * page and closes. A request that fits ends the wait with a code or an error; the others leave it
 * running until the deadline or a stop.
 */
#include <tools/account/LoopbackRedirect.h>

#include <mailservice/common/Log.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Gives -1 for a character that is no hex digit; Decode tests both digits for that before it
// combines them.
int FromHex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it
// is kept as it stands, so "5%" stays "5%".
std::string Decode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && FromHex(text[i + 1]) >= 0 &&
                   FromHex(text[i + 2]) >= 0) {
            out += static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at "&" and at the first "=" before decoding, so that an encoded "%26" or "%3D" stays part
// of its value. A piece without "=" is dropped, and for a repeated name emplace keeps the first
// value.
std::map<std::string, std::string> Query(std::string_view query)
{
    std::map<std::string, std::string> pairs;
    while (!query.empty()) {
        size_t end = query.find('&');
        std::string_view pair = query.substr(0, end);
        size_t equals = pair.find('=');
        if (equals != std::string_view::npos)
            pairs.emplace(Decode(pair.substr(0, equals)), Decode(pair.substr(equals + 1)));
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    return pairs;
}

void Answer(int fd, const char* status, const char* text)
{
    std::string page = std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Vexamund</title>"
                                   "</head><body><p>") +
                       text + "</p></body></html>\n";
    std::string head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/html; charset=utf-8\r\n" +
                       "Content-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
    std::string all = head + page;
    size_t sent = 0;
    while (sent < all.size()) {
        // MSG_NOSIGNAL makes a connection the browser has already closed a failed send instead of
        // a SIGPIPE that would end the program. A send may take only part of the data, hence the
        // loop.
        ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
}

// The request head, or "" when it does not come whole in time.
std::string ReadHead(int fd)
{
    std::string head;
    // One deadline covers the whole head, so a client that sends a byte now and then does not
    // extend it.
    const auto until = Clock::now() + std::chrono::seconds(LoopbackRedirect::kRequestSeconds);
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < LoopbackRedirect::kMaxRequest) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return "";
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return "";
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        head.append(buffer, static_cast<size_t>(n));
    }
    return head.find("\r\n\r\n") == std::string::npos ? "" : head;
}

} // namespace

LoopbackRedirect::LoopbackRedirect()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // The port stays 0 from the zero initialization, which asks the kernel for a free one;
    // getsockname then fills in the port that was picked.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
}

LoopbackRedirect::~LoopbackRedirect()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string LoopbackRedirect::Uri() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

LoopbackRedirect::Outcome LoopbackRedirect::Wait(const std::string& state, int seconds, const StopSignal& stop)
{
    Outcome outcome;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (true) {
        if (stop.raised()) {
            outcome.stopped = true;
            return outcome;
        }
        if (Clock::now() >= until) {
            outcome.timed_out = true;
            return outcome;
        }
        pollfd p {fd_, POLLIN, 0};
        // The short poll lets a stop or the deadline be noticed within about 200 ms while nobody
        // connects.
        if (poll(&p, 1, 200) <= 0)
            continue;
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::string head = ReadHead(client);
        // "GET /?query HTTP/1.1"
        std::string target;
        if (head.compare(0, 4, "GET ") == 0) {
            size_t end = head.find(' ', 4);
            if (end != std::string::npos)
                target = head.substr(4, end - 4);
        }
        const size_t question = target.find('?');
        const std::string path = target.substr(0, question);
        std::map<std::string, std::string> query =
            Query(question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));
        // path and query hold their own copies by now, so the raw text, which may contain the
        // code, can be wiped.
        WipeSecret(head);
        WipeSecret(target);
        // The order matters: neither error nor code is looked at until path and state match, and
        // an error wins over a code. A name that is absent reads as an empty string.
        if (path != "/") {
            Answer(client, "404 Not Found", "Not here.");
        } else if (query["state"] != state) {
            Answer(client, "400 Bad Request", "This sign-in is not the one vexamund-account is waiting for.");
        } else if (!query["error"].empty()) {
            outcome.error = Log::Printable(query["error"].substr(0, 100));
            Answer(client, "200 OK", "The sign-in was refused. You can close this window.");
        } else if (!query["code"].empty()) {
            outcome.code.Assign(query["code"]);
            Answer(client, "200 OK", "Signed in. You can close this window and return to vexamund-account.");
        } else {
            Answer(client, "400 Bad Request", "No code in this answer.");
        }
        for (auto& [name, value] : query)
            WipeSecret(value);
        close(client);
        // After a rejected request both are still empty, and the wait goes on with the same
        // deadline.
        if (!outcome.code.View().empty() || !outcome.error.empty())
            return outcome;
    }
}
