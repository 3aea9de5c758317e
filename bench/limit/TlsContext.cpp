/*
 * Load builds the client context, and Attach then ties each connection to a server key and offers
 * it the newest unexpired session. When a server issues a session, OpenSSL calls NewSession, which
 * finds this object through the context and the key through the connection, and passes both on to
 * Keep. The store owns one reference to each session it holds.
 */
#include <bench/limit/TlsContext.h>

#include <openssl/err.h>

#include <ctime>

TlsContext::~TlsContext()
{
    for (auto& [server, kept] : sessions_)
        for (SSL_SESSION* session : kept)
            SSL_SESSION_free(session);
    if (ctx_)
        SSL_CTX_free(ctx_);
}

bool TlsContext::Load(const std::string& ca_file, std::string* error)
{
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
        char text[256] = "";
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        *error = std::string("cannot load the CA file: ") + text;
        // Only the first error was read; any left in the thread's queue could be mistaken for the
        // failure of a later TLS call.
        ERR_clear_error();
        return false;
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // Sessions are kept per server here, not in OpenSSL's cache, which is
    // keyed by session ID only.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, &TlsContext::NewSession);
    SSL_CTX_set_app_data(ctx_, this);
    return true;
}

void TlsContext::Attach(SSL* ssl, const std::string* server)
{
    // Only the pointer is stored; NewSession reads the key through it during the connection.
    SSL_set_app_data(ssl, const_cast<std::string*>(server));
    if (SSL_SESSION* session = Take(*server)) {
        SSL_set_session(ssl, session); // takes a reference of its own
        SSL_SESSION_free(session);
    }
}

int TlsContext::NewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* self = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    auto* server = static_cast<const std::string*>(SSL_get_app_data(ssl));
    // Returning 0 leaves the reference with OpenSSL, which drops it.
    if (!self || !server || SSL_get_verify_result(ssl) != X509_V_OK || !SSL_SESSION_is_resumable(session))
        return 0;
    self->Keep(*server, session);
    return 1; // the reference is ours now
}

void TlsContext::Keep(const std::string& server, SSL_SESSION* session)
{
    std::deque<SSL_SESSION*>& kept = sessions_[server];
    // Before TLS 1.3 the newest session replaces all others, as Take can offer it repeatedly.
    if (SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) {
        for (SSL_SESSION* old : kept)
            SSL_SESSION_free(old);
        kept.clear();
    }
    kept.push_back(session);
    // With four kept, a fifth pushes out the oldest.
    while (kept.size() > kPerServer) {
        SSL_SESSION_free(kept.front());
        kept.pop_front();
    }
}

SSL_SESSION* TlsContext::Take(const std::string& server)
{
    auto it = sessions_.find(server);
    if (it == sessions_.end())
        return nullptr;
    std::deque<SSL_SESSION*>& kept = it->second;
    // Made at 1000 with a timeout of 300, a session is dropped from 1300 on.
    while (!kept.empty() &&
           SSL_SESSION_get_time(kept.back()) + SSL_SESSION_get_timeout(kept.back()) <= ::time(nullptr)) {
        SSL_SESSION_free(kept.back());
        kept.pop_back();
    }
    if (kept.empty())
        return nullptr;
    SSL_SESSION* session = kept.back();
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION)
        kept.pop_back(); // the reference goes to the caller
    else
        SSL_SESSION_up_ref(session);
    return session;
}
