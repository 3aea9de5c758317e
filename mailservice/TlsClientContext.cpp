/*
 * Builds OpenSSL client contexts that verify the server, and shares them through a cache for the
 * whole process. Shared() derives a key from the CA file's metadata, looks it up under g_mutex and
 * calls Build() on a miss. CheckCaFile() stays outside the cache: it loads the file into a
 * throwaway store and returns a reason, or an empty string when the file is usable.
 */
#include "TlsClientContext.h"

#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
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
    // "-" stands for no extra CA file, since an empty key is how a failed stat is reported to
    // Shared().
    if (ca_file.empty())
        return "-";
    struct stat st{};
    if (::stat(ca_file.c_str(), &st) != 0)
        return {};
    return ca_file + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
           std::to_string(st.st_ctim.tv_nsec);
}

constexpr size_t kMaxCached = 8;   // distinct CA files kept at once

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<TlsClientContext>> g_cache;

// Takes the oldest queued error as the likely cause and drops the rest, so that they don't show up
// in a later call's result.
std::string OpenSslError(const char* what)
{
    char buf[256] = {0};
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

} // namespace

std::string TlsClientContext::CheckCaFile(const std::string& ca_file)
{
    struct stat st{};
    if (::stat(ca_file.c_str(), &st) != 0)
        return std::string("cannot read it: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "it is not a file";
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return OpenSslError("cannot set up a certificate store");
    ERR_clear_error();
    // What SSL_CTX_load_verify_locations does with a CA file, on a store
    // of its own.
    const bool loaded = X509_STORE_load_file(store, ca_file.c_str()) == 1;
    X509_STORE_free(store);
    if (!loaded) {
        // The load failure alone does not tell a permission problem from bad contents, so access()
        // is asked.
        if (::access(ca_file.c_str(), R_OK) != 0)
            return std::string("cannot read it: ") + std::strerror(errno);
        ERR_clear_error();
        return "it holds no PEM certificate";
    }
    ERR_clear_error();
    return {};
}

TlsClientContext::~TlsClientContext()
{
    SSL_CTX_free(ctx_);
}

std::shared_ptr<TlsClientContext> TlsClientContext::Build(const std::string& ca_file, std::string* error)
{
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        *error = OpenSslError("TLS setup failed");
        return nullptr;
    }
    // From here the shared_ptr owns ctx, so the early return below frees it through the
    // destructor.
    std::shared_ptr<TlsClientContext> context(new TlsClientContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
        *error = OpenSslError("cannot load CA file");
        return nullptr;
    }
    // SSL_write may return after part of the data, and a retry may pass the same bytes from
    // another address, as when a buffer was reallocated.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ERR_clear_error();
    return context;
}

std::shared_ptr<TlsClientContext> TlsClientContext::Shared(const std::string& ca_file, std::string* error)
{
    // The key is taken before the file is loaded. If the file is replaced in between, the next
    // call gets a different key and loads it again.
    const std::string key = FileKey(ca_file);
    if (key.empty()) {
        *error = "cannot load CA file: " + ca_file + " is not readable";
        return nullptr;
    }
    // Held during Build() too, so threads asking for the same new file load it once, while other
    // callers wait.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_cache.find(key);
    if (it != g_cache.end())
        return it->second;
    std::shared_ptr<TlsClientContext> context = Build(ca_file, error);
    if (!context)
        return nullptr;
    // An older state of the same file is not needed again.
    for (auto old = g_cache.begin(); old != g_cache.end();) {
        // The newline ends the path in the key, so "/a/ca" does not match an entry for
        // "/a/ca.pem".
        if (old->first.compare(0, ca_file.size() + 1, ca_file + '\n') == 0)
            old = g_cache.erase(old);
        else
            ++old;
    }
    // With 8 entries held, a ninth empties the map and is then stored alone. Contexts still in use
    // live on through their callers' shared_ptr.
    if (g_cache.size() >= kMaxCached)
        g_cache.clear();
    g_cache.emplace(key, context);
    return context;
}
