/*
 * Checks file helpers that report failure as an errno value, with 0 for success, and then the
 * helpers that wipe secrets from memory. The file tests work on real pipes, sockets and temporary
 * directories, and look at the outcome through separate system calls or TempDir rather than
 * through the helper under test. Two kinds of process-wide state are touched on the way, the umask
 * and the action for SIGPIPE. The secret tests keep a pointer to the bytes from before the wipe,
 * so that they can look at the same memory afterwards.
 */
#include <kit/support/PosixFile.h>
#include <kit/support/Secret.h>

#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Permission bits including setuid, setgid and sticky, without the file type. A failed stat gives
// 0, which matches none of the modes expected below.
mode_t ModeOf(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Hands 1 MiB to put(fds[1], ...) while a thread reads fds[0]; closes both.
void ExpectEverythingArrives(int fds[2], int (*put)(int, const void*, size_t))
{
    std::string data(1 << 20, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 1792 + 1, which is 1 modulo 256. A lost, doubled or swapped block of 4096 therefore shows
    // up in the comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    // The reader has to run alongside put: once the kernel's buffer is full a blocking write waits
    // for someone to read, and on a single thread that would be forever.
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_EQ(put(fds[1], data.data(), data.size()), 0);
    // Closing the write end is what makes read return 0 and ends the reader's loop; join would
    // hang if it came first.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, data);
}

} // namespace

TEST(PosixFile, WriteAllWritesEverythingThroughShortPipeWrites)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ExpectEverythingArrives(fds, posix_file::WriteAll); // far more than a pipe holds at once
}

TEST(PosixFile, WriteAllReturnsTheErrno)
{
    EXPECT_EQ(posix_file::WriteAll(-1, "x", 1), EBADF);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // With the default action the write below would kill the process before WriteAll could return
    // EPIPE.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(posix_file::WriteAll(fds[1], "x", 1), EPIPE);
    close(fds[1]);
}

TEST(PosixFile, SendAllSendsEverythingOverASocket)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ExpectEverythingArrives(fds, posix_file::SendAll); // far more than the socket buffers hold
}

// A peer that has gone is an error code, not a SIGPIPE: with the signal's
// default action a raised SIGPIPE would end this test's process.
TEST(PosixFile, SendAllToAClosedPeerIsEpipeWithoutASignal)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    close(fds[0]);
    // Sets the default action explicitly, because the WriteAll test above leaves SIGPIPE ignored
    // when both run in one process, and an ignored signal would prove nothing here.
    auto* before = signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(posix_file::SendAll(fds[1], "x", 1), EPIPE);
    signal(SIGPIPE, before);
    close(fds[1]);
    EXPECT_EQ(posix_file::SendAll(-1, "x", 1), EBADF);
}

TEST(PosixFile, MakeDirectoriesMakesEveryLevelPrivate)
{
    TempDir tmp;
    std::string deep = tmp.File("a/b/c");
    // With no umask the modes checked below are the ones the code asked for; a umask of 077 would
    // turn even 0777 into 0700 and hide the difference. The old value is put back before the first
    // ASSERT, which can leave the test early.
    mode_t old = umask(0);
    int e = posix_file::MakeDirectories(deep);
    umask(old);
    ASSERT_EQ(e, 0);
    EXPECT_EQ(ModeOf(tmp.File("a")), 0700u);
    EXPECT_EQ(ModeOf(tmp.File("a/b")), 0700u);
    EXPECT_EQ(ModeOf(deep), 0700u);
    EXPECT_EQ(posix_file::MakeDirectories(deep), 0); // again: nothing to do
    EXPECT_EQ(posix_file::MakeDirectories(deep + "/"), 0);
}

TEST(PosixFile, MakeDirectoriesMakesARemovedDirectoryAgain)
{
    TempDir tmp;
    std::string deep = tmp.File("a/b/c");
    ASSERT_EQ(posix_file::MakeDirectories(deep), 0);
    // Deepest first, as rmdir takes only empty directories. "a" stays, so the second call has to
    // start from a partly existing path.
    ASSERT_EQ(rmdir(deep.c_str()), 0);
    ASSERT_EQ(rmdir(tmp.File("a/b").c_str()), 0);
    mode_t old = umask(0);
    int e = posix_file::MakeDirectories(deep);
    umask(old);
    ASSERT_EQ(e, 0);
    EXPECT_EQ(ModeOf(tmp.File("a/b")), 0700u);
    EXPECT_EQ(ModeOf(deep), 0700u);
}

TEST(PosixFile, MakeDirectoriesRefusesAFileInThePath)
{
    TempDir tmp;
    tmp.Write("plain", "x");
    EXPECT_EQ(posix_file::MakeDirectories(tmp.File("plain")), ENOTDIR);
    EXPECT_EQ(posix_file::MakeDirectories(tmp.File("plain/below")), ENOTDIR);
    ASSERT_EQ(symlink(tmp.path().c_str(), tmp.File("link").c_str()), 0);
    EXPECT_EQ(posix_file::MakeDirectories(tmp.File("link")), 0); // a link to a directory
    // A relative link target is resolved from the link's own directory, so this reaches the file
    // written above.
    ASSERT_EQ(symlink("plain", tmp.File("filelink").c_str()), 0);
    EXPECT_EQ(posix_file::MakeDirectories(tmp.File("filelink")), ENOTDIR);
    EXPECT_EQ(posix_file::MakeDirectories(""), ENOENT);
}

