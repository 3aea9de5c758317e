// Fuzz target: the service's settings parser (TOML), over a file's bytes.
//
// The bytes are written to a private file and loaded. Loading must end in a
// value or a message; accepted settings respect the documented ranges; and
// a message never repeats the value given to smtp_password.
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "settings: %s\n", what);
        std::abort();
    }
}

// A private directory for the one settings file, made once per process and
// removed with everything in it when the process ends.
std::string& SettingsDir()
{
    static std::string dir;
    return dir;
}

const std::string& SettingsPath()
{
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vx-fuzz-settings-XXXXXX";
        Require(mkdtemp(dir.data()) != nullptr, "cannot make a temporary directory");
        SettingsDir() = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(SettingsDir(), ignored);
        });
        setenv("HOME", dir.c_str(), 1);
        return dir + "/maild.toml";
    }();
    return path;
}

// The value of a line `smtp_password = "VALUE"` when VALUE is a distinctive
// run of letters and digits that appears nowhere else in the input.
std::string PlantedSecret(std::string_view input)
{
    const std::string_view key = "smtp_password = \"";
    size_t at = input.find(key);
    if (at == std::string_view::npos)
        return "";
    size_t begin = at + key.size();
    size_t end = begin;
    bool digit = false, letter = false;
    while (end < input.size() && std::isalnum(static_cast<unsigned char>(input[end]))) {
        digit |= std::isdigit(static_cast<unsigned char>(input[end])) != 0;
        letter |= std::isalpha(static_cast<unsigned char>(input[end])) != 0;
        ++end;
    }
    if (end >= input.size() || input[end] != '"' || end - begin < 12 || !digit || !letter)
        return "";
    std::string value(input.substr(begin, end - begin));
    if (input.find(value, end) != std::string_view::npos ||
        input.substr(0, begin).find(value) != std::string_view::npos)
        return "";
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = SettingsPath();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0, "cannot write the settings file");
    Require(write(fd, data, size) == static_cast<ssize_t>(size), "short write");
    close(fd);

    std::string_view input(reinterpret_cast<const char*>(data), size);
    Result<Settings> loaded = Settings::Load(path, true, TlsClientContext::CheckCaFile);
    if (!loaded.ok()) {
        Require(!loaded.message().empty(), "failure without a message");
        std::string secret = PlantedSecret(input);
        if (!secret.empty() && path.find(secret) == std::string::npos)
            Require(loaded.message().find(secret) == std::string::npos, "message repeats smtp_password");
        return 0;
    }
    const Settings& s = loaded.value();
    Require(s.connect_timeout_s >= 1 && s.connect_timeout_s <= 86400, "connect_timeout out of range");
    Require(s.io_timeout_s >= 1 && s.io_timeout_s <= 86400, "io_timeout out of range");
    for (const std::string* p : {&s.maildir, &s.outbox, &s.sent, &s.state_dir})
        Require(!p->empty() && (*p)[0] == '/', "a path is not absolute");
    Require(s.smtp_login != SmtpLogin::kSettings || !s.smtp_user.empty(),
            "smtp_login = \"settings\" accepted without smtp_user");
    return 0;
}
