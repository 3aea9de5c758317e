// SCRAM's salted password, made in chunks: the same bytes as OpenSSL's own
// PBKDF2 for every count around a chunk's edge, and no result once the stop
// request has come or the deadline has passed.
#include <mailservice/common/StopSignal.h>
#include <mailservice/sasl/SaltedPassword.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

std::string Hex(const unsigned char* data, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // The high half comes first, so 0xa5 becomes "a5".
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

// The reference value, computed in one call. The key is as long as the digest, 32 bytes for
// SHA-256 and 20 for SHA-1. On failure it returns a text that can't equal any hex string, so the
// comparison fails visibly.
std::string Pbkdf2(const EVP_MD* md, const std::string& password, const std::string& salt, int iterations)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    const int size = EVP_MD_get_size(md);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, md, size, out) != 1)
        return "PKCS5_PBKDF2_HMAC failed";
    return Hex(out, static_cast<size_t>(size));
}

TEST(SaltedPassword, MatchesOpenSslsPbkdf2AroundEveryChunkEdge)
{
    const std::string salts[] = {"", "W22ZaJ0SNY7soEsUEjb6gQ", std::string(300, '\xa5')};
    // The 200-byte password is longer than the 64-byte block of both hashes, so HMAC hashes it
    // down first; the second one holds non-ASCII UTF-8 bytes.
    const std::string passwords[] = {"pencil", "P\xc3\xa4sswort-2024", std::string(200, 'k')};
    const int chunk = static_cast<int>(SaltedPassword::kChunk);
    for (const char* digest : {"SHA256", "SHA1"}) {
        const EVP_MD* md = EVP_get_digestbyname(digest);
        ASSERT_NE(md, nullptr) << digest;
        // Counts just below, at and just above one chunk catch an iteration lost or done twice at
        // the edge; the last passes at least three edges.
        for (int iterations : {1, 2, chunk - 1, chunk, chunk + 1, 3 * chunk + 7}) {
            // Password and salt are paired by index, which makes 3 cases per count and not 9.
            for (size_t i = 0; i < 3; ++i) {
                SCOPED_TRACE(std::string(digest) + " i=" + std::to_string(iterations) + " case " + std::to_string(i));
                unsigned char out[SaltedPassword::kMaxSize];
                size_t size = 0;
                // The empty limits set neither a stop signal nor a deadline that could end the
                // work early.
                ASSERT_EQ(SaltedPassword::Compute(digest, passwords[i], salts[i], static_cast<uint64_t>(iterations), {},
                                                  out, &size),
                          SaltedPassword::Outcome::kDone);
                EXPECT_EQ(Hex(out, size), Pbkdf2(md, passwords[i], salts[i], iterations));
            }
        }
    }
}

// 2^40 iterations would take days: whenever the stop request or the
// deadline comes, before the first chunk or during the work, it ends it.
TEST(SaltedPassword, EndsOnTheStopRequestAndAtTheDeadline)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        int stop_after_ms; // -1: none
        int deadline_ms;   // from the start; -1: none
        SaltedPassword::Outcome outcome;
    } cases[] = {
        {"stop request already there", 0, -1, SaltedPassword::Outcome::kStopped},
        {"stop request during the work", 50, -1, SaltedPassword::Outcome::kStopped},
        {"deadline already passed", -1, 0, SaltedPassword::Outcome::kTimedOut},
        {"deadline during the work", -1, 50, SaltedPassword::Outcome::kTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopSignal stop;
        // The largest time point stands for no deadline, so the stop rows can end only through the
        // signal.
        SaltedPassword::Limits limits {&stop, Clock::time_point::max()};
        if (c.deadline_ms >= 0)
            limits.deadline = Clock::now() + std::chrono::milliseconds(c.deadline_ms);
        if (c.stop_after_ms == 0)
            stop.Raise();
        // Stays empty except in the row that raises the signal after 50 ms; the rows with 0 raise
        // it on this thread, before the work starts.
        std::thread raiser;
        if (c.stop_after_ms > 0) {
            raiser = std::thread([&stop, &c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after_ms));
                stop.Raise();
            });
        }
        unsigned char out[SaltedPassword::kMaxSize];
        size_t size = 0;
        // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still
        // joinable, which ends the program. The join below also keeps stop and c alive for as long
        // as the thread refers to them.
        EXPECT_EQ(SaltedPassword::Compute("SHA256", "pencil", "salt", UINT64_C(1) << 40, limits, out, &size),
                  c.outcome);
        EXPECT_EQ(size, 0u);
        if (raiser.joinable())
            raiser.join();
    }
}

// PBKDF2 needs at least one iteration and a known digest. Both refusals are kFailed, distinct from
// being stopped or timed out, and leave size at 0.
TEST(SaltedPassword, NoResultForNoIterationsOrAnUnknownHash)
{
    unsigned char out[SaltedPassword::kMaxSize];
    size_t size = 0;
    EXPECT_EQ(SaltedPassword::Compute("SHA256", "pencil", "salt", 0, {}, out, &size), SaltedPassword::Outcome::kFailed);
    EXPECT_EQ(SaltedPassword::Compute("NO-SUCH-HASH", "pencil", "salt", 1, {}, out, &size),
              SaltedPassword::Outcome::kFailed);
    EXPECT_EQ(size, 0u);
}

} // namespace
