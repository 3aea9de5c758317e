// vexamund-account: make, list, show, change and remove vexamund's account
// files (see AccountCommand.h).
#include <tools/account/AccountCommand.h>

#include <sys/prctl.h>

int main(int argc, char** argv)
{
    // The password passes through this process: keep it out of core dumps.
    prctl(PR_SET_DUMPABLE, 0);
    return AccountCommand::Main(argc, argv);
}
