// LoopbackRedirect: the redirect of a browser sign-in to this program
// (RFC 8252 section 7.3): a listening socket on 127.0.0.1 (a port the
// kernel picks), and the wait for the one request that brings the code.
//
// Requests are untrusted (any local program may connect): each is read for
// at most kRequestSeconds and kMaxRequest bytes. Only "GET /?..." with the
// expected state counts; anything else is answered 400 or 404 and the wait
// goes on. The answer to the browser is a short page; the code is not in
// it.
#pragma once

#include <mailservice/common/StopSignal.h>

#include <kit/support/Secret.h>

#include <string>

class LoopbackRedirect {
public:
    static constexpr size_t kMaxRequest = 8192;
    static constexpr int kRequestSeconds = 10;

    LoopbackRedirect();
    ~LoopbackRedirect();
    LoopbackRedirect(const LoopbackRedirect&) = delete;
    LoopbackRedirect& operator=(const LoopbackRedirect&) = delete;

    bool ok() const { return fd_ >= 0; }
    // "http://127.0.0.1:PORT/"
    std::string Uri() const;

    struct Outcome {
        SecretString code; // the authorization code, or empty
        std::string error; // the provider's "error" (e.g. "access_denied"), or ""
        bool timed_out = false;
        bool stopped = false;
    };
    // Waits until a request with `state` comes, `seconds` pass, or `stop`
    // is raised.
    Outcome Wait(const std::string& state, int seconds, const StopSignal& stop);

private:
    int fd_ = -1;
    int port_ = 0;
};
