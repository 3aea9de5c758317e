/*
 * Drives one POP3 session on an already connected TlsClient and files the messages in a Maildir.
 * Run logs in, keeps a window of RETR and DELE commands in flight and reads the answers in the
 * order sent; ReceiveMessage takes a body out of in_, where head_ and tail_ bound the unread
 * bytes. With one writer the bytes pass through out_ to fd_; with more, text_ gathers the message
 * and Queue hands it to the Writer threads. mutex_ guards queue_, unfinished_, ending_ and
 * writer_error_; the other changing state belongs to the thread that calls Run.
 */
#include <bench/limit/LimitFetch.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

LimitFetch::LimitFetch(TlsClient& tls, std::string maildir, size_t writers)
    : writers_(writers), tls_(tls), maildir_(std::move(maildir)), in_(256 * 1024), out_(256 * 1024)
{
    // Threads start in the body, once the members they use are built. With writers 0 or 1 none
    // starts, and ReceiveMessage writes the files itself.
    for (size_t i = 0; writers_ > 1 && i < writers_; ++i)
        threads_.emplace_back([this] { Writer(); });
}

LimitFetch::~LimitFetch()
{
    // Queued messages are finished before ending_ is set; then every thread is woken, since each
    // must see the flag before its join can return.
    WaitWriters();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

// Runs on the writer threads without the lock: the only member it reads is maildir_, which does
// not change, and it reports through `error` because error_ belongs to the reading thread.
bool LimitFetch::WriteFile(const std::string& name, const std::string& text, std::string* error) const
{
    std::string tmp = maildir_ + "/tmp/" + name;
    int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "open " + tmp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = std::string("write: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The contents must be on disk before the rename, or a crash could leave a name in new/ with
    // part of its message lost.
    if (::fsync(fd) != 0) {
        *error = std::string("fsync: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), (maildir_ + "/new/" + name).c_str()) != 0) {
        *error = std::string("rename: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void LimitFetch::Writer()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        // An empty queue here means ending_ is set, so jobs still queued are written before a
        // thread leaves.
        if (queue_.empty())
            return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // The lock is dropped for the slow file work; holding it would make the writers take
        // turns.
        lock.unlock();
        std::string error;
        bool ok = WriteFile(job.first, job.second, &error);
        lock.lock();
        // Only the first failure is kept. unfinished_ drops after a failure too, or WaitWriters
        // would never return.
        if (!ok && writer_error_.empty())
            writer_error_ = error;
        --unfinished_;
        room_.notify_all();
    }
}

void LimitFetch::Queue(std::string name, std::string text)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // unfinished_ counts messages queued and being written, so this bounds how many are held in
    // memory: with 8 writers the reader stops at 32 until one is done.
    room_.wait(lock, [this] { return unfinished_ < 4 * writers_; });
    queue_.emplace_back(std::move(name), std::move(text));
    ++unfinished_;
    lock.unlock();
    work_.notify_one();
}

bool LimitFetch::WaitWriters()
{
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return unfinished_ == 0; });
    return writer_error_.empty() || Fail(writer_error_);
}

// Keeps the first reason: when ReadStatus has recorded a refusal, the broader message Run passes
// afterwards leaves it in place. Returns false so that callers can return the call itself.
bool LimitFetch::Fail(const std::string& why)
{
    if (error_.empty())
        error_ = why;
    return false;
}

bool LimitFetch::Fill()
{
    // Moving the unread bytes to the front makes room behind them, but pointers into in_ taken
    // before a Fill no longer match the data.
    if (head_ > 0) {
        std::memmove(in_.data(), in_.data() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
    }
    if (tail_ == in_.size())
        return Fail("line longer than the input buffer");
    size_t got = tls_.Read(in_.data() + tail_, in_.size() - tail_);
    if (got == 0)
        return Fail("server closed: " + tls_.error());
    tail_ += got;
    return true;
}

bool LimitFetch::ReadLine(std::string* line)
{
    for (;;) {
        const char* start = in_.data() + head_;
        const void* nl = std::memchr(start, '\n', tail_ - head_);
        if (nl) {
            const char* end = static_cast<const char*>(nl);
            size_t length = static_cast<size_t>(end - start);
            // For "+OK 3 120\r\n" the newline is at offset 10, the line gets 9 characters and
            // head_ moves on by 11.
            if (length > 0 && end[-1] == '\r')
                --length;
            line->assign(start, length);
            head_ += static_cast<size_t>(end - start) + 1;
            return true;
        }
        if (!Fill())
            return false;
    }
}

bool LimitFetch::ReadStatus(const char* what, std::string* out)
{
    std::string line;
    if (!ReadLine(&line))
        return false;
    if (line.rfind("+OK", 0) != 0)
        return Fail(std::string(what) + " refused: " + line.substr(0, 200));
    if (out)
        *out = line;
    return true;
}

bool LimitFetch::FlushOutput()
{
    size_t done = 0;
    while (done < out_used_) {
        ssize_t n = ::write(fd_, out_.data() + done, out_used_ - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(std::string("write: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    out_used_ = 0;
    return true;
}

bool LimitFetch::Output(const char* data, size_t n)
{
    // Counted in both modes, after stuffed dots have been dropped.
    bytes_ += n;
    if (writers_ > 1) {
        text_.append(data, n);
        return true;
    }
    // With 200000 bytes held and 100000 more coming, the sum passes 262144, so the held bytes go
    // out first and the new ones are copied into the emptied buffer. Flushing first also keeps the
    // order when a big run bypasses the buffer.
    if (out_used_ + n > out_.size()) {
        if (!FlushOutput())
            return false;
        if (n >= out_.size()) { // a big run goes straight to the file
            size_t done = 0;
            while (done < n) {
                ssize_t w = ::write(fd_, data + done, n - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return Fail(std::string("write: ") + std::strerror(errno));
                done += static_cast<size_t>(w);
            }
            return true;
        }
    }
    std::memcpy(out_.data() + out_used_, data, n);
    out_used_ += n;
    return true;
}

bool LimitFetch::ReceiveMessage()
{
    // sequence_ keeps names apart within one second of one process, and O_EXCL makes the open fail
    // rather than reuse an existing file.
    std::string name = std::to_string(::time(nullptr)) + ".L" + std::to_string(::getpid()) + "_" +
                       std::to_string(++sequence_) + ".limit";
    std::string tmp = maildir_ + "/tmp/" + name;
    if (writers_ > 1) {
        text_.clear();
    } else {
        fd_ = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return Fail("open " + tmp + ": " + std::strerror(errno));
    }

    // Runs of whole lines are copied at once; only a line that starts with
    // a dot needs a look (the end mark, or a stuffed dot to drop).
    bool line_start = true;
    for (;;) {
        if (line_start) {
            // Three bytes tell the end mark from a stuffed dot. Waiting for them cannot stall on a
            // complete answer, because what follows a line start is at least the end mark itself.
            while (tail_ - head_ < 3) {
                if (!Fill())
                    return false;
            }
            const char* p = in_.data() + head_;
            if (p[0] == '.') {
                if (p[1] == '\r' && p[2] == '\n') {
                    head_ += 3;
                    break;
                }
                // Skips the stuffed dot, so "..a" is stored as ".a".
                ++head_;
            }
            line_start = false;
        }
        const char* start = in_.data() + head_;
        const char* end = in_.data() + tail_;
        const char* p = start;
        for (;;) {
            const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
            if (!nl) {
                p = end;
                break;
            }
            p = static_cast<const char*>(nl) + 1;
            // Stops where the next line starts with a dot or where its first byte has not arrived;
            // both need the check at the top of the outer loop. A run that ends without a newline
            // leaves line_start false, so a dot in the middle of a line is never taken for a
            // stuffed one.
            if (p == end || *p == '.') {
                line_start = true;
                break;
            }
        }
        if (!Output(start, static_cast<size_t>(p - start)))
            return false;
        head_ += static_cast<size_t>(p - start);
        if (head_ == tail_) {
            head_ = tail_ = 0;
            // At a line start the top of the loop does the filling; in mid-line it must happen
            // here so the next pass has bytes to copy.
            if (!line_start && !Fill())
                return false;
        }
    }
    if (writers_ > 1) {
        // The message is counted once queued; a failed write shows up only in WaitWriters. text_
        // is replaced because a moved-from string has unspecified contents.
        Queue(std::move(name), std::move(text_));
        text_ = std::string();
        ++messages_;
        return true;
    }
    if (!FlushOutput())
        return false;
    if (::fsync(fd_) != 0)
        return Fail(std::string("fsync: ") + std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
    std::string target = maildir_ + "/new/" + name;
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return Fail("rename: " + std::string(std::strerror(errno)));
    ++messages_;
    return true;
}

bool LimitFetch::SendMore(size_t total_commands)
{
    std::string batch;
    while (in_flight_ < kWindow && next_command_ < total_commands) {
        // Command 6 becomes "RETR 4" and command 7 "DELE 4".
        batch += (next_command_ % 2 == 0) ? "RETR " : "DELE ";
        batch += std::to_string(next_command_ / 2 + 1);
        batch += "\r\n";
        ++next_command_;
        ++in_flight_;
    }
    return batch.empty() || tls_.Write(batch.data(), batch.size()) || Fail("send: " + tls_.error());
}

bool LimitFetch::Run(const std::string& user, const std::string& password)
{
    std::string line;
    if (!ReadStatus("greeting"))
        return false;
    std::string login = "USER " + user + "\r\n";
    if (!tls_.Write(login.data(), login.size()) || !ReadStatus("USER"))
        return Fail("USER: " + tls_.error());
    std::string pass = "PASS " + password + "\r\n";
    bool sent = tls_.Write(pass.data(), pass.size());
    std::fill(pass.begin(), pass.end(), '\0');
    if (!sent || !ReadStatus("PASS"))
        return Fail("login failed");
    if (!tls_.Write("STAT\r\n", 6) || !ReadStatus("STAT", &line))
        return Fail("STAT: " + tls_.error());
    // Skips "+OK"; strtoul passes over the space and stops after the first number, so "+OK 3 120"
    // gives 3 messages and 6 commands.
    size_t count = std::strtoul(line.c_str() + 3, nullptr, 10);

    const size_t total = 2 * count;
    if (!SendMore(total))
        return false;
    for (size_t answered = 0; answered < total; ++answered) {
        bool retr = answered % 2 == 0;
        if (!ReadStatus(retr ? "RETR" : "DELE"))
            return false;
        if (retr && !ReceiveMessage())
            return false;
        --in_flight_;
        // Tops up once in_flight_ is down to 2048, so commands leave in large batches instead of
        // one write per answer.
        if (in_flight_ <= kWindow / 2 && !SendMore(total))
            return false;
    }

    // The renames must be finished for the fsync of new/ to cover them. A return before QUIT
    // leaves the deletions uncommitted, so the server keeps its copies.
    if (!WaitWriters())
        return false;
    int dir = ::open((maildir_ + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0)
        return Fail(std::string("fsync of new/: ") + std::strerror(errno));
    ::close(dir);
    if (!tls_.Write("QUIT\r\n", 6) || !ReadStatus("QUIT"))
        return Fail("QUIT: " + tls_.error());
    return true;
}
