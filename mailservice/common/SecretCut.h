// SecretCut: takes a secret out of text that is on its way to a log, an
// error text or a transcript (a server's reply, a program's complaint).
//
// A peer may echo what it was sent, and text may pass through
// Log::Printable at any step before it is shown, so the secret is cut in
// both forms: as its bytes, and as Log::Printable shows them. Cut the raw
// text before it is made printable or shortened (a secret cut in two by a
// bound can no longer be found).
#pragma once

#include <string>
#include <string_view>

class SecretCut {
public:
    // What stands where a secret was.
    static constexpr char kMark[] = "***";
    // Secrets shorter than this are left alone: cutting every "a" would
    // make the text unreadable and tell little less.
    static constexpr size_t kMinLength = 3;

    // Replaces each occurrence of `secret` in `text`, as is and in its
    // printable form, with kMark.
    static void From(std::string& text, std::string_view secret);
};
