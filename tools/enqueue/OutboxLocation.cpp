/*
 * Picks the outbox directory from the first source that names one.
 */
#include <tools/enqueue/OutboxLocation.h>

#include <mailservice/settings/Settings.h>

#include <cstdlib>

int OutboxLocation::Resolve(const std::string& option, std::string& dir, std::string& error)
{
    if (!option.empty()) {
        dir = Settings::ExpandHome(option);
        return 0;
    }
    // A variable that is set but empty counts as unset.
    if (const char* env = getenv("VEXAMUND_OUTBOX"); env && env[0]) {
        dir = Settings::ExpandHome(env);
        return 0;
    }
    // Reached only without option and variable, so either one bypasses a broken settings file.
    Result<Settings> settings = Settings::Load(Settings::DefaultPath(), false, nullptr);
    if (!settings.ok()) {
        error = settings.message();
        return 1;
    }
    dir = settings.value().outbox;
    return 0;
}
