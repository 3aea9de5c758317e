// FaultProxy: the tests' TCP relay (on 127.0.0.1 unless told otherwise) in
// front of a real server (Dovecot, the SMTP server). Unarmed it relays and
// records; armed it breaks the conversation at a chosen byte.
//
// Once armed, the proxy counts the bytes it relays in one direction, summed
// over every connection that follows, and when the count reaches `at` it
// acts: closes both sides (kClose), stops relaying while keeping both
// sockets open until the client gives up (kStall), runs a callback and
// then closes (kCall; used to SIGKILL the service at an exact point of a
// session), or runs a callback and goes on relaying (kCallThenRelay; used
// to make the Maildir read-only in the middle of a session). Exactly `at` bytes pass before the action.
// A fault fires once; later connections are relayed untouched until the
// next Arm.
//
// The proxy keeps a transcript of what it relayed since the last Arm, with
// the position of each client line in both streams, so a test can name the
// phase a fault hit (greeting, CAPA, RETR, ...) and save what real servers
// said as fuzzing seeds; it also keeps the client's bytes one entry per
// read, so a test can see which commands travelled together. The client's
// side of a transcript can hold a test password (PASS): only the server's
// side is ever written to a file.
//
// With a delay, server data is passed on in pieces of at most 4 KiB with a
// pause after each, so that a transfer lasts long enough to be interrupted.
//
// Connections are served one at a time on a background thread; the
// destructor stops it and closes every socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FaultProxy {
public:
    enum class Direction { kToClient, kToServer };
    enum class Action { kNone, kClose, kStall, kCall, kCallThenRelay };
    struct Fault {
        Action action = Action::kNone;
        Direction direction = Direction::kToClient;
        size_t at = 0;
    };
    // One line the client sent: its text (without CRLF), where it starts in
    // the client's stream, and how many bytes had gone to the client then.
    struct ClientLine {
        std::string text;
        size_t to_server_offset = 0;
        size_t to_client_offset = 0;
    };
    struct Transcript {
        std::string to_client; // everything relayed to the client
        std::string to_server; // everything relayed to the server
        std::vector<ClientLine> lines;
        std::vector<std::string> client_reads; // the client's bytes, one entry per read
        size_t connections = 0;
    };

    // Listens on `listen_address` (IPv4, a free port) and relays to the target.
    FaultProxy(std::string target_address, uint16_t target_port, const std::string& listen_address = "127.0.0.1");
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    uint16_t port() const { return port_; }

    // Arms `fault` for the traffic that follows and clears the transcript.
    // `call` runs on the proxy's thread for Action::kCall.
    void Arm(const Fault& fault, std::function<void()> call = {});
    bool fired() const { return fired_; }
    // Pause after each piece passed to the client (0: none, the default).
    void SetDelay(int milliseconds) { delay_ms_ = milliseconds; }
    Transcript transcript() const;

    // The client line that was being answered (kToClient) or sent
    // (kToServer) at byte `at` of `transcript`: "" before the first line.
    static std::string LineAt(const Transcript& transcript, Direction direction, size_t at);

private:
    void Loop();
    void Relay(int client);
    // Forwards `n` bytes of `data` in `direction`; false when the fault's
    // byte is among them (then only the *passed bytes before it were sent).
    bool Forward(Direction direction, const char* data, size_t n, int to_fd, size_t* passed);
    void Note(Direction direction, const char* data, size_t n);

    std::string target_address_;
    uint16_t target_port_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    Fault fault_;
    std::function<void()> call_;
    size_t counted_ = 0; // bytes in the fault's direction since Arm
    std::atomic<bool> fired_ {false};
    std::atomic<int> delay_ms_ {0};
    bool stalling_ = false;
    Transcript transcript_;
    std::string pending_line_; // client bytes after the last LF
    size_t pending_offset_ = 0;
    std::thread thread_;
};
