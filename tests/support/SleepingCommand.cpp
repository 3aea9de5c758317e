#include <tests/support/SleepingCommand.h>

#include <tests/support/WaitUntil.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>

SleepingCommand::SleepingCommand(const TempDir& dir) : fPidFile(dir.File("sleeping-command.pid"))
{
    unlink(fPidFile.c_str()); // an earlier one's
}

SleepingCommand::~SleepingCommand()
{
    // Only a sleep of ours: the pid may have been taken by another process
    // once this one was reaped.
    if (fPid > 0 && !Reaped(fPid) && TempDir::Read("/proc/" + std::to_string(fPid) + "/cmdline").rfind("sleep", 0) == 0)
        kill(fPid, SIGKILL);
}

std::string SleepingCommand::Toml() const
{
    // Written whole (a rename), so that a reader never sees half a pid.
    return "[\"/bin/sh\", \"-c\", \"echo $$ > " + fPidFile + ".new && mv " + fPidFile + ".new " + fPidFile +
           " && exec sleep 600\"]";
}

pid_t SleepingCommand::WaitRunning(std::chrono::milliseconds limit)
{
    if (!WaitUntil([&] { return TempDir::Read(fPidFile).find('\n') != std::string::npos; }, limit,
                   std::chrono::milliseconds(10)))
        return -1;
    fPid = static_cast<pid_t>(std::stol(TempDir::Read(fPidFile)));
    // The shell has written the file; the sleep it becomes may be a moment behind.
    WaitUntil([&] { return TempDir::Read("/proc/" + std::to_string(fPid) + "/cmdline").rfind("sleep", 0) == 0; }, limit,
              std::chrono::milliseconds(10));
    return fPid;
}

bool SleepingCommand::Reaped(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}
