// What the Delivery and DeliveryJournal tests share: one account's names
// for its UIDL and digest records, a message, its header digest, and the
// listing of a directory that fails the test when it cannot be read (so
// that "nothing in tmp/" never passes for a tmp/ that is gone).
#pragma once

#include <string>
#include <vector>

namespace delivery_files {

inline constexpr char kAccount[] = "alice@127.0.0.1:995";
inline constexpr char kDigests[] = "alice@127.0.0.1:995 header digests";
inline constexpr char kText[] = "Subject: hello\n\nbody\n";

// The entries of `dir`; one that cannot be read adds a failure to the test.
std::vector<std::string> Names(const std::string& dir);

// The hex header digest of `text`, as the digest record keeps it.
std::string DigestOf(const std::string& text);

} // namespace delivery_files
