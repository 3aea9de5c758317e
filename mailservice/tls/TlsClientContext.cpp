/*
 * Builds OpenSSL client contexts, caches them by the state of their CA file, and keeps with each
 * one the sessions and verified chains that later connections can resume with. Shared() looks up
 * the FileKey() of the file and calls Build() on a miss. SetPeer() ties a connection to a server
 * and offers it a session from Take(); OpenSSL passes new sessions to NewSession(), which stores
 * them through Keep(). That callback finds its objects through raw app data pointers on the
 * SSL_CTX and the SSL, so the context and the peer key must both outlive the SSL.
 */
#include <mailservice/tls/TlsClientContext.h>

#include <kit/mailwire/MailDefs.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What identifies a CA file's contents well enough to reuse what was
// loaded from it: replacing the file (rename over it) or writing to it
// changes one of these.
std::string FileKey(const std::string& ca_file)
{
    // "-" cannot collide with the key of a real file, since those contain a newline. The empty
    // string is kept for a failed stat(), which Shared() turns into an error.
    if (ca_file.empty())
        return "-";
    struct stat st { };
    if (::stat(ca_file.c_str(), &st) != 0)
        return {};
    // The newline ends the path, so that Shared() can find the other states of the same file by
    // prefix. The change time is included because a rewrite that puts the old size and mtime back
    // still moves it.
    return ca_file + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
           std::to_string(st.st_ctim.tv_nsec);
}

constexpr size_t kMaxCached = 8; // distinct CA files kept at once

// Guards g_cache. Shared() holds it during a build too, so two callers asking for the same file
// don't both parse the CA bundle.
std::mutex g_mutex;
std::map<std::string, std::shared_ptr<TlsClientContext>> g_cache;

// SetCheckTimeForTests; 0 (never a time a test asks for) is the clock.
std::atomic<time_t> g_check_time {0};

std::atomic<uint64_t> g_handshakes {0};
std::atomic<uint64_t> g_resumed {0};

// Compares with the real clock, not with CheckTime(). A session made at second 1000 with a timeout
// of 300 counts as expired from second 1300 on.
bool Expired(const SSL_SESSION* session)
{
    return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= ::time(nullptr);
}

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest. Build()
// empties the queue before its own calls, so that an old entry is not taken for their error.
std::string OpenSslError(const char* what)
{
    char buf[256] = {0};
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

// Drops one reference to each certificate and frees the stack itself. A null chain is accepted,
// which RememberVerified() relies on when only one of its two copies was made.
void FreeChain(STACK_OF(X509) * chain)
{
    sk_X509_pop_free(chain, X509_free);
}

} // namespace

Result<void> TlsClientContext::CheckCaFile(const std::string& ca_file)
{
    auto unreadable = [](int e) { return Result<void>::Fail(e, std::string("cannot read it: ") + std::strerror(e)); };
    struct stat st { };
    if (::stat(ca_file.c_str(), &st) != 0)
        return unreadable(errno);
    // stat() follows symbolic links, so a link to a regular file passes here, while a directory or
    // a device is refused.
    if (!S_ISREG(st.st_mode))
        return Result<void>::Fail(EINVAL, "it is not a file");
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return Result<void>::Fail(ENOMEM, OpenSslError("cannot set up a certificate store"));
    ERR_clear_error();
    // What SSL_CTX_load_verify_locations does with a CA file, on a store
    // of its own.
    const bool loaded = X509_STORE_load_file(store, ca_file.c_str()) == 1;
    X509_STORE_free(store);
    if (!loaded) {
        // Loading fails alike for a file that cannot be opened and for one without a certificate.
        // access() tells them apart: its errno is reported for the first, EINVAL for the second.
        if (::access(ca_file.c_str(), R_OK) != 0)
            return unreadable(errno);
        ERR_clear_error();
        return Result<void>::Fail(EINVAL, "it holds no PEM certificate");
    }
    ERR_clear_error();
    return Result<void>::Ok();
}

TlsClientContext::~TlsClientContext()
{
    // No lock is needed: the destructor runs when the last shared_ptr is gone, so no other holder
    // can be in a method.
    for (Verified& v : verified_) {
        FreeChain(v.sent);
        FreeChain(v.verified);
    }
    for (auto& [peer, kept] : sessions_)
        for (SSL_SESSION* session : kept)
            SSL_SESSION_free(session);
    SSL_CTX_free(ctx_);
}

std::string TlsClientContext::PeerKey(const std::string& host, bool is_ip, uint16_t port)
{
    return (is_ip ? "ip:" : "name:") + host + '\n' + std::to_string(port);
}

