// SentRecord: queue files the SMTP server accepted that could not leave the
// outbox's new/ (neither to `sent` nor to the outbox's cur/). While a name is
// recorded here the sender never sends that file again; it only tries to
// move it on, and forgets the name once the file has left new/.
//
// The record is <state_dir>/outbox-sent, one file name per line, replaced
// as a whole (temporary file, fsync, rename, directory fsync); state_dir and
// its missing parents are made 0700 when it is first written. It is read
// as untrusted input: at most kMaxBytes, and only names a queue file can
// have (no '/', no leading '.', at most 255 bytes).
//
// Calls return 0 or an errno value.
#pragma once

#include <cstddef>
#include <set>
#include <string>

class SentRecord {
public:
    // An empty `state_dir` gives a record that cannot be written (EINVAL).
    explicit SentRecord(std::string state_dir);

    // Reads the file; a missing file is an empty record. A file over
    // kMaxBytes is EFBIG (and nothing is held).
    int Load();

    bool Holds(const std::string& name) const { return fNames.count(name) > 0; }
    const std::set<std::string>& Names() const { return fNames; }

    // Add or forget one name and write the file; on failure the record in
    // memory still changes (so this run honours it) and the errno is returned.
    int Add(const std::string& name);
    int Remove(const std::string& name);

    std::string Path() const { return fDir + "/outbox-sent"; }

    static constexpr size_t kMaxBytes = 1024 * 1024;

private:
    int Save() const;

    std::string fDir;
    std::set<std::string> fNames;
};
