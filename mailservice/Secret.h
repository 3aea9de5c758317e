// Helpers for buffers that hold a password.
#pragma once

#include <string>
#include <string.h>

// Overwrites the string's bytes (in a way the compiler keeps) and empties it.
inline void WipeSecret(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}
