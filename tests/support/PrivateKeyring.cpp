#include <tests/support/PrivateKeyring.h>

#include <tests/support/WaitUntil.h>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

PrivateKeyring::PrivateKeyring(const TempDir& dir)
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
    WaitUntil([this] { return !Address().empty() || !fSession->running(); }, std::chrono::seconds(20),
              std::chrono::milliseconds(10));
}

PrivateKeyring::~PrivateKeyring()
{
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
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void PrivateKeyring::Use()
{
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
