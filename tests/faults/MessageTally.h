// MessageTally: the messages one fault run puts in, and the count of what
// came out: lost, duplicated, corrupted.
//
// Each message carries a unique Message-Id and a body made from the run's
// random generator (lines with leading dots, a lone dot, long lines, empty
// lines), so a delivered copy can be matched to its original and compared
// byte for byte. Texts are kept in LF form, as they are delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

class MessageTally {
public:
    struct Counts {
        size_t lost = 0, duplicated = 0, corrupted = 0;
        Counts& operator+=(const Counts& o)
        {
            lost += o.lost;
            duplicated += o.duplicated;
            corrupted += o.corrupted;
            return *this;
        }
        bool clean() const { return lost == 0 && duplicated == 0 && corrupted == 0; }
    };

    // A new message of about `size` bytes with id "<tag>@vx.fault"; returns
    // its LF text. Without long_lines every line fits SMTP's 998 bytes.
    // `header` (a whole LF-ended header line, or "") goes first.
    std::string Make(std::mt19937_64& rng, const std::string& tag, size_t size, bool long_lines = true,
                     const std::string& header = "");
    size_t size() const { return expected_.size(); }

    // Compares `delivered` (texts, LF or CRLF) with every message made.
    Counts Count(const std::vector<std::string>& delivered) const;
    // One line naming the ids that went wrong, for a failure message.
    std::string Explain(const std::vector<std::string>& delivered) const;

    // A message tag: `first`, the run, 'm', the index, `last`, the salt
    // (for example "r3m1s4711").
    static std::string Tag(char first, int run, int index, char last, uint64_t salt);

    // The other way from ToCrlf (tests/support/Crlf.h).
    static std::string ToLf(const std::string& text);
    static std::string IdOf(const std::string& text); // "" when it has none

    // Every regular file in `dir` (not starting with '.'), sorted; with
    // `remove` each is unlinked after reading.
    static std::vector<std::string> ReadFiles(const std::string& dir, bool remove);

private:
    std::map<std::string, std::string> expected_; // id -> LF text
};
