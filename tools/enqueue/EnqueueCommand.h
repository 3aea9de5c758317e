// EnqueueCommand: reads one message and puts it into the outbox with its
// envelope, the way a mail program expects of sendmail.
//
// Exit codes follow sysexits.h: 0 queued; EX_USAGE no recipients;
// EX_DATAERR a bad message or address (empty input, header section over
// 1 MiB, an address with control characters, CR or LF, or no '@');
// EX_CANTCREAT the queue file could not be made; EX_IOERR reading the input
// or writing the file failed; EX_TEMPFAIL the disk is full; EX_CONFIG the
// outbox setting could not be read.
//
// All input is untrusted: recipients end up in SMTP commands, so every
// address is checked with Envelope::ValidAddress before it is written.
#pragma once

#include <string>
#include <vector>

class EnqueueCommand {
public:
    struct Options {
        bool from_headers = false;           // -t: recipients from To, Cc, Bcc as well
        std::string sender;                  // -f / -r, may be empty
        std::vector<std::string> recipients; // command-line arguments
        std::string outbox;                  // --outbox, may be empty
    };

    // Reads the message from `input` to its end. Messages for the user go
    // to stderr, prefixed with the program name. Returns the exit code.
    static int Run(const Options& options, int input);
};
