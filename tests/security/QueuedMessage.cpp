/*
 * Writes a small mail to a file, then gives the outbox its envelope and an open descriptor to read
 * it from.
 */
#include <tests/security/QueuedMessage.h>

#include <mailservice/outbox/Envelope.h>
#include <mailservice/outbox/Outbox.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

void QueueMessage(const TempDir& dir, const std::string& outbox, const std::string& subject)
{
    Outbox queue(outbox);
    ASSERT_EQ(queue.Prepare(), 0);
    Envelope envelope;
    envelope.AddRecipient("bob@vx.test");
    const std::string source =
        dir.Write("m.eml", "From: alice@vx.test\nTo: bob@vx.test\nSubject: " + subject + "\n\nbody\n");
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool input_error = false;
    // The result is kept until the descriptor is closed, because a failing ASSERT returns at once
    // and would leak it.
    int error = queue.Add(envelope.Serialize(), fd, input_error).error;
    ::close(fd);
    ASSERT_EQ(error, 0);
}
