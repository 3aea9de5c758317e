// LimitFetch: the simplest fast POP3 fetch, as a yardstick for the service.
//
// Logs in with USER/PASS, takes the count from STAT, then pipelines RETR n
// and DELE n for every message (at most kWindow commands in flight, so in
// practice all of them: the commands are tiny next to the socket buffers) and
// writes each message, dot-unstuffed and otherwise byte for byte, to
// tmp/ of the Maildir, fsyncs it once and renames it into new/. new/ is
// fsynced once before QUIT, so the server removes its copies (which it does
// only after QUIT) once every delivery is durable.
//
// With writers > 1 (the parallel limit), each message is read whole into
// memory and handed to one of that many threads, which creates its file,
// writes and fsyncs it and renames it into new/; several messages are in
// flight at once. All of them are done before new/ is fsynced and QUIT sent.
//
// The password is used in the PASS command only.
#pragma once

#include <bench/limit/TlsClient.h>

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LimitFetch {
public:
    // `tls` is connected and must outlive this object; `maildir` has
    // tmp/ and new/.
    LimitFetch(TlsClient& tls, std::string maildir, size_t writers = 1);
    ~LimitFetch();

    // The whole session after the TLS handshake. False with error() set.
    bool Run(const std::string& user, const std::string& password);

    size_t messages() const { return messages_; }
    uint64_t bytes() const { return bytes_; } // message bytes written
    const std::string& error() const { return error_; }

    static constexpr size_t kWindow = 4096;

private:
    bool Fill();                      // more input; false at end or error
    bool ReadLine(std::string* line); // one CRLF line without its end
    bool ReadStatus(const char* what, std::string* line = nullptr);
    bool ReceiveMessage(); // a RETR body into a new file
    bool Output(const char* data, size_t n);
    bool FlushOutput();
    bool SendMore(size_t total_commands);
    bool Fail(const std::string& why);
    // The parallel writers: a message's name and text queued, and waiting
    // for them all.
    void Queue(std::string name, std::string text);
    bool WaitWriters();
    void Writer();
    bool WriteFile(const std::string& name, const std::string& text, std::string* error) const;

    size_t writers_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<std::pair<std::string, std::string>> queue_;
    size_t unfinished_ = 0;
    bool ending_ = false;
    std::string writer_error_;
    std::string text_; // the message being read, with writers

    TlsClient& tls_;
    std::string maildir_;
    std::vector<char> in_;
    size_t head_ = 0, tail_ = 0;
    std::vector<char> out_;
    size_t out_used_ = 0;
    int fd_ = -1;
    size_t next_command_ = 0; // even: RETR, odd: DELE of message next/2+1
    size_t in_flight_ = 0;
    size_t messages_ = 0;
    uint64_t bytes_ = 0;
    unsigned sequence_ = 0;
    std::string error_;
};