TEST(PosixFile, ReplaceFileLeavesOnlyTheNewContent)
{
    TempDir tmp;
    std::string path = tmp.File("state");
    // Longer than the replacement on purpose: writing "new" over the start without truncating
    // would leave "new content that is longer". The mode differs too, so 0640 can't be left over
    // from the old file.
    tmp.Write("state", "old content that is longer", 0644);
    posix_file::ReplaceResult r = posix_file::ReplaceFile(path, "new", 3, 0640);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.replaced);
    EXPECT_EQ(TempDir::Read(path), "new");
    EXPECT_EQ(ModeOf(path), 0640u);
    // The directory lists nothing but the target, so no temporary file was left beside it.
    EXPECT_EQ(TempDir::Names(tmp.path()), std::vector<std::string> {"state"});

    r = posix_file::ReplaceFile(tmp.File("fresh"), "", 0); // default mode, empty content
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(ModeOf(tmp.File("fresh")), 0600u);
    EXPECT_EQ(TempDir::Read(tmp.File("fresh")), "");
}

TEST(PosixFile, ReplaceFileThatFailsLeavesNothingBehind)
{
    TempDir tmp;
    // The target is a directory with something in it, so the test can see that neither the
    // directory nor its content was touched.
    ASSERT_EQ(mkdir(tmp.File("taken").c_str(), 0700), 0);
    tmp.Write("taken/inside", "keep");
    posix_file::ReplaceResult r = posix_file::ReplaceFile(tmp.File("taken"), "x", 1);
    EXPECT_EQ(r.error, EISDIR); // a file is never renamed over a directory
    EXPECT_FALSE(r.replaced);
    EXPECT_EQ(TempDir::Names(tmp.path()), std::vector<std::string> {"taken"});
    EXPECT_EQ(TempDir::Read(tmp.File("taken/inside")), "keep");

    r = posix_file::ReplaceFile(tmp.File("missing/file"), "x", 1);
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_FALSE(r.replaced);
}

TEST(PosixFile, SyncDirectoryNeedsADirectory)
{
    TempDir tmp;
    EXPECT_EQ(posix_file::SyncDirectory(tmp.path()), 0);
    tmp.Write("file", "x");
    EXPECT_EQ(posix_file::SyncDirectory(tmp.File("file")), ENOTDIR);
    EXPECT_EQ(posix_file::SyncDirectory(tmp.File("none")), ENOENT);
}

TEST(Secret, WipeBytesZeroesTheBuffer)
{
    char buffer[16];
    memset(buffer, 'p', sizeof buffer);
    // Wipes only the first half, so the second half shows that the length is respected.
    WipeBytes(buffer, 8);
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
    EXPECT_EQ(std::string(buffer + 8, 8), std::string(8, 'p'));
    WipeBytes(nullptr, 4); // no effect, no crash
}

TEST(Secret, WipeSecretZeroesThenEmptiesTheString)
{
    std::string secret = "hunter2 and a long tail beyond the inline buffer";
    // Taken before the wipe, since size() is 0 afterwards. The text is 48 characters, too long for
    // the inline buffer, so this points into a heap block.
    const char* bytes = secret.data();
    size_t size = secret.size();
    WipeSecret(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), bytes);                              // clear() keeps the same heap block...
    EXPECT_EQ(std::string(bytes, size), std::string(size, '\0')); // ...now zeroed
}

TEST(Secret, SecretStringHasOneOwner)
{
    std::string text = "s3cret";
    SecretString a;
    // Assign takes the text over and empties the string it came from. The moves below do the same
    // to their source, so after each step one object holds the secret.
    a.Assign(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(a.View(), "s3cret");
    SecretString b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.View(), "s3cret");
    SecretString c;
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_STREQ(c.c_str(), "s3cret");
    EXPECT_EQ(c.size(), 6u);
    c.Clear();
    EXPECT_TRUE(c.empty());
}

TEST(Secret, CopyFromLeavesTheSourceAndReplacesTheOldSecret)
{
    const std::string source = "from-the-account";
    SecretString s;
    s.CopyFrom("first");
    s.CopyFrom(source);
    EXPECT_EQ(s.View(), "from-the-account");
    EXPECT_EQ(source, "from-the-account");
}

TEST(Secret, JoinMakesOneLineThatClearZeroesInPlace)
{
    const std::string password = "a password longer than the inline buffer";
    // The NUL parts carry an explicit length of 1, because a string_view made from "\0" alone
    // would measure it as empty. Join adds no separators of its own: the result is NUL, user, NUL,
    // password, as SASL PLAIN has it.
    SecretString line = SecretString::Join({std::string_view("\0", 1), "alice", std::string_view("\0", 1), password});
    EXPECT_EQ(line.View(), std::string("\0alice\0", 7) + password);
    EXPECT_EQ(SecretString::Join({}).View(), "");

    const char* bytes = line.View().data();
    const size_t size = line.size();
    line.Clear();
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(line.View().data(), bytes);                         // the same heap block...
    EXPECT_EQ(std::string(bytes, size), std::string(size, '\0')); // ...now zeroed
}