// Must run before the handshake starts, since the session is offered in the client's first
// message. Only the pointer to the key is stored, and NewSession() reads it back later, possibly
// during an SSL_read() after the handshake.
void TlsClientContext::SetPeer(SSL* ssl, const std::string* peer)
{
    SSL_set_app_data(ssl, const_cast<std::string*>(peer));
    if (SSL_SESSION* session = Take(*peer)) {
        SSL_set_session(ssl, session); // takes a reference of its own
        SSL_SESSION_free(session);
    }
}

void TlsClientContext::Forget(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end())
        return;
    for (SSL_SESSION* session : it->second)
        SSL_SESSION_free(session);
    sessions_.erase(it);
}

// The return value settles who owns `session`: 1 means that this object took the reference, 0 that
// OpenSSL still has it and releases it. Returning the wrong one would leak the session or free it
// twice.
int TlsClientContext::NewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* self = static_cast<TlsClientContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    auto* peer = static_cast<const std::string*>(SSL_get_app_data(ssl));
    if (!self || !peer || SSL_get_verify_result(ssl) != X509_V_OK || !SSL_SESSION_is_resumable(session))
        return 0;
    return self->Keep(*peer, session) ? 1 : 0;
}

// Takes over the reference passed in and stores it at the back of the peer's queue, where Take()
// looks first.
bool TlsClientContext::Keep(const std::string& peer, SSL_SESSION* session)
{
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) {
        // The entry dropped is the first in key order, not the oldest. It costs that server one
        // full handshake, nothing more.
        if (sessions_.size() >= kMaxPeers) {
            // Make room by dropping the sessions of some other server.
            for (SSL_SESSION* old : sessions_.begin()->second)
                SSL_SESSION_free(old);
            sessions_.erase(sessions_.begin());
        }
        it = sessions_.emplace(peer, std::deque<SSL_SESSION*> {}).first;
    }
    std::deque<SSL_SESSION*>& kept = it->second;
    // A TLS 1.2 session may be offered again and again; the newest one is
    // all that is needed.
    if (SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) {
        for (SSL_SESSION* old : kept)
            SSL_SESSION_free(old);
        kept.clear();
    }
    kept.push_back(session);
    // With kSessionsPerPeer at 2, a third TLS 1.3 ticket pushes out the first and leaves the two
    // newest.
    while (kept.size() > kSessionsPerPeer) {
        SSL_SESSION_free(kept.front());
        kept.pop_front();
    }
    return true;
}

// Returns a reference that the caller must free, or null. A TLS 1.3 session leaves the queue, so
// two connections never get the same ticket; an older one stays and gains a reference for the
// caller.
SSL_SESSION* TlsClientContext::Take(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end())
        return nullptr;
    std::deque<SSL_SESSION*>& kept = it->second;
    SSL_SESSION* found = nullptr;
    while (!kept.empty() && !found) {
        SSL_SESSION* session = kept.back();
        if (Expired(session)) {
            SSL_SESSION_free(session);
            kept.pop_back();
            continue;
        }
        if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
            kept.pop_back(); // the reference goes to the caller
        } else {
            SSL_SESSION_up_ref(session);
        }
        found = session;
    }
    // Entries with an empty queue are removed, so that they don't count towards kMaxPeers.
    if (kept.empty())
        sessions_.erase(it);
    return found;
}

void TlsClientContext::RememberVerified(STACK_OF(X509) * sent, STACK_OF(X509) * verified)
{
    // StillValid() locks verified_mutex_ itself, so it has to be called before the lock below; the
    // mutex is not recursive.
    if (sent == nullptr || verified == nullptr || sk_X509_num(sent) == 0 || sk_X509_num(verified) == 0 ||
        StillValid(sent))
        return;
    // The stacks are copied and their certificates up-referenced, because the caller's stacks
    // belong to its SSL or X509_STORE_CTX and go away with it.
    Verified v {X509_chain_up_ref(sent), X509_chain_up_ref(verified)};
    if (v.sent == nullptr || v.verified == nullptr) {
        FreeChain(v.sent);
        FreeChain(v.verified);
        return;
    }
    std::lock_guard<std::mutex> lock(verified_mutex_);
    verified_.push_back(v);
    while (verified_.size() > kMaxVerified) {
        FreeChain(verified_.front().sent);
        FreeChain(verified_.front().verified);
        verified_.pop_front();
    }
}

