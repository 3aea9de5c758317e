/*
 * Turns one seed into a repeatable series of fault runs and sums up their outcome. The constructor
 * settles the run count and seed; a test then takes a generator for each run, draws a fault with
 * it, hands the result to Record and prints the totals with Figure. A run's generator depends only
 * on the seed and run number, so its draws do not shift with what earlier runs consumed.
 */
#include <tests/faults/FaultPlan.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

FaultPlan::FaultPlan(const char* fault, int default_runs) : fault_(fault), runs_(default_runs)
{
    // Text that is not a number, zero or a negative count leaves the default in place.
    if (const char* runs = std::getenv("VX_FAULT_RUNS"); runs != nullptr && std::atoi(runs) > 0)
        runs_ = std::atoi(runs);
    // An empty variable counts as unset, while "0" is a valid seed. The random seed joins two
    // 32-bit draws to fill all 64 bits.
    if (const char* seed = std::getenv("VX_FAULT_SEED"); seed != nullptr && seed[0] != '\0')
        seed_ = std::strtoull(seed, nullptr, 10);
    else
        seed_ = (static_cast<uint64_t>(std::random_device {}()) << 32) ^ std::random_device {}();
    std::printf("fault %s: %d runs, seed %llu (replay with VX_FAULT_SEED=%llu)\n", fault_.c_str(), runs_,
                static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_));
    // Flushed at once so the seed is still known if the test process dies later.
    std::fflush(stdout);
}

std::mt19937_64 FaultPlan::Generator(int run) const
{
    // seed_seq keeps 32 bits of each value, so the seed goes in as two halves; passed whole, its
    // upper half would be lost.
    std::seed_seq seq {static_cast<uint32_t>(seed_), static_cast<uint32_t>(seed_ >> 32), static_cast<uint32_t>(run)};
    return std::mt19937_64(seq);
}

std::string FaultPlan::Where(int run) const
{
    return "fault " + fault_ + ", seed " + std::to_string(seed_) + ", run " + std::to_string(run);
}

void FaultPlan::Record(const MessageTally::Counts& counts, const std::string& phase)
{
    total_ += counts;
    ++recorded_;
    ++phases_[phase.empty() ? "?" : phase];
}

std::string FaultPlan::Figure(const std::string& extra) const
{
    std::string line = "FIGURE " + fault_ + ": " + std::to_string(recorded_) + " runs, " + std::to_string(total_.lost) +
                       " lost, " + std::to_string(total_.duplicated) + " duplicated, " +
                       std::to_string(total_.corrupted) + " corrupted (";
    bool first = true;
    for (const auto& [phase, n] : phases_) {
        line += (first ? "" : ", ") + phase + " " + std::to_string(n);
        first = false;
    }
    line += ")";
    if (resent_ > 0)
        line += "; " + std::to_string(resent_) +
                " sent again after a fault between the server's acceptance and the sender hearing of it";
    line += extra;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return line;
}

FaultProxy::Fault FaultPlan::DrawFetchFault(std::mt19937_64& rng, FaultProxy::Action action, Bytes length, Bytes base,
                                            Bytes tail)
{
    FaultProxy::Fault fault;
    fault.action = action;
    fault.direction = rng() % 4 == 0 ? FaultProxy::Direction::kToServer : FaultProxy::Direction::kToClient;
    const bool to_client = fault.direction == FaultProxy::Direction::kToClient;
    const size_t bytes = to_client ? length.to_client : length.to_server;
    // The tail is cut to the session's length because DrawAt subtracts it from an unsigned value:
    // 80 bytes with a tail of 120 gives a tail of 80 and a range starting at 0.
    fault.at = DrawAt(rng, bytes, to_client ? base.to_client : base.to_server,
                      std::min<size_t>(bytes, to_client ? tail.to_client : tail.to_server));
    return fault;
}

std::string FaultPlan::At(const FaultProxy::Fault& fault)
{
    return "byte " + std::to_string(fault.at) +
           (fault.direction == FaultProxy::Direction::kToClient ? " to client" : " to server");
}

size_t FaultPlan::DrawAt(std::mt19937_64& rng, size_t length, size_t base, size_t tail)
{
    // With length 1000, base 200 and tail 100 the ranges are 0 to 999, 0 to 199 and 900 to 999,
    // ends included. Length, base and tail must be at least 1, or the unsigned bounds wrap around.
    switch (rng() % 5) {
    case 0:
    case 1: return std::uniform_int_distribution<size_t>(0, length - 1)(rng);
    case 2:
    case 3: return std::uniform_int_distribution<size_t>(0, base - 1)(rng);
    default: return std::uniform_int_distribution<size_t>(length - tail, length - 1)(rng);
    }
}
