// XvfbServer: a private X server (Xvfb) on the first free display number,
// for tests of real windows. Stopped when the object goes away.
#pragma once

#include <tests/support/Subprocess.h>

#include <memory>
#include <string>

class XvfbServer {
public:
    // `log` receives the server's output. Check Display() for success.
    explicit XvfbServer(const std::string& log = "", const std::string& screen = "800x600x24");

    // ":N" once the server listens; empty when it did not start.
    const std::string& Display() const { return fDisplay; }
    static bool Installed();
    // Ends the server now, as when a session's display goes away under its
    // clients: their connections drop; its socket in /tmp goes with it.
    void Kill();

    // DBUS_SESSION_BUS_ADDRESS for the programs drawing on this server: an
    // address that leads nowhere, so that SDL's D-Bus parts talk to no
    // session bus (not the developer's), and libdbus, finding the variable
    // set, does not fork its autolaunch helper out of a threaded process.
    static constexpr const char* kNoSessionBus = "unix:path=/nonexistent/vexamund-test-session-bus";

private:
    std::unique_ptr<Subprocess> fProcess;
    std::string fDisplay;
};
