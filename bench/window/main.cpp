// vx-bench-window: times the history window.
//
//   vx-bench-window [--reports N] [--samples S] [--flood F] [--json FILE]
//
// 1. Report to paint: S times, one report is made the way the poll cycle
//    makes it (Account::Message: the output line, then the status message
//    to the window) and the window is synced (BWindow::Sync returns once
//    the message is handled and the result painted).
// 2. N reports are made back to back, then one Sync: the time to show them
//    all, and the resident memory the window holds for them (VmRSS growth).
// 3. A flood: F reports of 1 MiB each (default 2,000) on four connections
//    to the window's report socket (MessageListener, as vexamund-report
//    sends them), and meanwhile, every 50 ms, one report made the way the
//    poll cycle makes it and one sent over the socket, each timed until
//    the window has handled and painted it (Sync): how long real reports
//    are held back, and the memory held after the flood.
// Report lines go to standard output as in the real program; send it to
// /dev/null. Uses $DISPLAY when set (e.g. Xvfb), else headless.
// The figures go to FILE as one JSON object (and to stderr). Exit 0, or 1
// when the window did not show every report.
#include <bench/window/BenchApplication.h>

#include <app/Account.h>
#include <app/MessageWindow.h>
#include <kit/app/BMessage.h>
#include <kit/app/BMessenger.h>
#include <kit/app/MessageFrame.h>
#include <kit/app/MessageListener.h>
#include <kit/interface/BListView.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

long ResidentKb()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    }
    if (f)
        std::fclose(f);
    return kb;
}

int32 Items(MessageWindow* window)
{
    if (!window->Lock())
        return -1;
    int32 n = window->ListView()->CountItems();
    window->Unlock();
    return n;
}

// The reports of a long poll cycle: mostly "Polling" lines, some warnings
// and errors with a second line.
void MakeReport(Account& account, int i)
{
    if (i % 20 == 7)
        account.Message("Wrong password for %s@%s", kWarningMessage);
    else if (i % 50 == 13)
        account.Message("Error with %s@%s:\nConnection refused", kErrorMessage);
    else
        account.Message("Polling %s@%s...", kInfoMessage);
}

constexpr const char* kFloodSignature = "application/x-vnd.qel.vexamund-bench-window";

// One flooder: frames on its own connection, each answer read, until `left`
// runs out (a connection the listener closes is opened again).
void Flood(const std::string& path, const std::string& frame, std::atomic<int>* left)
{
    while (left->load() > 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        timeval timeout {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return;
        }
        bool open = true;
        while (open && left->fetch_sub(1) > 0) {
            open = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
            char answer[4];
            open = open && recv(fd, answer, sizeof answer, MSG_WAITALL) == 4;
        }
        close(fd);
    }
}

struct FloodFigures {
    double cycleMedianMs = 0, cycleMaxMs = 0, socketMedianMs = 0, socketMaxMs = 0, seconds = 0, heldMb = 0;
    int samples = 0;
};

