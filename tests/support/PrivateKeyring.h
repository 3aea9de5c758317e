// PrivateKeyring: a private session bus with an unlocked GNOME Keyring for
// one test (dbus-run-session, gnome-keyring-daemon --unlock, no display, so
// no unlock prompt can be shown, as for a service at boot). The bus, the
// keyring and everything started on it end with the object.
//
// Stall() freezes the keyring daemon (SIGSTOP) for a test of a Secret
// Service that does not answer: the bus still takes every call for it and
// holds it, as for a daemon that hangs. A bus monitor started with it
// counts the calls that reach the frozen daemon. Resume() (or the
// destructor) lets the daemon go on, so that it ends with the bus.
#pragma once

#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class PrivateKeyring {
public:
    explicit PrivateKeyring(const TempDir& dir);
    // Puts DBUS_SESSION_BUS_ADDRESS back as it was when Use() was called.
    ~PrivateKeyring();

    // The bus address ("" when the session did not come up).
    std::string Address() const;
    // Points this process's DBUS_SESSION_BUS_ADDRESS at the private bus
    // (programs started after this inherit it).
    void Use();

    // dbus-run-session, gnome-keyring-daemon, secret-tool and gdbus are there.
    static bool Installed();
    // Installed() and dbus-monitor, which Stall() needs.
    static bool StallInstalled();

    // Freezes the keyring daemon of this session (the owner of
    // org.freedesktop.secrets); an empty text when it is frozen and
    // watched, else what went wrong.
    std::string Stall();
    // Method calls for the secret service the bus has taken since Stall().
    int CallsWhileStalled() const;
    // Lets the frozen daemon go on (nothing when it is not frozen).
    void Resume();

private:
    // gdbus's answer to one call of the bus itself (org.freedesktop.DBus).
    std::string AskBus(const std::string& method, const std::string& argument) const;

    std::string fDir;
    std::string fAddressFile;
    std::unique_ptr<Subprocess> fMonitor;
    std::string fMonitorLog;
    std::string fOwner;          // the daemon's unique name on the bus
    size_t fMonitorFrom = 0;     // bytes of its log before the daemon froze
    std::vector<pid_t> fStalled; // the frozen daemons
    std::unique_ptr<Subprocess> fSession;
    bool fUsed = false;
    bool fHadAddress = false;
    std::string fPreviousAddress;
};
