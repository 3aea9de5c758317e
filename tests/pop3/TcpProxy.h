// TcpProxy: a TCP relay on 127.0.0.1 in front of a test server.
//
// It records every chunk the client sends (one entry per read(), so a test
// can see whether commands travelled together) and can cut the first
// connection after a given number of server-to-client bytes, to break a
// session in the middle of a transfer. Connections are handled one at a
// time on a background thread, which the destructor stops. With a delay,
// server data is passed on in small pieces with a pause after each, so a
// transfer lasts long enough to be interrupted.
#pragma once

#include <atomic>
#include <cstddef>
#include <LoopbackListener.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpProxy {
public:
    static constexpr size_t kNoCut = SIZE_MAX;

    TcpProxy(std::string target_address, uint16_t target_port, size_t cut_after = kNoCut, int delay_ms = 0);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    uint16_t port() const { return listener_.Port(); }
    bool was_cut() const { return cut_done_; }
    std::vector<std::string> client_chunks() const;

private:
    void Loop();
    void Relay(int client);

    std::string target_address_;
    uint16_t target_port_;
    size_t cut_after_;
    int delay_ms_;
    LoopbackListener listener_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> cut_done_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> chunks_;
    std::thread thread_;
};
