// FaultPlan: how many runs a fault test makes and the seed they come from.
//
//   VX_FAULT_RUNS   runs per fault (default: the test's own moderate count)
//   VX_FAULT_SEED   the seed (default: drawn at random)
//
// Run r uses the generator seeded with Seed(r), printed with every failure,
// so `VX_FAULT_SEED=<seed>` replays a whole test and the run number names
// the failing case. The figure line is printed to stdout as
//   "FIGURE <fault>: N runs, L lost, D duplicated, C corrupted (...)".
#pragma once

#include <tests/faults/MessageTally.h>
#include <tests/support/FaultProxy.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

class FaultPlan {
public:
    FaultPlan(const char* fault, int default_runs);

    int runs() const { return runs_; }
    uint64_t seed() const { return seed_; }
    std::mt19937_64 Generator(int run) const;
    std::string Where(int run) const; // "fault F, seed S, run R" for messages

    // Where in a session of `length` bytes (one direction) a fault lands:
    // anywhere (2 in 5), among the first `base` bytes, the commands before
    // the first message (2 in 5), or among the last `tail` (1 in 5).
    static size_t DrawAt(std::mt19937_64& rng, size_t length, size_t base, size_t tail);

    // Bytes of one session, each way.
    struct Bytes {
        size_t to_client = 0, to_server = 0;
    };
    // A fault of `action` in a fetching session estimated at `length`:
    // toward the client three times in four (the way the messages go), its
    // byte drawn by DrawAt with `base` (an empty session's bytes) and the
    // last `tail` bytes (at most the whole length) that way.
    static FaultProxy::Fault DrawFetchFault(std::mt19937_64& rng, FaultProxy::Action action, Bytes length, Bytes base,
                                            Bytes tail);

    // Where `fault` hit, for messages: "byte N to client" (or "to server").
    static std::string At(const FaultProxy::Fault& fault);

    // Adds one run's counts and the phase it hit to the figure.
    void Record(const MessageTally::Counts& counts, const std::string& phase);
    // Sending only: messages the server received twice because the fault
    // hit after the server had the whole message but before its "250"
    // reached the sender. SMTP cannot tell the sender that it accepted, so
    // sending again is the only way not to lose the message; these are
    // counted apart from real duplicates.
    void RecordResent(size_t messages) { resent_ += messages; }
    size_t resent() const { return resent_; }
    const MessageTally::Counts& total() const { return total_; }
    std::string Figure(const std::string& extra = "") const; // also printed

private:
    std::string fault_;
    int runs_ = 0;
    int recorded_ = 0;
    uint64_t seed_ = 0;
    MessageTally::Counts total_;
    size_t resent_ = 0;
    std::map<std::string, int> phases_;
};
