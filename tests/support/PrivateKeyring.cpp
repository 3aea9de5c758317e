/*
 * Gives a test its own session bus and unlocked keyring, and can freeze the keyring daemon to show
 * what callers do when it doesn't answer. The constructor starts the session and waits for the bus
 * address, which arrives through a file. Use points this process at that bus until the destructor
 * puts the old address back. Stall starts a bus monitor and stops the daemon, CallsWhileStalled
 * counts the calls logged since, and Resume lets the daemon go on.
 */
#include <tests/support/PrivateKeyring.h>

#include <tests/support/WaitUntil.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

PrivateKeyring::PrivateKeyring(const TempDir& dir) : fDir(dir.path())
{
    const std::string home = dir.File("keyring-home"), runtime = dir.File("keyring-run");
    mkdir(home.c_str(), 0700);
    mkdir(runtime.c_str(), 0700);
    fAddressFile = dir.File("bus-address");
    // The daemon makes the login keyring with this password and leaves it unlocked.
    std::string script = "export HOME='" + home + "' XDG_RUNTIME_DIR='" + runtime +
                         "'; printf keyring-password | gnome-keyring-daemon --unlock --components=secrets "
                         ">/dev/null && echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" +
                         fAddressFile + ".tmp' && mv '" + fAddressFile + ".tmp' '" + fAddressFile +
                         "' && exec sleep 600";
    fSession = std::make_unique<Subprocess>(
        // No display: an unlock prompt cannot be shown, as for a service at boot.
        // The bus makes its own dbus-1/ in XDG_RUNTIME_DIR: the private one.
        std::vector<std::string> {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home,
                                  "XDG_RUNTIME_DIR=" + runtime, "dbus-run-session", "--", "/bin/sh", "-c", script},
        dir.File("keyring.log"));
    // The script renames the address file into place when it is complete, so a non-empty address
    // is a whole one. If the session dies first, the address stays empty.
    WaitUntil([this] { return !Address().empty() || !fSession->running(); }, std::chrono::seconds(20),
              std::chrono::milliseconds(10));
}

