/*
 * Computes SCRAM's salted password as a long chain of HMACs that can be ended part way. Compute()
 * keys one Hmac with the password, hashes the salt into the first block, then feeds each block
 * back in and XORs it into `out`, looking at the limits every kChunk rounds. Once the chain has
 * begun, an ending other than kDone wipes `out`; *size is written on kDone alone.
 */
#include <mailservice/sasl/SaltedPassword.h>

#include <kit/support/Secret.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <string>

namespace {

// HMAC keyed once with the password; each Mac() starts again from that key.
class Hmac {
public:
    Hmac(const char* digest, std::string_view key)
    {
        // A failed fetch leaves ctx_ null and ok_ false, and Mac() must not be called then. The
        // free calls in the destructor accept null.
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
        std::string name(digest);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                               OSSL_PARAM_construct_end()};
        ok_ = ctx_ != nullptr &&
              EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
        size_ = ok_ ? EVP_MAC_CTX_get_mac_size(ctx_) : 0;
        ok_ = ok_ && size_ > 0 && size_ <= SaltedPassword::kMaxSize;
    }
    ~Hmac()
    {
        EVP_MAC_CTX_free(ctx_); // OpenSSL clears the keyed state as it frees it
        EVP_MAC_free(mac_);
    }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    bool ok() const { return ok_; }
    size_t size() const { return size_; }

    // HMAC(key, a || b) into out (size() bytes).
    bool Mac(const unsigned char* a, size_t a_size, const unsigned char* b, size_t b_size, unsigned char* out)
    {
        size_t written = 0;
        // A null key makes EVP_MAC_init start over with the key set before. The input is taken in
        // before EVP_MAC_final writes, so `out` may be the same buffer as `a`, as in Compute()'s
        // loop. `out` needs kMaxSize bytes, the room OpenSSL is told it has.
        return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_, a, a_size) == 1 &&
               (b_size == 0 || EVP_MAC_update(ctx_, b, b_size) == 1) &&
               EVP_MAC_final(ctx_, out, &written, SaltedPassword::kMaxSize) == 1 && written == size_;
    }

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
    size_t size_ = 0;
    bool ok_ = false;
};

} // namespace

SaltedPassword::Outcome SaltedPassword::Compute(const char* digest, std::string_view password, std::string_view salt,
                                                uint64_t iterations, const Limits& limits, unsigned char* out,
                                                size_t* size)
{
    // kDone here means only that nothing asks to end. The stop request is looked at first, so it
    // wins when the deadline has passed too.
    auto cut = [&limits]() -> Outcome {
        if (limits.stop != nullptr && limits.stop->raised())
            return Outcome::kStopped;
        if (std::chrono::steady_clock::now() >= limits.deadline)
            return Outcome::kTimedOut;
        return Outcome::kDone;
    };
    if (iterations == 0)
        return Outcome::kFailed;
    if (Outcome early = cut(); early != Outcome::kDone)
        return early;
    Hmac hmac(digest, password);
    if (!hmac.ok())
        return Outcome::kFailed;
    const size_t n = hmac.size();
    // U1 := HMAC(password, salt || INT(1)); Ui := HMAC(password, Ui-1);
    // the result is U1 XOR U2 XOR ... XOR Ui.
    static const unsigned char kBlockOne[4] = {0, 0, 0, 1};
    unsigned char u[kMaxSize];
    Outcome outcome = Outcome::kDone;
    if (!hmac.Mac(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), kBlockOne, sizeof kBlockOne, u))
        outcome = Outcome::kFailed;
    else
        std::copy(u, u + n, out);
    // `done` counts the rounds already in `out`, U1 being the first: with 1 iteration the loop
    // does not run, with 10000 the limits are looked at after 4096 and 8192 rounds.
    for (uint64_t done = 1; outcome == Outcome::kDone && done < iterations; ++done) {
        if (done % kChunk == 0 && (outcome = cut()) != Outcome::kDone)
            break;
        if (!hmac.Mac(u, n, nullptr, 0, u)) {
            outcome = Outcome::kFailed;
            break;
        }
        for (size_t k = 0; k < n; ++k)
            out[k] ^= u[k];
    }
    WipeBytes(u, sizeof u);
    if (outcome != Outcome::kDone) {
        // The whole kMaxSize is cleared, whatever the digest's size, so the caller's buffer must
        // be that long even for SHA1's 20 bytes.
        WipeBytes(out, kMaxSize);
        return outcome;
    }
    *size = n;
    return Outcome::kDone;
}
