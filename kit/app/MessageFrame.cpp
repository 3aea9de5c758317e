/*
 * Carries messages and statuses over a non-blocking stream socket as whole units. Read and Write
 * loop over partial transfers and call WaitFor when the socket has nothing to give or no room, and
 * the frame and status methods are built on these two. All waits share one deadline, which starts
 * out as the time of construction, so SetDeadline must come before any call that may have to wait.
 */
#include <kit/app/MessageFrame.h>

#include <kit/app/BMessage.h>

#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Lowest byte first, whatever the byte order of the machine: 300 (0x12C) becomes 2C 01 00 00.
void PutU32(unsigned char* out, uint32 value)
{
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32 GetU32(const unsigned char* in)
{
    // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32(in[0]) | (uint32(in[1]) << 8) | (uint32(in[2]) << 16) | (uint32(in[3]) << 24);
}

} // namespace

void MessageFrameChannel::SetDeadline(int timeoutMs)
{
    fDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

status_t MessageFrameChannel::WaitFor(short events)
{
    for (;;) {
        // Worked out anew each round, so a wait interrupted by a signal does not start over with
        // the full time. Less than one whole millisecond left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return B_TIMED_OUT;
        pollfd fds[2] = {{fFd, events, 0}, {fWakeFd, POLLIN, 0}};
        int ready = poll(fds, fWakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return B_ERROR;
        // Looked at before the socket, so a stop request wins even when data is ready too.
        if (fWakeFd >= 0 && fds[1].revents != 0)
            return B_INTERRUPTED;
        // An error or hang-up also counts as ready; the recv or send that follows reports it.
        if (fds[0].revents != 0)
            return B_OK;
    }
}

status_t MessageFrameChannel::Read(void* data, size_t size, bool* nothingRead)
{
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    if (nothingRead != nullptr)
        *nothingRead = false;
    while (done < size) {
        ssize_t got = recv(fFd, bytes + done, size - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got == 0) {
            if (nothingRead != nullptr)
                *nothingRead = done == 0;
            return B_ERROR;
        }
        // The socket is tried before any waiting, so bytes that have already arrived are read even
        // when the deadline has passed.
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return B_ERROR;
        if (status_t status = WaitFor(POLLIN); status != B_OK)
            return status;
    }
    return B_OK;
}

status_t MessageFrameChannel::Write(const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t sent = send(fFd, bytes + done, size - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return B_ERROR;
        if (status_t status = WaitFor(POLLOUT); status != B_OK)
            return status;
    }
    return B_OK;
}

status_t MessageFrameChannel::WriteMessage(const BMessage& message)
{
    std::string flat = message.Flatten();
    if (flat.empty() || flat.size() > kMaxMessageFrame)
        return B_BAD_VALUE;
    unsigned char length[4];
    PutU32(length, static_cast<uint32>(flat.size()));
    if (status_t status = Write(length, sizeof length); status != B_OK)
        return status;
    return Write(flat.data(), flat.size());
}

status_t MessageFrameChannel::ReadMessage(BMessage* message, bool* ended)
{
    unsigned char length[4];
    *ended = false;
    // Only the length read gets `ended`: a stream that stops after 2 of the 4 bytes, or inside the
    // body, is an error but not a clean end.
    if (status_t status = Read(length, sizeof length, ended); status != B_OK)
        return status;
    uint32 size = GetU32(length);
    if (size == 0 || size > kMaxMessageFrame)
        return B_BAD_DATA;
    // The size was checked above, so a peer can make this allocate at most 1 MiB.
    std::string flat(size, '\0');
    if (status_t status = Read(flat.data(), flat.size()); status != B_OK)
        return status;
    return message->Unflatten(flat.data(), static_cast<ssize_t>(flat.size())) == B_OK ? B_OK : B_BAD_DATA;
}

status_t MessageFrameChannel::WriteStatus(status_t status)
{
    unsigned char bytes[4];
    PutU32(bytes, static_cast<uint32>(status));
    return Write(bytes, sizeof bytes);
}

status_t MessageFrameChannel::ReadStatus(status_t* status)
{
    unsigned char bytes[4];
    if (status_t result = Read(bytes, sizeof bytes); result != B_OK)
        return result;
    *status = static_cast<status_t>(GetU32(bytes));
    return B_OK;
}