bool TlsClientContext::StillValid(STACK_OF(X509) * sent)
{
    if (sent == nullptr)
        return false;
    const int n = sk_X509_num(sent);
    std::lock_guard<std::mutex> lock(verified_mutex_);
    for (const Verified& v : verified_) {
        // Certificates are compared position by position, so the same ones sent in another order
        // are not a match. The caller then does a full verification, which is slower but gives the
        // right answer.
        if (sk_X509_num(v.sent) != n)
            continue;
        bool same = true;
        for (int i = 0; i < n && same; ++i)
            same = X509_cmp(sk_X509_value(v.sent, i), sk_X509_value(sent, i)) == 0;
        if (!same)
            continue;
        // What the verification checks of each certificate's dates: issued
        // before now, expiring after now (0 means the date did not parse).
        std::optional<time_t> at = CheckTime();
        time_t* when = at ? &*at : nullptr; // null: the clock
        for (int i = 0; i < sk_X509_num(v.verified); ++i) {
            const X509* cert = sk_X509_value(v.verified, i);
            if (X509_cmp_time(X509_get0_notBefore(cert), when) >= 0 ||
                X509_cmp_time(X509_get0_notAfter(cert), when) <= 0)
                return false;
        }
        return true;
    }
    return false;
}

std::optional<time_t> TlsClientContext::CheckTime()
{
    const time_t at = g_check_time.load(std::memory_order_relaxed);
    return at != 0 ? std::optional<time_t>(at) : std::nullopt;
}

void TlsClientContext::SetCheckTimeForTests(std::optional<time_t> when)
{
    g_check_time.store(when.value_or(0), std::memory_order_relaxed);
}

void TlsClientContext::Count(bool resumed)
{
    g_handshakes.fetch_add(1, std::memory_order_relaxed);
    if (resumed)
        g_resumed.fetch_add(1, std::memory_order_relaxed);
}

TlsClientContext::Counts TlsClientContext::Totals()
{
    // These are two separate loads, not one snapshot, which is enough for a log line.
    return {g_handshakes.load(std::memory_order_relaxed), g_resumed.load(std::memory_order_relaxed)};
}

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::Build(const std::string& ca_file)
{
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return Result<std::shared_ptr<TlsClientContext>>::Fail(B_MAIL_ACCESS_ERROR, OpenSslError("TLS setup failed"));
    // Wrapped at once, so that each return below frees `ctx` through the destructor.
    std::shared_ptr<TlsClientContext> context(new TlsClientContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
        return Result<std::shared_ptr<TlsClientContext>>::Fail(B_MAIL_ACCESS_ERROR,
                                                               OpenSslError("cannot load CA file"));
    // Partial writes let SSL_write() return after one record, and TlsStream::WriteAll() moves on
    // by the count it gets.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sessions are kept per server by this object (NewSession), never in
    // OpenSSL's own cache, which is keyed by session ID only.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &TlsClientContext::NewSession);
    // A raw pointer on purpose: a shared_ptr stored here would keep the context alive through
    // itself.
    SSL_CTX_set_app_data(ctx, context.get());
    ERR_clear_error();
    return Result<std::shared_ptr<TlsClientContext>>::Ok(std::move(context));
}

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::Shared(const std::string& ca_file)
{
    // Taken before the file is loaded. If the file changes in between, the new contents are stored
    // under the old key, and the next call misses and builds again.
    const std::string key = FileKey(ca_file);
    if (key.empty())
        return Result<std::shared_ptr<TlsClientContext>>::Fail(B_MAIL_ACCESS_ERROR,
                                                               "cannot load CA file: " + ca_file + " is not readable");
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_cache.find(key);
    if (it != g_cache.end())
        return Result<std::shared_ptr<TlsClientContext>>::Ok(it->second);
    Result<std::shared_ptr<TlsClientContext>> built = Build(ca_file);
    if (!built.ok())
        return built;
    std::shared_ptr<TlsClientContext> context = built.value();
    // An older state of the same file is not needed again.
    for (auto old = g_cache.begin(); old != g_cache.end();) {
        // For "/etc/ca.pem" this compares 12 characters, the newline included, so "/etc/ca.pem2"
        // is left alone. The "-" key of the system store never matches.
        if (old->first.compare(0, ca_file.size() + 1, ca_file + '\n') == 0)
            old = g_cache.erase(old);
        else
            ++old;
    }
    // Runs after the erasing above, so a changed file reuses its own place. Clearing drops only
    // the cache's references: connections keep their context, but new callers start without its
    // sessions.
    if (g_cache.size() >= kMaxCached)
        g_cache.clear();
    g_cache.emplace(key, context);
    return built;
}
