// StdoutProbe: for the object's life, the C library's standard output
// stream is one that keeps what is written and calls a function at each
// write, on the writing thread. Code that flushes each line (as the
// utility's reports do) thus lets a test see what held at the moment that
// line was written: a flag, a lock's depth.
//
// Only the `stdout` stream is replaced, not file descriptor 1; make one at a
// time, on the test's thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

class StdoutProbe {
public:
    explicit StdoutProbe(std::function<void(const std::string& written)> onWrite = {});
    ~StdoutProbe(); // flushes, then gives the old stream back
    StdoutProbe(const StdoutProbe&) = delete;
    StdoutProbe& operator=(const StdoutProbe&) = delete;

    // Everything written so far (flush first to see what is buffered).
    const std::string& Text() const { return fText; }

private:
    static ssize_t Write(void* self, const char* data, size_t size);

    std::function<void(const std::string&)> fOnWrite;
    std::string fText;
    FILE* fSaved = nullptr;
};
