/*
 * Plays a scripted POP3 server for one client: the constructor opens a listening socket and starts
 * a thread, which reads plaintext commands until STLS, sends its reply with the injected bytes
 * appended, then makes the TLS handshake on the same socket and answers commands over TLS. Each
 * command is recorded before its reply goes out, so a test that has seen the reply also finds the
 * command in the lists. Those two lists are shared with the test's thread under the mutex; the
 * other members the thread uses are set before it starts. The destructor must wake and join the
 * thread before it closes the listening socket.
 */
#include <tests/security/StlsInjectionServer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

StlsInjectionServer::StlsInjectionServer(std::string cert, std::string key, std::string injected)
    : cert_(std::move(cert)), key_(std::move(key)), injected_(std::move(injected))
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for a free port; getsockname() below reads back which
    // one it chose.
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::fprintf(stderr, "StlsInjectionServer: cannot listen\n");
        std::abort();
    }
    port_ = ntohs(sa.sin_port);
    // Started last, because Serve() reads the descriptor and the strings without the lock.
    thread_ = std::thread([this] { Serve(); });
}

StlsInjectionServer::~StlsInjectionServer()
{
    ::shutdown(listen_fd_, SHUT_RDWR); // wakes a pending poll/accept
    // Joined before close(), or the thread could go on using a descriptor number that is closed or
    // already given to something else.
    thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> StlsInjectionServer::plaintext_commands() const
{
    // The thread may still be appending, so the caller gets a copy made under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return plain_;
}

std::vector<std::string> StlsInjectionServer::tls_commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tls_;
}

void StlsInjectionServer::Serve()
{
    pollfd p {listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || (p.revents & POLLIN) == 0)
        return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // After 10 silent seconds recv() fails, which ends read_line or SSL_read, so an idle client
    // cannot hold up the join in the destructor.
    timeval tv {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    auto send_all = [&](const std::string& s) {
        return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    };
    // Plaintext phase: one byte at a time, so nothing after STLS is read early.
    auto read_line = [&](std::string* line) {
        line->clear();
        char c;
        while (::recv(fd, &c, 1, 0) == 1) {
            if (c == '\n') {
                if (!line->empty() && line->back() == '\r')
                    line->pop_back();
                return true;
            }
            *line += c;
        }
        // The peer closed or the timeout ran out; a line without its '\n' is not recorded.
        return false;
    };

    send_all("+OK scripted POP3 ready\r\n");
    std::string line;
    bool stls = false;
    while (!stls && read_line(&line)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plain_.push_back(line);
        }
        if (line == "CAPA")
            send_all("+OK\r\nSTLS\r\nSASL PLAIN\r\n.\r\n");
        else if (line == "STLS") {
            send_all("+OK Begin TLS negotiation\r\n" + injected_); // one packet
            stls = true;
        } else if (line == "QUIT") {
            send_all("+OK\r\n");
            break;
        } else {
            send_all("-ERR not before STLS\r\n");
        }
    }
    if (stls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(ctx);
        // TLS takes over the same descriptor and starts at the first byte after the STLS line.
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            tls_.push_back("<handshake failed>");
        } else {
            auto write = [&](const std::string& s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); };
            std::string pending;
            char buf[4096];
            bool open = true;
            while (open) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    break;
                pending.append(buf, static_cast<size_t>(n));
                size_t at;
                // One read may hold several commands or part of one: "CAPA\r\nUS" yields "CAPA",
                // and "US" waits in pending for the next read.
                while (open && (at = pending.find('\n')) != std::string::npos) {
                    std::string cmd = pending.substr(0, at);
                    pending.erase(0, at + 1);
                    if (!cmd.empty() && cmd.back() == '\r')
                        cmd.pop_back();
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        tls_.push_back(cmd);
                    }
                    if (cmd == "CAPA")
                        write("+OK\r\nUSER\r\n.\r\n");
                    else if (cmd.rfind("USER ", 0) == 0)
                        write("+OK\r\n");
                    else if (cmd.rfind("PASS ", 0) == 0)
                        write("-ERR [AUTH] Authentication failed.\r\n");
                    else if (cmd == "QUIT") {
                        write("+OK\r\n");
                        // Ends both loops, so anything sent after QUIT is neither recorded nor
                        // answered.
                        open = false;
                    } else
                        write("-ERR unknown\r\n");
                }
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    ::close(fd);
}
