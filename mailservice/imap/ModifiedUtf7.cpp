/*
 * Encode walks the UTF-8 name once, a character at a time: printable ASCII goes straight to the
 * output, everything else goes as 16-bit units into a Base64Run that appends to the same string.
 * The run therefore has to be closed before an ASCII character is appended and once more at the
 * end, or its leftover bits would be missing or misplaced.
 */
#include <mailservice/imap/ModifiedUtf7.h>

#include <mailservice/common/Utf8.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Collects 16-bit units and writes them as modified base64.
class Base64Run {
public:
    explicit Base64Run(std::string* out) : out_(out) { }

    void Add(uint16_t unit)
    {
        if (!open_) {
            out_->push_back('&');
            open_ = true;
        }
        // At most 4 bits are left from the unit before, so no more than 20 are held here.
        bits_ = (bits_ << 16) | unit;
        count_ += 16;
        while (count_ >= 6) {
            count_ -= 6;
            out_->push_back(kBase64[(bits_ >> count_) & 0x3f]);
        }
        bits_ &= (1u << count_) - 1;
    }
    // The run, if any, ends: the last bits padded with zero bits, then "-".
    void Close()
    {
        if (!open_)
            return;
        // U+00E9 gives "A" and "O" in Add and leaves 1001; padded to 100100 that is "k", hence
        // "&AOk-".
        if (count_ > 0)
            out_->push_back(kBase64[(bits_ << (6 - count_)) & 0x3f]);
        out_->push_back('-');
        open_ = false;
        bits_ = 0;
        count_ = 0;
    }

private:
    std::string* out_;
    uint32_t bits_ = 0; // fewer than 6 bits left over between units
    int count_ = 0;
    bool open_ = false;
};

} // namespace

Result<std::string> ModifiedUtf7::Encode(std::string_view utf8)
{
    auto refuse = [](const char* why) { return Result<std::string>::Fail(EINVAL, why); };
    if (utf8.size() > kMaxInput)
        return refuse("the folder's name is longer than 1000 bytes");
    std::string out;
    out.reserve(kMaxOutput);
    Base64Run run(&out);
    size_t at = 0;
    while (at < utf8.size()) {
        char32_t c;
        if (!Utf8::Next(utf8, &at, &c))
            return refuse("the folder's name is not valid UTF-8");
        if (c < 0x20 || c == 0x7f)
            return refuse("the folder's name holds a control character");
        if (c < 0x7f) {
            run.Close();
            out.push_back(static_cast<char>(c));
            if (c == '&')
                out.push_back('-');
        } else if (c <= 0xffff) {
            run.Add(static_cast<uint16_t>(c));
        } else {
            // U+1F600 leaves v = 0xf600, which becomes the units 0xd83d and 0xde00.
            const char32_t v = c - 0x10000;
            run.Add(static_cast<uint16_t>(0xd800 | (v >> 10)));
            run.Add(static_cast<uint16_t>(0xdc00 | (v & 0x3ff)));
        }
    }
    run.Close();
    return Result<std::string>::Ok(std::move(out));
}
