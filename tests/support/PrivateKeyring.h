// PrivateKeyring: a private session bus with an unlocked GNOME Keyring for
// one test (dbus-run-session, gnome-keyring-daemon --unlock, no display, so
// no unlock prompt can be shown, as for a service at boot). The bus, the
// keyring and everything started on it end with the object.
#pragma once

#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>

#include <memory>
#include <string>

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

private:
    std::string fAddressFile;
    std::unique_ptr<Subprocess> fSession;
    bool fUsed = false;
    bool fHadAddress = false;
    std::string fPreviousAddress;
};
