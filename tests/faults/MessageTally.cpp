/*
 * Builds random test mail and checks delivered copies against it. Make stores each text under its
 * Message-Id in expected_; Count and Explain take the id out of a delivered text with IdOf, bring
 * the text to LF form with ToLf and compare it with the stored one. Messages must therefore be
 * made before copies are counted. ReadFiles collects delivered files from a directory.
 */
#include <tests/faults/MessageTally.h>

#include <tests/support/TempDir.h>

#include <algorithm>
#include <dirent.h>
#include <unistd.h>

std::string MessageTally::Make(std::mt19937_64& rng, const std::string& tag, size_t size, bool long_lines,
                               const std::string& header)
{
    const std::string id = tag + "@vx.fault";
    std::string m = header + "From: sender@vx.test\nTo: alice@vx.test\nMessage-Id: <" + id + ">\nSubject: fault run " +
                    tag + "\n\n";
    std::uniform_int_distribution<int> kind(0, 7);
    std::uniform_int_distribution<int> letter('a', 'z');
    // The size is tested before each line is added, so the text can overshoot it by one whole
    // line, up to 3001 bytes with long_lines.
    while (m.size() < size) {
        switch (kind(rng)) {
        case 0: m += ".\n"; break;
        case 1: m += ".leading dot\n"; break;
        case 2: m += "..two dots\n"; break;
        case 3: m += "\n"; break;
        case 4:
            m += std::string(
                     std::uniform_int_distribution<size_t>(long_lines ? 900 : 500, long_lines ? 3000 : 998)(rng), 'l') +
                 "\n";
            break;
        default: {
            std::string line(std::uniform_int_distribution<size_t>(1, 76)(rng), ' ');
            for (char& c : line)
                c = static_cast<char>(letter(rng));
            m += line + "\n";
        }
        }
    }
    // Making a second message with the same tag replaces the first one's text here.
    expected_[id] = m;
    return m;
}

// The letters keep the numbers apart: run 1, index 12 gives "r1m12s...", run 11, index 2 gives
// "r11m2s...".
std::string MessageTally::Tag(char first, int run, int index, char last, uint64_t salt)
{
    std::string tag(1, first);
    tag += std::to_string(run);
    tag += 'm';
    tag += std::to_string(index);
    tag += last;
    tag += std::to_string(salt);
    return tag;
}

std::string MessageTally::ToLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays and makes the comparison
        // fail.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

std::string MessageTally::IdOf(const std::string& text)
{
    size_t at = text.find("Message-Id: <");
    if (at == std::string::npos)
        return "";
    at += 13;
    size_t end = text.find('>', at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

MessageTally::Counts MessageTally::Count(const std::vector<std::string>& delivered) const
{
    Counts counts;
    std::map<std::string, size_t> seen;
    for (const std::string& text : delivered) {
        const std::string id = IdOf(text);
        auto it = expected_.find(id);
        if (it == expected_.end() || ToLf(text) != it->second) {
            // A corrupted copy is not entered in seen, so a message whose only copy is damaged
            // counts as both corrupted and lost.
            ++counts.corrupted;
            continue;
        }
        // Each copy after the first counts: three intact copies add 2.
        if (++seen[id] > 1)
            ++counts.duplicated;
    }
    for (const auto& [id, text] : expected_)
        if (seen.count(id) == 0)
            ++counts.lost;
    return counts;
}

std::string MessageTally::Explain(const std::vector<std::string>& delivered) const
{
    std::map<std::string, size_t> seen;
    std::string why;
    for (const std::string& text : delivered) {
        const std::string id = IdOf(text);
        auto it = expected_.find(id);
        if (it == expected_.end() || ToLf(text) != it->second)
            why += " corrupted:" + (id.empty() ? "?" : id);
        else
            ++seen[id];
    }
    for (const auto& [id, text] : expected_) {
        if (seen[id] == 0)
            why += " lost:" + id;
        // Names the id once however many extra copies came, unlike Count.
        if (seen[id] > 1)
            why += " duplicated:" + id;
    }
    return why;
}

std::vector<std::string> MessageTally::ReadFiles(const std::string& dir, bool remove)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::string> texts;
    for (const std::string& name : names) {
        texts.push_back(TempDir::Read(dir + "/" + name));
        if (remove)
            ::unlink((dir + "/" + name).c_str());
    }
    return texts;
}
