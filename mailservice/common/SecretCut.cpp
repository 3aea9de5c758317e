#include <mailservice/common/SecretCut.h>

#include <mailservice/common/Log.h>

#include <kit/support/Secret.h>

namespace {

// The cut text is made anew and the old one wiped: replacing in place
// would leave the secret's last bytes behind the end of the shorter text.
void Replace(std::string& text, std::string_view secret)
{
    size_t at = text.find(secret);
    if (at == std::string::npos)
        return;
    std::string cut;
    cut.reserve(text.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(secret, from)) {
        cut.append(text, from, at - from);
        cut += SecretCut::kMark;
        from = at + secret.size();
    }
    cut.append(text, from, std::string::npos);
    WipeSecret(text);
    text = std::move(cut);
}

} // namespace

void SecretCut::From(std::string& text, std::string_view secret)
{
    if (secret.size() < kMinLength)
        return;
    Replace(text, secret);
    std::string shown = Log::Printable(secret);
    if (shown != secret)
        Replace(text, shown);
    WipeSecret(shown);
}
