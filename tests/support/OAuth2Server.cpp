/*
 * Starts the scripted token server on two free ports and exchanges files with it in one directory.
 * Control writes the script's instructions there, while Requests, Issued and LastRefreshToken read
 * back what the server has logged so far. The Dovecot side is borrowed from OAuth2Introspection,
 * aimed at the plain HTTP port.
 */
#include <tests/support/OAuth2Server.h>

#include <tests/support/Connectable.h>
#include <tests/support/FreePort.h>
#include <tests/support/OAuth2Introspection.h>
#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace {

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

OAuth2Server::OAuth2Server(const std::string& dir, const TestCa& ca, const std::string& client_id,
                           const std::string& user, const std::string& refresh_token)
    : dir_(dir), tls_port_(FreePort::Get()), plain_port_(FreePort::Get())
{
    TestCa::Pair pair = ca.Issue("oauth2-server", "localhost");
    process_ = std::make_unique<Subprocess>(
        std::vector<std::string> {"/usr/bin/python3", std::string(VX_TEST_SUPPORT_DIR) + "/oauth2_server.py", dir,
                                  std::to_string(tls_port_), std::to_string(plain_port_), pair.cert, pair.key,
                                  client_id, user, refresh_token},
        dir + "/oauth2-server.out");
    OAuth2Introspection::WriteDovecotSettings(dir, plain_port_);
    // Both listeners must accept before ok_ becomes true; an early exit of the script ends the
    // wait with ok_ false.
    WaitUntil([this] { return (ok_ = Connectable(tls_port_) && Connectable(plain_port_)) || !process_->running(); },
              std::chrono::seconds(10), std::chrono::milliseconds(20));
}

std::string OAuth2Server::DovecotPassdb() const
{
    return OAuth2Introspection::PassdbFor(dir_);
}

void OAuth2Server::Control(const std::string& json) const
{
    const std::string path = dir_ + "/control.json";
    if (FILE* f = std::fopen((path + ".new").c_str(), "w")) {
        std::fputs(json.c_str(), f);
        std::fclose(f);
    }
    // The rename replaces the old file in one step, so a reader sees either the old or the new
    // instructions, never half of them.
    std::rename((path + ".new").c_str(), path.c_str());
}

std::vector<std::string> OAuth2Server::Requests() const
{
    return Lines(TempDir::Read(dir_ + "/token.log"));
}

std::vector<std::string> OAuth2Server::Issued() const
{
    return Lines(TempDir::Read(dir_ + "/issued"));
}

std::string OAuth2Server::LastRefreshToken() const
{
    std::string last;
    for (const std::string& token : Issued())
        if (token.rfind("rt-", 0) == 0)
            last = token;
    return last;
}
