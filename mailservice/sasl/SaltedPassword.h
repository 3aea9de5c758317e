// SaltedPassword: SCRAM's SaltedPassword := Hi(password, salt, i) (RFC 5802
// section 2.2: PBKDF2 with HMAC and one block of output), made in chunks of
// kChunk iterations so that a long one can be ended: before each chunk it
// looks at the stop request and the deadline.
//
// The count comes from the server (untrusted): the caller bounds it
// (SaslClient::kMaxScramIterations); this computes what it is given, but
// never past the stop request or the deadline. The password and the result
// are secrets: nothing of them stays in the object or in OpenSSL's
// contexts once Compute() returns; the caller wipes `out`.
#pragma once

#include <mailservice/common/StopSignal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

class SaltedPassword {
public:
    // About a millisecond or two of HMAC-SHA-256: the stop request and the
    // deadline are seen that soon.
    static constexpr uint64_t kChunk = 4096;
    static constexpr size_t kMaxSize = 64; // room for any digest's output

    struct Limits {
        const StopSignal* stop = nullptr; // not owned; null: no stop request
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    };
    enum class Outcome {
        kDone,     // `out` holds the result
        kStopped,  // the stop request came first
        kTimedOut, // the deadline passed first
        kFailed,   // OpenSSL could not compute it, or iterations is 0
    };

    // `digest` is OpenSSL's name of the hash ("SHA256", "SHA1"). On kDone,
    // `out` (kMaxSize bytes) holds the digest's size of bytes, *size says
    // how many.
    static Outcome Compute(const char* digest, std::string_view password, std::string_view salt, uint64_t iterations,
                           const Limits& limits, unsigned char* out, size_t* size);
};
