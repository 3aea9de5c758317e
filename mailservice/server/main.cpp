// vexamund-maild: the local mail service behind the five mail calls.
//
//   vexamund-maild [--config FILE] [--socket PATH] [--help] [--version]
//
// Runs in the foreground and logs to stderr. Exit status: 0 after SIGTERM,
// SIGINT or SIGHUP; 2 for a bad command line, settings file or accounts
// file; 3 when another instance already serves the socket; 1 otherwise.
#include <mailservice/common/Log.h>
#include <mailservice/delivery/StaleTmpFiles.h>
#include <mailservice/server/AccountStore.h>
#include <mailservice/server/MailServer.h>
#include <mailservice/server/MailSessions.h>
#include <mailservice/server/RequestHandler.h>
#include <mailservice/server/SocketListener.h>
#include <mailservice/settings/LiveSettings.h>
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>

#include <kit/mailwire/MailSocketPath.h>
#include <kit/support/CommandLine.h>
#include <kit/support/PosixFile.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitConfig = 2;
constexpr int kExitRunning = 3;

struct Options {
    std::string config;
    std::string socket;
};

// nullopt to go on, or an exit status.
std::optional<int> ParseArguments(int argc, char** argv, Options* options)
{
    CommandLine command_line {"The local mail service of vexamund: POP3 checks and the SMTP outbox", "vexamund-maild",
                              VEXAMUND_VERSION};
    CLI::App& app = command_line.App();
    app.add_option("--config", options->config,
                   "Settings file (default: $XDG_CONFIG_HOME/vexamund/maild.toml, which may be missing)")
        ->check([](const std::string& v) { return v.empty() ? std::string("needs a value") : std::string(); });
    app.add_option("--socket", options->socket, "Socket to serve (default: $XDG_RUNTIME_DIR/vexamund/mail.sock)")
        ->check([](const std::string& v) { return v.empty() ? std::string("needs a value") : std::string(); });
    return command_line.Parse(argc, argv, kExitConfig);
}

// The process holds passwords: no core dumps, no ptrace by other
// processes of this user, and files it creates are private by default.
void Harden()
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (std::optional<int> status = ParseArguments(argc, argv, &options))
        return *status;
    Harden();

    // Blocked before any thread starts, so only the signalfd sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (stop_fd < 0) {
        Log::Line("cannot create a signalfd: %s", std::strerror(errno));
        return kExitFailure;
    }

    const bool explicit_config = !options.config.empty();
    const std::string config = explicit_config ? Settings::ExpandHome(options.config) : Settings::DefaultPath();
    // Read again before each check and send when it has changed; an error
    // at start stops the service, a later one keeps what is in force.
    LiveSettings live(config, explicit_config, TlsClientContext::CheckCaFile);
    if (Result<void> read = live.Load(); !read.ok()) {
        Log::Line("%s", read.message().c_str());
        return kExitConfig;
    }
    const std::shared_ptr<const Settings> settings = live.Current();

    // A save the last run was killed in leaves its temporary file (with
    // the passwords of the account list) behind; nothing else removes it.
    StaleTmpFiles::Sweep(settings->state_dir, std::chrono::minutes(1), posix_file::IsReplaceTemp);
    AccountStore accounts(settings->state_dir);
    Result<int32_t> loaded = accounts.Load();
    if (!loaded.ok()) {
        Log::Line("%s", loaded.message().c_str());
        return kExitConfig;
    }

    const bool explicit_socket = !options.socket.empty();
    const std::string socket_path = explicit_socket ? Settings::ExpandHome(options.socket) : MailSocketPath();
    SocketListener listener;
    Result<int> listening = listener.Open(socket_path, !explicit_socket && MailSocketPathIsDefault());
    if (!listening.ok()) {
        Log::Line("%s", listening.message().c_str());
        return listening.status() == EADDRINUSE ? kExitRunning : kExitFailure;
    }

    if (settings->smtp.empty())
        Log::Line("no smtp server set in %s: queued mail stays in the outbox until smtp is set",
                  Log::Printable(config).c_str());

    // The TLS context (the system's trust store and ca_file, parsed) is
    // made while the service waits for its first request, not in the first
    // check: loading the store is some 20 ms of CPU that check would wait
    // for. It reads local files only; a failure here is met again, and
    // reported, by the check that needs the context.
    std::thread warm_tls([ca_file = settings->ca_file] { (void)TlsClientContext::Shared(ca_file); });

    MailSessions sessions(live, accounts);
    RequestHandler handler(accounts, sessions);
    MailServer server(listening.value(), handler);
    Log::Line("serving %s (%d account%s loaded from %s)", Log::Printable(socket_path).c_str(), loaded.value(),
              loaded.value() == 1 ? "" : "s", Log::Printable(accounts.path()).c_str());
    int status = server.Run(stop_fd, [&sessions] {
        Log::Line("stop requested: ending any running check (nothing new is deleted)");
        sessions.Stop();
    });
    // No request comes any more: the last saving install reaches the file
    // now (bounded; the saver logs what it could not write).
    accounts.Stop();
    warm_tls.join();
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
