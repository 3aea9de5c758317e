// The TLS client context a POP3 session sets up before its handshake: the
// system trust store plus the extra CA file (as TlsStream::StartTls does),
// against the CA file alone. The poll-cycle profile of vexamund-maild is
// dominated by this (perf: libcrypto PEM decoding and the allocator),
// so this guards the 50-account poll-cycle figure.
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <dirent.h>
#include <string>

namespace {

// One CA certificate: $VX_BENCH_CA, or the first one in /etc/ssl/certs.
std::string OneCaFile()
{
    if (const char* env = std::getenv("VX_BENCH_CA"))
        return env;
    std::string found;
    if (DIR* dir = opendir("/etc/ssl/certs")) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) {
                found = "/etc/ssl/certs/" + name;
                break;
            }
        }
        closedir(dir);
    }
    return found;
}

void BM_ClientContext(benchmark::State& state)
{
    const bool system_store = state.range(0) != 0;
    const std::string ca = OneCaFile();
    if (ca.empty()) {
        state.SkipWithError("no CA file");
        return;
    }
    for (auto _ : state) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (system_store)
            SSL_CTX_set_default_verify_paths(ctx);
        if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
            state.SkipWithError("cannot load the CA file");
            SSL_CTX_free(ctx);
            return;
        }
        SSL* ssl = SSL_new(ctx);
        benchmark::DoNotOptimize(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    state.SetLabel(system_store ? "system store + CA file" : "CA file only");
}
BENCHMARK(BM_ClientContext)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
