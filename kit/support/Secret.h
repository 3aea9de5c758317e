// Secrets (passwords) in memory. Their bytes are overwritten, in a way the
// compiler keeps, before the memory is given back, so a password does not
// linger in freed heap blocks or in a core file longer than it is needed.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Overwrites `size` bytes at data (nothing for a null pointer or 0 bytes).
void WipeBytes(void* data, size_t size);

// Overwrites the string's bytes and empties it.
inline void WipeSecret(std::string& secret)
{
    WipeBytes(secret.data(), secret.size());
    secret.clear();
}

// SecretString: a string that holds a secret. It is wiped on Clear(), on
// assignment and when it goes. It can be moved but not copied, so the secret
// has one owner; View() hands it to code that needs the bytes (never log or
// copy them into an error text).
class SecretString {
public:
    SecretString() = default;
    // A copy of `text`, which stays its owner's (as CopyFrom).
    explicit SecretString(std::string_view text) : fText(text) { }
    ~SecretString() { Clear(); }

    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    // A move copies the bytes and wipes the source: moving a short string
    // would leave them in its inline buffer.
    SecretString(SecretString&& other) : fText(other.fText) { other.Clear(); }
    SecretString& operator=(SecretString&& other)
    {
        if (this != &other) {
            Clear();
            fText = other.fText;
            other.Clear();
        }
        return *this;
    }

    // Replaces the secret with a copy of `text`, then wipes `text`.
    void Assign(std::string& text)
    {
        Clear();
        fText = text;
        WipeSecret(text);
    }
    // Replaces the secret with a copy of `text`, which stays its owner's.
    void CopyFrom(std::string_view text)
    {
        Clear();
        fText.assign(text);
    }
    void Clear() { WipeSecret(fText); }

    // The pieces one after the other, for a command line or a library call
    // that wants the secret with text around it. The buffer is sized once
    // for the whole, so no partial copy is left behind in a block that a
    // growing string gave back; the result wipes itself like any other.
    static SecretString Join(std::initializer_list<std::string_view> pieces)
    {
        size_t size = 0;
        for (std::string_view piece : pieces)
            size += piece.size();
        SecretString joined;
        joined.fText.reserve(size);
        for (std::string_view piece : pieces)
            joined.fText.append(piece);
        return joined;
    }

    std::string_view View() const { return fText; }
    const char* c_str() const { return fText.c_str(); }
    size_t size() const { return fText.size(); }
    bool empty() const { return fText.empty(); }

private:
    std::string fText;
};
