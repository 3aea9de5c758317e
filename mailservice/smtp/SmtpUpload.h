// SmtpUpload: a queued message as it goes to the SMTP server, read from
// its file piece by piece (a large message is never held in memory).
//
// On the way: line ends become CRLF (bare LF gets a CR; CRLF stays as it
// is), and Bcc and X-Vexamund-Refused header fields (the latter is the
// service's own note on a message it moved to `failed`), with their folded
// continuation lines, are dropped. Dot-stuffing is left to libcurl, which does it for SMTP uploads.
#pragma once

#include <string>
#include <sys/types.h>

class SmtpUpload {
public:
    // `fd` is positioned at the first byte of the message; not owned.
    explicit SmtpUpload(int fd);

    // Copies up to `size` bytes into `buffer`. Returns the count, 0 at the
    // end of the message, -1 on a read error (errno in error()).
    ssize_t Read(char* buffer, size_t size);
    int error() const { return fError; }

private:
    bool Fill();     // more into fOut; false at the end or on error
    bool ReadMore(); // more raw bytes into fIn
    void Emit(const char* data, size_t size);

    int fFd;
    int fError = 0;
    bool fEof = false;
    std::string fIn; // raw bytes not yet looked at
    size_t fInPos = 0;
    std::string fOut; // wire bytes not yet handed out
    size_t fOutPos = 0;
    bool fInHeaders = true;
    bool fSkippingField = false; // inside a dropped field
    bool fLineDecided = false;   // the current line is known to be kept or dropped
    bool fDropLine = false;
    bool fPrevCR = false;
};
