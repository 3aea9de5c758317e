// StaleTmpFiles: removes what a killed writer left in a Maildir-style tmp/
// directory (the Maildir, the outbox, the sent folder).
//
// A writer that dies (a killed service, a killed vexamund-enqueue) leaves
// its unfinished file in tmp/, where nothing ever delivers or sends it. As
// the Maildir rule has it, a file in tmp/ that has been neither read nor
// written for 36 hours is removed. Only regular files are removed (looked
// at without following links); links, directories and anything else stay.
#pragma once

#include <chrono>
#include <string>

class StaleTmpFiles {
public:
    static constexpr std::chrono::hours kMaxAge {36};

    // Sweeps `tmp_dir`; a missing directory is nothing to do. Returns how
    // many files were removed, each with one log line.
    static int Sweep(const std::string& tmp_dir);

    // The same for a directory that holds other files too: only regular
    // files whose name `unfinished` accepts, unused for longer than
    // `max_age`, are removed. The service sweeps its state directory this
    // way at start for the temporary files of a save it was killed in
    // (which may hold passwords).
    static int Sweep(const std::string& dir, std::chrono::seconds max_age, bool (*unfinished)(const char* name));
};
