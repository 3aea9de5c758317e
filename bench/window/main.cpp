// vx-bench-window: times the history window.
//
//   vx-bench-window [--reports N] [--samples S] [--json FILE]
//
// 1. Report to paint: S times, one report is made the way the poll cycle
//    makes it (Account::Message: the output line, then the status message
//    to the window) and the window is synced (BWindow::Sync returns once
//    the message is handled and the result painted).
// 2. N reports are made back to back, then one Sync: the time to show them
//    all, and the resident memory the window holds for them (VmRSS growth).
// Report lines go to standard output as in the real program; send it to
// /dev/null. Uses $DISPLAY when set (e.g. Xvfb), else headless.
// The figures go to FILE as one JSON object (and to stderr). Exit 0, or 1
// when the window did not show every report.
#include "BenchApplication.h"

#include <Account.h>
#include <BListView.h>
#include <MessageWindow.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

} // namespace

int main(int argc, char** argv)
{
    int reports = 10000, samples = 200;
    std::string json;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--reports")
            reports = std::atoi(argv[i + 1]);
        else if (flag == "--samples")
            samples = std::atoi(argv[i + 1]);
        else if (flag == "--json")
            json = argv[i + 1];
    }
    if (reports <= 0 || samples <= 0) {
        std::fputs("usage: vx-bench-window [--reports N] [--samples S] [--json FILE]\n", stderr);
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

    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"backend\": \"%s\", \"report to painted, median ms\": %.3f, "
                  "\"report to painted, p95 ms\": %.3f, \"%d reports shown, s\": %.3f, "
                  "\"%d reports, memory held MB\": %.2f}\n",
                  window->BackendName().c_str(), latency[latency.size() / 2], latency[latency.size() * 95 / 100],
                  reports, show, reports, (after - before) / 1024.0);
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