FloodFigures RunFlood(MessageWindow* window, Account& account, int flood)
{
    FloodFigures figures;
    MessageListener listener(kFloodSignature, window);
    if (listener.Start() != B_OK)
        return figures;
    BMessage large(kInfoMessage);
    large.AddString("message", std::string(kMaxMessageFrame - 512, 'W').c_str());
    std::string flat = large.Flatten();
    std::string frame(4, '\0');
    for (int i = 0; i < 4; i++)
        frame[i] = static_cast<char>((flat.size() >> (8 * i)) & 0xff);
    frame += flat;

    long before = ResidentKb();
    std::atomic<int> left {flood};
    auto start = Clock::now();
    std::vector<std::thread> flooders;
    for (int i = 0; i < 4; i++)
        flooders.emplace_back(Flood, listener.Path(), frame, &left);
    std::vector<double> cycle, socket;
    BMessenger messenger(kFloodSignature);
    while (left.load() > 0) {
        auto t = Clock::now();
        account.Message("Polling %s@%s...", kInfoMessage);
        window->Sync();
        cycle.push_back(Seconds(t, Clock::now()) * 1000.0);
        t = Clock::now();
        BMessage report(kWarningMessage);
        report.AddString("message", "a real report");
        if (messenger.SendMessage(&report) == B_OK) {
            window->Sync();
            socket.push_back(Seconds(t, Clock::now()) * 1000.0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread& flooder : flooders)
        flooder.join();
    window->Sync();
    figures.seconds = Seconds(start, Clock::now());
    figures.heldMb = (ResidentKb() - before) / 1024.0;
    listener.Stop();
    std::sort(cycle.begin(), cycle.end());
    std::sort(socket.begin(), socket.end());
    figures.samples = static_cast<int>(std::min(cycle.size(), socket.size()));
    if (!cycle.empty()) {
        figures.cycleMedianMs = cycle[cycle.size() / 2];
        figures.cycleMaxMs = cycle.back();
    }
    if (!socket.empty()) {
        figures.socketMedianMs = socket[socket.size() / 2];
        figures.socketMaxMs = socket.back();
    }
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    int reports = 10000, samples = 200, flood = 2000;
    std::string json;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--reports")
            reports = std::atoi(argv[i + 1]);
        else if (flag == "--samples")
            samples = std::atoi(argv[i + 1]);
        else if (flag == "--flood")
            flood = std::atoi(argv[i + 1]);
        else if (flag == "--json")
            json = argv[i + 1];
    }
    if (reports <= 0 || samples <= 0 || flood < 0) {
        std::fputs("usage: vx-bench-window [--reports N] [--samples S] [--flood F] [--json FILE]\n", stderr);
        return 2;
    }

    auto* application = new BenchApplication();
    application->Start();
    auto* window = new MessageWindow("Vexamund");
    PollMessages = window;
    window->Show();
    window->Sync();
    Account account("bench", "not-a-secret", "localhost:995", "Bench", "bench@bench.invalid");

    std::vector<double> latency;
    for (int i = 0; i < samples; ++i) {
        auto start = Clock::now();
        MakeReport(account, i);
        window->Sync();
        latency.push_back(Seconds(start, Clock::now()) * 1000.0);
    }
    std::sort(latency.begin(), latency.end());
    bool ok = Items(window) == samples;

    window->PostMessage(kClearMessage);
    window->Sync();
    long before = ResidentKb();
    auto start = Clock::now();
    for (int i = 0; i < reports; ++i)
        MakeReport(account, i);
    window->Sync();
    double show = Seconds(start, Clock::now());
    long after = ResidentKb();
    ok = ok && Items(window) == reports;

    window->PostMessage(kClearMessage);
    window->Sync();
    FloodFigures figures;
    if (flood > 0) {
        figures = RunFlood(window, account, flood);
        ok = ok && figures.samples > 0;
    }

    char text[1024];
    std::snprintf(text, sizeof text,
                  "{\"backend\": \"%s\", \"report to painted, median ms\": %.3f, "
                  "\"report to painted, p95 ms\": %.3f, \"%d reports shown, s\": %.3f, "
                  "\"%d reports, memory held MB\": %.2f, "
                  "\"flood of %d x 1 MiB, s\": %.3f, \"flood, memory held MB\": %.2f, "
                  "\"flood, cycle report to painted, median ms\": %.3f, \"flood, cycle report, max ms\": %.3f, "
                  "\"flood, socket report to painted, median ms\": %.3f, \"flood, socket report, max ms\": %.3f, "
                  "\"flood, samples\": %d}\n",
                  window->BackendName().c_str(), latency[latency.size() / 2], latency[latency.size() * 95 / 100],
                  reports, show, reports, (after - before) / 1024.0, flood, figures.seconds, figures.heldMb,
                  figures.cycleMedianMs, figures.cycleMaxMs, figures.socketMedianMs, figures.socketMaxMs,
                  figures.samples);
    std::fputs(text, stderr);
    if (!json.empty()) {
        if (FILE* f = std::fopen(json.c_str(), "w")) {
            std::fputs(text, f);
            std::fclose(f);
        }
    }

    PollMessages = nullptr;
    window->Quit();
    delete window;
    application->Stop();
    delete application;
    if (!ok)
        std::fputs("vx-bench-window: the window did not show every report\n", stderr);
    return ok ? 0 : 1;
}
