/*
 * Builds the mail socket's path from the environment, taking the first usable choice.
 */
#include <kit/mailwire/MailSocketPath.h>

#include <cstdlib>
#include <unistd.h>

namespace {

const char* NonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

} // namespace

std::string MailSocketPath()
{
    if (const char* explicit_path = NonEmptyEnv("VEXAMUND_MAIL_SOCKET"))
        return explicit_path;
    // A relative value such as run/user is passed over; the socket would otherwise move with the
    // working directory.
    if (const char* runtime = NonEmptyEnv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::string(runtime) + "/vexamund/mail.sock";
    return "/tmp/vexamund-" + std::to_string(geteuid()) + "/mail.sock";
}

bool MailSocketPathIsDefault()
{
    return NonEmptyEnv("VEXAMUND_MAIL_SOCKET") == nullptr;
}
