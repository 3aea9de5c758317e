// MessageFrame: how one BMessage travels over an application socket.
//
// A frame is the flattened message's length (unsigned 32-bit,
// little-endian, 1 .. kMaxMessageFrame) followed by the flattened message
// (BMessage.cpp). The receiver answers every frame with a signed 32-bit
// little-endian status: B_OK once the message is posted to its target,
// B_BAD_DATA for a damaged frame (the connection is then closed).
//
// Reads and writes wait at most until the channel's deadline, and end early
// when the optional wake descriptor becomes readable (a stop request).
#pragma once

#include <kit/support/SupportDefs.h>

#include <chrono>
#include <cstddef>

class BMessage;

constexpr uint32 kMaxMessageFrame = 1024 * 1024;
constexpr int kMessageFrameTimeoutMs = 5000;

class MessageFrameChannel {
public:
    // Not owned: the connected socket (non-blocking) and the wake descriptor (-1 for none).
    MessageFrameChannel(int fd, int wakeFd = -1) : fFd(fd), fWakeFd(wakeFd) { }

    // Every following call must end within timeoutMs from now.
    void SetDeadline(int timeoutMs);

    // Exactly size bytes. B_OK; B_TIMED_OUT; B_INTERRUPTED when woken; B_ERROR
    // on end of stream or a socket error (*nothingRead tells whether the
    // stream ended before the first byte).
    status_t Read(void* data, size_t size, bool* nothingRead = nullptr);
    status_t Write(const void* data, size_t size);

    // Sends one message as a frame (B_BAD_VALUE when it is too large).
    status_t WriteMessage(const BMessage& message);
    // Reads one frame's bytes into *message. B_OK; B_BAD_DATA for a bad
    // length or a buffer that does not unflatten; the Read codes otherwise.
    // *ended is set when the peer closed the connection before a frame began.
    status_t ReadMessage(BMessage* message, bool* ended);

    status_t WriteStatus(status_t status);
    status_t ReadStatus(status_t* status);

    static constexpr status_t B_INTERRUPTED = -2;

private:
    // Waits until fd is ready for `events` (POLLIN/POLLOUT); the Read codes.
    status_t WaitFor(short events);

    int fFd;
    int fWakeFd;
    std::chrono::steady_clock::time_point fDeadline = std::chrono::steady_clock::now();
};
