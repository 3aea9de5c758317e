/*
 * Prepares a directory and settings for a mail daemon, then runs it as a child process held in
 * fProcess. Start launches it and waits for its socket; Kill and Stop end it and clear fProcess,
 * while the directory and settings stay for another Start.
 */
#include <tests/support/MailService.h>

#include <tests/support/TempDir.h>

#include <dirent.h>
#include <filesystem>

#include <gtest/gtest.h>

MailService::MailService(const std::string& dir, const Options& options) : fDir(dir), fProgram(options.program)
{
    std::filesystem::create_directories(dir + "/run");
    // Set explicitly because the mode of a newly created directory depends on the umask.
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    fConfig = options.config.empty() ? MaildRun::WriteSettings(dir, options) : options.config;
}

MailService::~MailService() = default;

MailService::Options MailService::SettingsFile(const std::string& config)
{
    Options options;
    options.config = config;
    return options;
}

::testing::AssertionResult MailService::Start()
{
    fProcess =
        std::make_unique<MaildRun>(MaildRun::Launch {{"--config", fConfig, "--socket", Socket()}, Log(), {}}, fProgram);
    if (!fProcess->WaitUntilServing(Socket()))
        return ::testing::AssertionFailure() << "vexamund-maild did not come up; log: " << TempDir::Read(Log());
    // Reached only once the socket answers, so a failed start does not redirect mail calls.
    MaildRun::UseForMailCalls(Socket());
    return ::testing::AssertionSuccess();
}

void MailService::Kill()
{
    if (fProcess)
        fProcess->Kill();
    fProcess.reset();
}

void MailService::Stop()
{
    if (fProcess) {
        EXPECT_EQ(fProcess->Terminate(), 0) << TempDir::Read(Log());
    }
    fProcess.reset();
}

int MailService::CountDelivered() const
{
    int count = 0;
    DIR* dir = opendir((Maildir() + "/new").c_str());
    if (dir == nullptr)
        return 0;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".." along with other dot names.
        if (entry->d_name[0] != '.')
            count++;
    }
    closedir(dir);
    return count;
}
