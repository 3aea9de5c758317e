// TokenEndpoint: one POST of a form to an OAuth2 endpoint (token or device
// authorization, RFC 6749 section 3.2, RFC 8628 section 3.1) over libcurl.
//
// The address must pass OAuth2Settings::AllowedUrl (https://, or http:// to
// a literal loopback address); only that protocol is allowed, redirects are
// not followed, and loopback addresses never go through a proxy. TLS
// follows the mail servers' rules: the certificate is always verified,
// against the system store plus ca_file when one is given, TLS 1.2 at
// least.
//
// Everything the server sends is untrusted: the answer is bounded by
// kMaxAnswer bytes, the connection (TLS handshake included) by
// connect_timeout_s; once the request is out, io_timeout_s without
// progress (not one more line of the answer's header, nor a byte of its
// body) ends it; and the whole exchange is bounded by
// connect_timeout_s + io_timeout_s, whatever the server sends (an answer
// trickled a byte at a time included). A stop request ends it within a
// second.
//
// The form holds secrets (refresh token, client secret, codes): it is a
// SecretString and is not logged, nor is the answer; failures name the
// host and what went wrong, never the form.
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/common/StopSignal.h>

#include <kit/support/Secret.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TokenEndpoint {
public:
    static constexpr size_t kMaxAnswer = 64 * 1024;

    struct Options {
        std::string ca_file; // "" = the system store only
        int connect_timeout_s = 15;
        int io_timeout_s = 60;
        const StopSignal* stop = nullptr; // may be null
    };
    struct Answer {
        long http_status = 0;
        SecretString body; // may hold tokens
    };

    // application/x-www-form-urlencoded text of the pairs (values are
    // escaped; names are taken as they are).
    static SecretString Form(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

    // The server's answer, whatever its HTTP status. Failures (status
    // B_MAIL_ACCESS_ERROR): a refused address, no connection, a TLS
    // failure, a time limit, an answer over kMaxAnswer, a stop request.
    static Result<Answer> Post(const std::string& url, const SecretString& form, const Options& options);
};
