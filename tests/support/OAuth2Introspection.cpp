/*
 * Runs the introspection script on a free port and writes the Dovecot settings that point at it.
 * The constructor does both and then waits, so ok() is final once it returns. The script's log in
 * the directory is the only channel back to the test, and Verdicts reads it afresh on each call.
 * The two static functions need no running server.
 */
#include <tests/support/OAuth2Introspection.h>

#include <tests/support/Connectable.h>
#include <tests/support/FreePort.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

OAuth2Introspection::OAuth2Introspection(const std::string& dir, const std::string& token, const std::string& user)
    : dir_(dir), port_(FreePort::Get())
{
    process_ = std::make_unique<Subprocess>(
        std::vector<std::string> {"/usr/bin/python3", std::string(VX_TEST_SUPPORT_DIR) + "/oauth2_introspection.py",
                                  std::to_string(port_), token, user, dir + "/introspection.log"},
        dir + "/introspection.out");
    WriteDovecotSettings(dir, port_);
    // Start-up limit only; no test measures it.
    WaitUntil([this] { return (ok_ = Connectable(port_)) || !process_->running(); }, std::chrono::seconds(10),
              std::chrono::milliseconds(20));
}

std::string OAuth2Introspection::DovecotPassdb() const
{
    return PassdbFor(dir_);
}

void OAuth2Introspection::WriteDovecotSettings(const std::string& dir, uint16_t port)
{
    chmod(dir.c_str(), 0755); // Dovecot's auth process reads the settings file
    std::ofstream conf(dir + "/oauth2.conf");
    conf << "introspection_mode = post\n"
         << "introspection_url = http://127.0.0.1:" << port << "/introspect\n"
         << "force_introspection = yes\n"
         << "username_attribute = username\n"
         << "active_attribute = active\n"
         << "active_value = true\n";
    conf.close();
    // Set explicitly, since the umask may have withheld read permission from other users when the
    // file was created.
    chmod((dir + "/oauth2.conf").c_str(), 0644);
}

std::string OAuth2Introspection::PassdbFor(const std::string& dir)
{
    // The path must match the file name WriteDovecotSettings uses.
    return "passdb {\n  driver = oauth2\n  mechanisms = oauthbearer xoauth2\n  args = " + dir + "/oauth2.conf\n}\n";
}

std::string OAuth2Introspection::Verdicts() const
{
    return TempDir::Read(dir_ + "/introspection.log");
}
