// The TLS client context behind every POP3 session of the service
// (TlsClientContext): taking the shared one, against building one afresh
// (system trust store plus the CA file), which is what each session paid
// before the context was shared. The poll cycle over 50 empty accounts was
// bound by the build (perf: libcrypto PEM decoding and the allocator, about
// 90 ms a check), so this guards the poll-cycle figure.
#include <mailservice/tls/TlsClientContext.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A private copy of one CA certificate ($VX_BENCH_CA, or the first one in
// /etc/ssl/certs), so its time stamp can be changed.
std::string CaCopy()
{
    std::string source;
    if (const char* env = std::getenv("VX_BENCH_CA"))
        source = env;
    else if (DIR* dir = opendir("/etc/ssl/certs")) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) {
                source = "/etc/ssl/certs/" + name;
                break;
            }
        }
        closedir(dir);
    }
    if (source.empty())
        return {};
    char path[] = "/tmp/vx-bench-ca-XXXXXX";
    int out = mkstemp(path);
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[8192];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
        if (write(out, buf, static_cast<size_t>(n)) != n)
            break;
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return path;
}

void BM_TlsClientContext(benchmark::State& state)
{
    const bool fresh = state.range(0) != 0;
    const std::string ca = CaCopy();
    if (ca.empty()) {
        state.SkipWithError("no CA file");
        return;
    }
    auto held = TlsClientContext::Shared(ca);
    long stamp = 1;
    for (auto _ : state) {
        if (fresh) { // a new time stamp: the next call must build anew
            state.PauseTiming();
            timespec times[2] = {{stamp, 0}, {stamp, 0}};
            ++stamp;
            utimensat(AT_FDCWD, ca.c_str(), times, 0);
            state.ResumeTiming();
        }
        auto context = TlsClientContext::Shared(ca);
        if (!context.ok()) {
            state.SkipWithError(context.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(context.value()->get());
    }
    unlink(ca.c_str());
    state.SetLabel(fresh ? "built afresh (system store + CA file)" : "shared");
}
BENCHMARK(BM_TlsClientContext)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
