// Outbox: a Maildir-shaped queue directory (tmp/, new/, cur/), used both as
// the outbox and as the `sent` folder.
//
// Files are written to tmp/, fsynced, and renamed into new/ with the
// directory fsynced, so a file in new/ is always complete. cur/ holds
// messages the server accepted but that could not be moved to `sent` (see
// OutboxSender); they are never sent again.
//
// All calls return 0 or an errno value; nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class Outbox {
public:
    explicit Outbox(std::string dir);

    const std::string& dir() const { return fDir; }

    // Creates the directory and tmp/, new/, cur/ (mode 0700) where missing.
    int Prepare() const;

    // Proves that the queue can be changed: creates and removes a probe
    // file in cur/ (a dot file, never listed). 0, or the errno of the step
    // that failed (EROFS on a read-only file system, EACCES, ENOSPC...).
    int ProbeWritable() const;

    // Names of the complete files in new/ (or cur/), sorted (oldest first:
    // names start with the time). Missing directory: empty list, 0.
    int List(std::vector<std::string>& names) const;
    int ListParked(std::vector<std::string>& names) const;

    std::string PathOf(const std::string& name) const { return fDir + "/new/" + name; }

    // Outcome of Add: the errno, and whether the file could be created at
    // all (false: nothing was written; true: failed while writing).
    struct AddResult {
        int error = 0;
        bool created = false;
        std::string name;
    };

    // Writes `head` followed by everything read from `input` (until EOF)
    // as one new file (mode 0600). On failure the partial file is removed.
    // `input_error` is set when reading `input` failed (errno in error).
    AddResult Add(std::string_view head, int input, bool& input_error) const;

    // Moves new/`name` into `target`'s new/ (same name), durable when it
    // returns 0. Works across file systems (copy, fsync, then unlink).
    int MoveTo(const std::string& name, const Outbox& target) const;

    // Copies new/`name` into `target`'s new/ with `insert` put in at byte
    // `offset` of the file, durable, then removes the original. 0 or an
    // errno; on failure the original stays where it was.
    int MoveWithInsert(const std::string& name, const Outbox& target, size_t offset, std::string_view insert) const;

    // new/`name` -> cur/`name`; cur/`name` -> target new/ (see above).
    int Park(const std::string& name) const;
    int MoveParkedTo(const std::string& name, const Outbox& target) const;

    // A unique file name: "<seconds>.M<usec>P<pid>Q<n>R<random>.<host>".
    static std::string UniqueName();

private:
    int ListDir(const std::string& sub, std::vector<std::string>& names) const;
    int Move(const std::string& from, const std::string& fromDir, const Outbox& target) const;
    int Copy(const std::string& name, const std::string& fromDir, const Outbox& target, size_t offset,
             std::string_view insert) const;
    std::string fDir;
};
