// PasswordPrompt: a password read from the terminal (without echo) or from standard
// input. The text lives in a fixed buffer that is wiped when the object
// goes, and is never copied into a growing string.
#pragma once

#include <cstddef>
#include <string>

class PasswordPrompt {
public:
    PasswordPrompt();
    ~PasswordPrompt();
    PasswordPrompt(const PasswordPrompt&) = delete;
    PasswordPrompt& operator=(const PasswordPrompt&) = delete;

    // Asks on /dev/tty with echo off ("prompt"), twice when confirm is set.
    // Returns an empty string on success, else the message saying why.
    std::string ReadFromTerminal(const std::string& prompt, bool confirm);
    // The first line of file descriptor fd, its line end stripped.
    std::string ReadLine(int fd);

    const char* data() const { return fText; }
    size_t size() const { return fLength; }

    static constexpr size_t kCapacity = 1024; // more is refused as too long anyway

private:
    // Reads one line into buffer; false on end of input with nothing read.
    // *tooLong is set when the line did not fit.
    static bool ReadLineInto(int fd, char* buffer, size_t* length, bool* tooLong);

    char fText[kCapacity + 1];
    size_t fLength = 0;
};