PrivateKeyring::~PrivateKeyring()
{
    // Stopped daemons are continued before the monitor and the session are taken down.
    Resume();
    fMonitor.reset();
    if (!fUsed)
        return;
    if (fHadAddress)
        setenv("DBUS_SESSION_BUS_ADDRESS", fPreviousAddress.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::string PrivateKeyring::Address() const
{
    std::string text = TempDir::Read(fAddressFile);
    // Drops the newline that echo wrote, which would otherwise become part of the address.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void PrivateKeyring::Use()
{
    // Only the first call saves the old value; a second one would save the private address as the
    // one to restore. Whether the variable existed is kept apart, because unset and empty are
    // different states.
    if (!fUsed) {
        const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
        fHadAddress = saved != nullptr;
        fPreviousAddress = saved ? saved : "";
        fUsed = true;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", Address().c_str(), 1);
}

bool PrivateKeyring::Installed()
{
    return access("/usr/bin/dbus-run-session", X_OK) == 0 && access("/usr/bin/gnome-keyring-daemon", X_OK) == 0 &&
           access("/usr/bin/secret-tool", X_OK) == 0 && access("/usr/bin/gdbus", X_OK) == 0;
}

bool PrivateKeyring::StallInstalled()
{
    return Installed() && access("/usr/bin/dbus-monitor", X_OK) == 0;
}

std::string PrivateKeyring::AskBus(const std::string& method, const std::string& argument) const
{
    const std::string out = fDir + "/bus-answer";
    // Removes the previous answer, so that it can't be mistaken for the answer to this call.
    unlink(out.c_str());
    Subprocess::Run({"/usr/bin/gdbus", "call", "--address", Address(), "--dest", "org.freedesktop.DBus",
                     "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus." + method, argument},
                    out);
    return TempDir::Read(out);
}

std::string PrivateKeyring::Stall()
{
    if (Address().empty())
        return "no private bus";
    // "(':1.2',)"
    const std::string owner = AskBus("GetNameOwner", "org.freedesktop.secrets");
    // The name is taken from between the quotes: in the answer above they stand at 1 and 6, which
    // gives the four characters ":1.2".
    const size_t from = owner.find('\'');
    const size_t to = from == std::string::npos ? from : owner.find('\'', from + 1);
    if (to == std::string::npos)
        return "no owner of org.freedesktop.secrets: " + owner;
    fOwner = owner.substr(from + 1, to - from - 1);
    // The bus knows the process that connected, which the daemon leaves
    // when it forks into the background: the daemons are found by name and
    // by the bus address they inherited from this session.
    const std::string mark = "DBUS_SESSION_BUS_ADDRESS=" + Address();
    std::vector<pid_t> daemons;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const std::string pid = e->d_name;
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // The kernel cuts a process name to 15 characters, so the daemon's full name never
            // appears here.
            if (TempDir::Read("/proc/" + pid + "/comm") != "gnome-keyring-d\n")
                continue;
            const std::string environment = TempDir::Read("/proc/" + pid + "/environ");
            // Entries in environ end with a NUL; including it in the search keeps this address
            // from matching a longer one that begins the same way.
            if (environment.find(mark + std::string(1, '\0')) != std::string::npos)
                daemons.push_back(static_cast<pid_t>(std::stol(pid)));
        }
        closedir(proc);
    }
    if (daemons.empty())
        return "no gnome-keyring-daemon of this session in /proc";

    // Every message on the bus, one line each with its destination: the
    // ones for the daemon are counted.
    fMonitorLog = fDir + "/bus-monitor.log";
    // The monitor has to be watching before the daemon is stopped, or the first calls to the
    // stalled daemon could be missed.
    fMonitor = std::make_unique<Subprocess>(
        std::vector<std::string> {"/usr/bin/dbus-monitor", "--address", Address(), "--profile"}, fMonitorLog);
    // The monitor is there once it has printed its own first line.
    if (!WaitUntil([this] { return !TempDir::Read(fMonitorLog).empty() || !fMonitor->running(); },
                   std::chrono::seconds(20), std::chrono::milliseconds(10)) ||
        !fMonitor->running())
        return "dbus-monitor did not start: " + TempDir::Read(fMonitorLog);
    for (pid_t daemon : daemons) {
        if (kill(daemon, SIGSTOP) != 0) {
            // Daemons stopped earlier in this loop are continued, so a failed Stall leaves none of
            // them frozen.
            Resume();
            return "cannot stop the keyring daemon " + std::to_string(daemon);
        }
        fStalled.push_back(daemon);
    }
    // Counting starts at the log's present end, which leaves out the traffic from before the stop.
    fMonitorFrom = TempDir::Read(fMonitorLog).size();
    return "";
}

int PrivateKeyring::CallsWhileStalled() const
{
    // Resume empties this list, so the count has to be read while the daemon is still stalled.
    if (fStalled.empty())
        return 0;
    // --profile lines: "mc TIME SERIAL SENDER DESTINATION PATH INTERFACE MEMBER"
    const std::string log = TempDir::Read(fMonitorLog);
    int calls = 0;
    size_t at = fMonitorFrom;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            break; // a line still being written
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        // Only method calls count; signals and replies have other first fields.
        if (line.rfind("mc\t", 0) != 0)
            continue;
        std::vector<std::string> fields;
        // Splits at tabs and keeps empty fields, so positions stay fixed. The last field ends at
        // the line's size, which moves f past it and ends the loop: "mc\t7" gives "mc" and "7".
        for (size_t f = 0, tab; f <= line.size(); f = tab + 1) {
            tab = line.find('\t', f);
            if (tab == std::string::npos)
                tab = line.size();
            fields.push_back(line.substr(f, tab - f));
        }
        // Field 4 is the destination. A caller may address the daemon by its unique name, such as
        // ":1.2", or by the well-known name, so both are accepted.
        if (fields.size() > 4 && (fields[4] == fOwner || fields[4] == "org.freedesktop.secrets"))
            calls++;
    }
    return calls;
}

void PrivateKeyring::Resume()
{
    for (pid_t daemon : fStalled)
        kill(daemon, SIGCONT);
    // Clearing the list makes a repeated call do nothing, as when the destructor follows an
    // explicit Resume.
    fStalled.clear();
}
