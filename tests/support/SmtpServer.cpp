/*
 * Starts a Python SMTP server as a child process and reads back what it did through files under
 * dir_. The constructor turns Options into command-line arguments, then waits for the server's log
 * to announce its port. Messages() and Logins() parse the mail files and the login log afresh at
 * each call, so they show the state at that moment and keep nothing between calls.
 */
#include <tests/support/SmtpServer.h>

#include <tests/support/TempDir.h>
#include <tests/support/WaitUntil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifndef VX_TEST_SUPPORT_DIR
#error "VX_TEST_SUPPORT_DIR must name tests/support"
#endif

// With an empty user the constructor passes no login arguments at all, so the password is then
// ignored.
SmtpServer::Options SmtpServer::Starttls(const TestCa& ca, const std::string& user, const std::string& password)
{
    const TestCa::Pair cert = ca.Issue("smtp", "localhost");
    Options options;
    options.mode = "starttls";
    options.cert = cert.cert;
    options.key = cert.key;
    options.user = user;
    options.password = password;
    return options;
}

SmtpServer::SmtpServer(const std::string& dir, const Options& options) : dir_(dir + "/smtp"), mode_(options.mode)
{
    // Makes dir_ as well, which the password, token and log files below need.
    std::filesystem::create_directories(dir_ + "/mail");
    std::vector<std::string> argv = {
        "/usr/bin/python3", VX_TEST_SUPPORT_DIR "/smtp_server.py", "--dir", dir_ + "/mail", "--mode", options.mode};
    if (options.mode != "plain")
        argv.insert(argv.end(), {"--cert", options.cert, "--key", options.key});
    // Token and introspection settings are nested here, so they have no effect without a user.
    if (!options.user.empty()) {
        // The password goes by a 0600 file, not the command line.
        std::string file = dir_ + "/password";
        FILE* f = fopen(file.c_str(), "w");
        if (!f) {
            fprintf(stderr, "SmtpServer: cannot write %s\n", file.c_str());
            abort();
        }
        fputs(options.password.c_str(), f);
        fclose(f);
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        argv.insert(argv.end(), {"--user", options.user, "--password-file", file});
        if (options.echo_password)
            argv.push_back("--echo-password");
        if (!options.token.empty()) {
            std::string tokenFile = dir_ + "/token";
            FILE* t = fopen(tokenFile.c_str(), "w");
            if (!t) {
                fprintf(stderr, "SmtpServer: cannot write %s\n", tokenFile.c_str());
                abort();
            }
            fputs(options.token.c_str(), t);
            fclose(t);
            argv.insert(argv.end(), {"--token-file", tokenFile});
        }
        if (!options.introspect_url.empty())
            argv.insert(argv.end(), {"--introspect-url", options.introspect_url});
    }
    // Always passed, since Logins() reads this file whatever the mode.
    argv.insert(argv.end(), {"--auth-log", dir_ + "/auth.log"});
    for (const std::string& r : options.refuse)
        argv.insert(argv.end(), {"--refuse", r});
    if (!options.refuseDataFile.empty())
        argv.insert(argv.end(), {"--refuse-data", options.refuseDataFile});
    for (const std::string& r : options.end_replies)
        argv.insert(argv.end(), {"--end-reply", r});
    for (const std::string& m : options.late_mail)
        argv.insert(argv.end(), {"--late-mail", m});

    std::string log = dir_ + "/server.log";
    process_ = std::make_unique<Subprocess>(argv, log);
    // Start-up limit only; no test measures it.
    WaitUntil(
        [&] {
            // The port counts only once its line is complete: a read that catches "READY 25" of
            // "READY 2525" would otherwise give port 25. The 6 skips "READY ".
            std::string text = TempDir::Read(log);
            size_t at = text.find("READY ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 6));
            // A server that has exited ends the wait at once instead of using up the limit.
            return port_ != 0 || !process_->running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (port_ != 0)
        return;
    // The log goes to stderr before the abort, as it holds the server's own output and so the
    // likely reason.
    fprintf(stderr, "SmtpServer: did not start; log:\n%s\n", TempDir::Read(log).c_str());
    abort();
}

std::string SmtpServer::Url() const
{
    return std::string(mode_ == "tls" ? "smtps" : "smtp") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SmtpServer::Received> SmtpServer::Messages() const
{
    std::vector<Received> out;
    // Files are numbered from 1 without gaps, so the first missing number ends the list.
    for (int n = 1;; n++) {
        std::string path = dir_ + "/mail/msg-" + std::to_string(n) + ".eml";
        if (!std::filesystem::exists(path))
            break;
        std::string text = TempDir::Read(path);
        Received r;
        size_t pos = 0;
        // Reads the envelope lines up to the first empty line. pos is moved past that line before
        // the break, so what remains from pos is the message itself, empty lines in it included.
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos)
                break;
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            if (line.empty())
                break;
            // The length drops the 11 characters of the prefix and the closing bracket: "MAIL
            // FROM:<a@b>" has 15 characters, so 3 are taken, "a@b". An empty sender, "MAIL
            // FROM:<>", gives an empty string.
            if (line.starts_with("MAIL FROM:<"))
                r.from = line.substr(11, line.size() - 12);
            else if (line.starts_with("MAIL OPTION:"))
                r.mail_options.push_back(line.substr(12));
            else if (line.starts_with("RCPT TO:<"))
                r.rcpts.push_back(line.substr(9, line.size() - 10));
        }
        r.data = text.substr(pos);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> SmtpServer::Logins() const
{
    std::vector<std::string> out;
    std::string text = TempDir::Read(dir_ + "/auth.log");
    size_t start = 0;
    // A last line without its newline is left out, so a login still being written is not reported
    // half.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}
