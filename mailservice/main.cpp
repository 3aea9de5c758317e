// vexamund-maild: the local mail service behind the five mail calls.
//
//   vexamund-maild [--config FILE] [--socket PATH]
//
// Runs in the foreground and logs to stderr. Exit status: 0 after SIGTERM,
// SIGINT or SIGHUP; 2 for a bad command line, settings file or accounts
// file; 3 when another instance already serves the socket; 1 otherwise.
#include "AccountStore.h"
#include "Log.h"
#include "MailServer.h"
#include "MailSessions.h"
#include "RequestHandler.h"
#include "Settings.h"
#include "SocketListener.h"
#include "TlsClientContext.h"

#include <MailSocketPath.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitConfig = 2;
constexpr int kExitRunning = 3;

const char kUsage[] = "usage: vexamund-maild [--config FILE] [--socket PATH]\n";

// An empty string means the option was not given. ParseArguments refuses empty values, so main can
// tell a given path from a default one by empty() alone.
struct Options {
    std::string config;
    std::string socket;
};

// Returns -1 to go on, or an exit status.
int ParseArguments(int argc, char** argv, Options* options) {
    // A repeated option overwrites the earlier value, so the last one wins.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string* target = nullptr;
        std::string value;
        // `arg` is a copy, so taking the next argument as a value does not change what the second
        // name is compared with. In "--config --socket", the word "--socket" becomes the config
        // path.
        for (auto [name, field] : {std::pair{"--config", &options->config},
                                   std::pair{"--socket", &options->socket}}) {
            std::string n = name;
            if (arg == n) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "vexamund-maild: %s needs a value\n%s", name, kUsage);
                    return kExitConfig;
                }
                target = field;
                value = argv[++i];
            } else if (arg.rfind(n + "=", 0) == 0) {
                // rfind from position 0 is a prefix test. For "--config=/a" the name has 8
                // characters, so the value starts at 9 and is "/a"; "--configx" matches neither
                // form.
                target = field;
                value = arg.substr(n.size() + 1);
            }
        }
        // Has to come before the null check below, since --help sets no target and would be
        // refused as unknown.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (target == nullptr) {
            std::fprintf(stderr, "vexamund-maild: unknown argument '%s'\n%s", arg.c_str(), kUsage);
            return kExitConfig;
        }
        // Catches both "--config=" and an empty separate argument.
        if (value.empty()) {
            std::fprintf(stderr, "vexamund-maild: %s needs a value\n%s", arg.c_str(), kUsage);
            return kExitConfig;
        }
        *target = value;
    }
    return -1;
}

// The process holds passwords: no core dumps, no ptrace by other
// processes of this user, and files it creates are private by default.
void Harden() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Soft and hard limit are both zero, so the process cannot raise the limit again without
    // privilege.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // A file created with mode 0666 ends up as 0600.
    umask(077);
    // Writing to a peer that has closed then fails with EPIPE instead of ending the whole process.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

// Sets up in order of dependence: arguments, hardening before any secret is loaded, signals,
// settings, accounts, socket, then the server. Each failing step logs its reason and returns its
// own exit status.
int main(int argc, char** argv) {
    Options options;
    // Zero is a real exit status here (--help), so only a negative result means go on.
    if (int status = ParseArguments(argc, argv, &options); status >= 0) return status;
    Harden();

    // Blocked before any thread starts, so only the signalfd sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    // A blocked signal stays pending and makes this descriptor readable, which is how Run() gets
    // its stop request. Close-on-exec keeps it out of programs the service starts.
    int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (stop_fd < 0) {
        Log::Line("cannot create a signalfd: %s", std::strerror(errno));
        return kExitFailure;
    }

    const bool explicit_config = !options.config.empty();
    const std::string config = explicit_config ? Settings::ExpandHome(options.config)
                                               : Settings::DefaultPath();
    Result<Settings> settings = Settings::Load(config, explicit_config);
    if (!settings.ok()) {
        Log::Line("%s", settings.message().c_str());
        return kExitConfig;
    }

    AccountStore accounts(settings.value().state_dir);
    Result<int32_t> loaded = accounts.Load();
    if (!loaded.ok()) {
        Log::Line("%s", loaded.message().c_str());
        return kExitConfig;
    }

    const bool explicit_socket = !options.socket.empty();
    const std::string socket_path = explicit_socket ? Settings::ExpandHome(options.socket)
                                                    : MailSocketPath();
    SocketListener listener;
    // The second argument is true only when no --socket was given and MailSocketPathIsDefault()
    // agrees; a path from the command line always passes false.
    Result<int> listening = listener.Open(socket_path, !explicit_socket && MailSocketPathIsDefault());
    if (!listening.ok()) {
        Log::Line("%s", listening.message().c_str());
        // The status is an errno value; EADDRINUSE alone is reported as another running instance.
        return listening.status() == EADDRINUSE ? kExitRunning : kExitFailure;
    }

    // Each object here is built on earlier ones. Locals are destroyed in reverse order, so the
    // server goes first and the accounts and settings outlive everything that was given them.
    MailSessions sessions(settings.value(), accounts);
    RequestHandler handler(accounts, sessions);
    MailServer server(listening.value(), handler);
    Log::Line("serving %s (%d accounts loaded from %s)", Log::Printable(socket_path).c_str(),
              loaded.value(), Log::Printable(accounts.path()).c_str());
    // Blocks for the life of the service; the handshake totals are read only after it returns.
    int status = server.Run(stop_fd);
    const TlsClientContext::Counts tls = TlsClientContext::Totals();
    Log::Line("TLS handshakes: %llu, %llu of them resumed", static_cast<unsigned long long>(tls.handshakes),
              static_cast<unsigned long long>(tls.resumed));
    if (status != 0) {
        Log::Line("stopped: %s", std::strerror(status));
        return kExitFailure;
    }
    Log::Line("stopped");
    return 0;
}
