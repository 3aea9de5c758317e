// A tiny application for the single-launch tests.
//
//   kit_launch_probe READY RELEASE   runs one "cycle": writes its pid to READY,
//                                    waits for the file RELEASE, then quits.
//                                    A copy that finds another running prints
//                                    what the kit reported, runs no cycle and
//                                    exits with 3.
#include <kit/app/AppDefs.h>
#include <kit/app/BApplication.h>
#include <kit/app/BMessage.h>
#include <tests/support/WaitUntil.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32 kCycle = 'Poll';

class Probe : public BApplication {
public:
    Probe(std::string ready, std::string release)
        : BApplication("application/x-vnd.qel.vexamund-launch-probe"), fReady(std::move(ready)),
          fRelease(std::move(release))
    {
        PostMessage(kCycle);
    }

    void MessageReceived(BMessage* message) override
    {
        if (message->what != kCycle)
            return;
        {
            std::ofstream(fReady + ".tmp") << getpid() << "\n";
            rename((fReady + ".tmp").c_str(), fReady.c_str());
        }
        // Bounded, so a probe never outlives a broken test for long.
        WaitUntil([this] { return access(fRelease.c_str(), F_OK) == 0; }, std::chrono::seconds(120),
                  std::chrono::milliseconds(10));
        PostMessage(B_QUIT_REQUESTED);
    }

private:
    std::string fReady;
    std::string fRelease;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    Probe app(argv[1], argv[2]);
    if (app.InitCheck() != B_OK) {
        printf("InitCheck %d RunningTeam %d Run %d\n", static_cast<int>(app.InitCheck()),
               static_cast<int>(app.RunningTeam()), static_cast<int>(app.Run()));
        return 3;
    }
    app.Run();
    return 0;
}
