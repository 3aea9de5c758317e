/*
 * Writes the settings for one mail daemon, runs it as a child process and counts what it delivers.
 * The constructor only prepares files; Start launches the process and probes it until it answers.
 * Start also sets an environment variable for the whole test process, so with several instances
 * the last one started wins.
 */
#include "MailService.h"

#include <MailKit.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

MailService::MailService(const std::string& dir, const Options& options) : fDir(dir), fConfig(dir + "/maild.toml")
{
    std::filesystem::create_directories(dir + "/run");
    // Replacing the mode gives exactly 0700, whatever the umask left.
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::ofstream config(fConfig);
    // The extra lines go last because in TOML a plain key after an [[account]] header would belong
    // to that table.
    config << "maildir = \"" << Maildir() << "\"\n"
           << "outbox = \"" << Outbox() << "\"\n"
           << "sent = \"" << Sent() << "\"\n"
           << "state_dir = \"" << dir << "/state\"\n"
           << "ca_file = \"" << options.caFile << "\"\n"
           << "smtp = \"" << options.smtp << "\"\n"
           << "allow_plaintext = " << (options.allowPlaintext ? "true" : "false") << "\n"
           << "connect_timeout = " << options.connectTimeout << "\n"
           << "io_timeout = " << options.ioTimeout << "\n"
           << options.extra;
    config.close();
    std::filesystem::permissions(fConfig, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
}

MailService::~MailService() = default;

void MailService::Start()
{
    fProcess = std::make_unique<Subprocess>(
        std::vector<std::string>{VX_MAILD_BIN, "--config", fConfig, "--socket", Socket()}, Log());
    ASSERT_TRUE(fProcess->running());
    setenv("VEXAMUND_MAIL_SOCKET", Socket().c_str(), 1);
    // An invalid index gets an answer only from a running service.
    for (int i = 0; i < 500; i++) {
        mail_pop_account probe{};
        if (get_pop_account(&probe, -1) != B_MAIL_NO_DAEMON)
            return;
        // 500 rounds of 20 ms allow about 10 s, plus the time the probes take.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "vexamund-maild did not come up; log: " << Log();
}

void MailService::Kill()
{
    if (fProcess)
        kill(fProcess->pid(), SIGKILL);
    // SIGKILL takes effect asynchronously, so the wait comes before the handle is dropped; a
    // second Kill finds no process and does nothing.
    if (fProcess)
        fProcess->Wait();
    fProcess.reset();
}

int MailService::CountDelivered() const
{
    int count = 0;
    DIR* dir = opendir((Maildir() + "/new").c_str());
    if (dir == nullptr)
        return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            count++;
    }
    closedir(dir);
    return count;
}
