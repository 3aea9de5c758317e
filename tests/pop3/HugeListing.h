// HugeListing: a mailbox of `count` messages of 1,000 bytes, each with a
// UIDL of its own (UidlOf), as a ScriptedPop3Server serves it: USER and PASS
// taken, CAPA with UIDL and PIPELINING, LIST and UIDL of every message,
// +OK for each DELE and QUIT. RETR is refused: the mailbox is meant for a
// session whose record already names every message, so what is measured is
// the listing, the record's lookups, the DELEs and the record's compaction.
#pragma once

#include <cstddef>
#include <map>
#include <string>

class HugeListing {
public:
    // The UIDL of message `n` (1-based): 16 hex digits, all different.
    static std::string UidlOf(size_t n);
    // The answers for ScriptedPop3Server; LIST and UIDL take tens of
    // megabytes for a million messages.
    static std::map<std::string, std::string> Answers(size_t count);
    // Writes the delivery record of `account_key` under `state_dir` as the
    // service leaves it after delivering messages 1..count whose DELEs the
    // server never committed. 0 or an errno value.
    static int WriteRecord(const std::string& state_dir, const std::string& account_key, size_t count);
};
