// LimitPoll: the least a POP3 client must do to check an account, for one
// account after another on one server, as a yardstick for the poll cycle.
//
// Per account (RFC 1939, RFC 5034 for AUTH, RFC 2449 for CAPA and
// PIPELINING): a TCP connection; TLS with the CA file's trust, the
// certificate checked for the host name, resuming a session the server
// issued before where it allows it; the greeting; AUTH PLAIN with its
// initial response, followed by STAT in the same write when the server
// pipelines; STAT's answer; QUIT, whose answer is not waited for (nothing
// is to be committed). The first account's session also asks CAPA, once,
// to learn whether the server pipelines; later ones do not ask again.
//
// The password passes only into the AUTH line, which is wiped after it is
// sent.
#pragma once

#include <bench/limit/TlsContext.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class LimitPoll {
public:
    // `context` must outlive this object.
    LimitPoll(TlsContext& context, std::string address, uint16_t port, std::string name);

    // Checks one account. False with error() set.
    bool Check(const std::string& user, const std::string& password);

    size_t checked() const { return checked_; }
    size_t resumed() const { return resumed_; }     // handshakes that resumed a session
    uint64_t messages() const { return messages_; } // the sum of STAT's counts
    bool pipelining() const { return pipelining_ == 1; }
    const std::string& protocol() const { return protocol_; } // the last session's TLS version
    const std::string& error() const { return error_; }

private:
    bool Fail(const std::string& why);

    TlsContext& context_;
    std::string address_, name_;
    uint16_t port_;
    int pipelining_ = -1; // -1: not asked yet
    size_t checked_ = 0, resumed_ = 0;
    uint64_t messages_ = 0;
    std::string protocol_;
    std::string error_;
};
