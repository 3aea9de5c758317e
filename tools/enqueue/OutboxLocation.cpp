#include "OutboxLocation.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

std::string OutboxLocation::Home()
{
    const char* home = getenv("HOME");
    if (home && home[0] == '/')
        return home;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "";
}

std::string OutboxLocation::Expand(const std::string& path)
{
    if (path == "~")
        return Home();
    if (path.starts_with("~/"))
        return Home() + path.substr(1);
    return path;
}

std::string OutboxLocation::XdgDir(const char* variable, const char* fallback)
{
    const char* value = getenv(variable);
    if (value && value[0] == '/')
        return value;
    std::string home = Home();
    return home.empty() ? "" : home + "/" + fallback;
}

int OutboxLocation::Resolve(const std::string& option, std::string& dir, std::string& error)
{
    if (!option.empty()) {
        dir = Expand(option);
        return 0;
    }
    if (const char* env = getenv("VEXAMUND_OUTBOX"); env && env[0]) {
        dir = Expand(env);
        return 0;
    }
    std::string config = XdgDir("XDG_CONFIG_HOME", ".config");
    if (!config.empty()) {
        std::string file = config + "/vexamund/maild.toml";
        struct stat st;
        if (stat(file.c_str(), &st) == 0) {
            try {
                toml::table table = toml::parse_file(file);
                if (toml::node* node = table.get("outbox")) {
                    std::optional<std::string> value = node->value<std::string>();
                    if (!value || value->empty()) {
                        error = file + ": `outbox` must be a non-empty string";
                        return 1;
                    }
                    dir = Expand(*value);
                    return 0;
                }
            } catch (const toml::parse_error& e) {
                error = file + " line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
                return 1;
            }
        }
    }
    std::string data = XdgDir("XDG_DATA_HOME", ".local/share");
    if (data.empty()) {
        error = "no home directory to put the outbox in (set --outbox or VEXAMUND_OUTBOX)";
        return 1;
    }
    dir = data + "/vexamund/outbox";
    return 0;
}
