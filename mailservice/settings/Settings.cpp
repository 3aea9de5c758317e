/*
 * Reads the settings file into a Settings object, or reports the first thing found wrong with it.
 * Load gets the bytes from ReadFile, refuses text that is not UTF-8, parses the rest as TOML and
 * gives the top-level keys to a Reader, which checks each value and writes it over the default
 * already in the object. Finish then tests what depends on several keys. Errors travel as strings,
 * empty for success. The secrets in the text and in the parsed table are wiped late, after
 * everything that still reads them.
 */
#include <mailservice/settings/Settings.h>

#include <kit/support/Secret.h>
#include <mailservice/common/Utf8.h>
#include <mailservice/settings/SmtpUrl.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 1 MiB; ReadFile refuses a larger file before it allocates the buffer.
constexpr off_t kMaxFileSize = 1 << 20;
// One day in seconds. This limit and kMaxRate both fit a 32-bit int, which the casts in Timeout
// and Whole rely on.
constexpr int64_t kMaxTimeout = 86400;
constexpr int64_t kMaxRate = 1000000000;

std::string XdgDir(const char* variable, const char* fallback)
{
    // An unset, empty or relative value is passed over: with XDG_CONFIG_HOME=conf and
    // HOME=/home/alice, the result for ".config" is /home/alice/.config.
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return value;
    return Settings::HomeDirectory() + "/" + fallback;
}

// What a file that is not a regular file is, for the message.
const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO (named pipe)";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

// Reads the whole file; fills *mode with its permission bits. A file that
// is not a regular file is refused before it is opened (a FIFO would block
// the start, a device could do anything on open), with *kind saying what
// it is; the open itself never blocks, in case the file was swapped since.
int ReadFile(const std::string& path, std::string* content, mode_t* mode, const char** kind)
{
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode)) {
        *kind = KindOf(st.st_mode);
        return EINVAL;
    }
    // O_NOCTTY keeps a terminal device swapped in here from becoming the process's controlling
    // terminal; O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    // From here on st describes the file that is actually open, so the type, size and mode used
    // below belong to the bytes being read.
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        *kind = KindOf(st.st_mode);
        close(fd);
        return EINVAL;
    }
    if (st.st_size > kMaxFileSize) {
        close(fd);
        return EFBIG;
    }
    *mode = st.st_mode;
    // The size is fixed here: bytes appended during the read are left out, and if the file
    // shrinks, the resize after the loop drops the part that was never filled.
    content->assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < content->size()) {
        ssize_t n = read(fd, content->data() + done, content->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    content->resize(done);
    close(fd);
    return 0;
}

// True when line `line` (1-based) of `text` contains `word`.
// The error for a settings file with bytes that are not UTF-8 (which the
// TOML parser refuses as a whole): its line, and the key there, named as
// the other errors name it, with the [[account]] entry it belongs to. The
// key is found by parsing a copy with each such byte made a '?'; the copy
// may hold a password and is wiped. No byte of the file is quoted.
std::string NotUtf8(const std::string& path, std::string_view content, size_t bad)
{
    const size_t line = 1 + static_cast<size_t>(std::count(content.begin(), content.begin() + bad, '\n'));
    const std::string why = "not UTF-8 text (the settings file must be UTF-8 throughout)";
    std::string copy(content);
    // Bytes before bad are already known to be valid. Each replacement is one byte for one byte
    // and adds no newline, so line numbers in the copy match those of the file.
    for (size_t at = bad; at < copy.size();) {
        char32_t ignored;
        if (!Utf8::Next(copy, &at, &ignored))
            copy[at++] = '?';
    }
    std::string named;
    auto on_line = [line](const toml::node& n) { return n.source().begin.line <= line && line <= n.source().end.line; };
    try {
        toml::table table = toml::parse(copy, path);
        for (auto&& [key, node] : table) {
            if (const toml::array* entries = node.as_array(); entries != nullptr && key.str() == "account") {
                for (const toml::node& item : *entries) {
                    const toml::table* entry = item.as_table();
                    if (entry == nullptr)
                        continue;
                    for (auto&& [entry_key, value] : *entry)
                        if (named.empty() && on_line(value)) {
                            const toml::node* user = entry->get("user");
                            const toml::node* host = entry->get("host");
                            named = "key 'account." + std::string(entry_key.str()) + "' of the [[account]] entry";
                            if (user != nullptr && user->is_string() && host != nullptr && host->is_string())
                                named += " for " + user->as_string()->get() + " at " + host->as_string()->get();
                        }
                }
            } else if (named.empty() && on_line(node)) {
                named = "key '" + std::string(key.str()) + "'";
            }
        }
        if (auto* secret = table["smtp_password"].as_string())
            WipeSecret(secret->get());
        if (auto* entries = table["account"].as_array())
            for (toml::node& entry : *entries)
                if (auto* secret = entry.at_path("oauth2.client_secret").as_string())
                    WipeSecret(secret->get());
    } catch (const toml::parse_error&) {
        // Broken beyond the bytes: the line is all there is to say.
    }
    WipeSecret(copy);
    return path + ":" + std::to_string(line) + ": " + (named.empty() ? "" : named + ": ") + why;
}

bool LineMentions(const std::string& text, size_t line, const char* word)
{
    size_t begin = 0;
    for (size_t i = 1; i < line && begin != std::string::npos; ++i) {
        begin = text.find('\n', begin);
        if (begin != std::string::npos)
            ++begin;
    }
    if (begin == std::string::npos)
        return false;
    size_t end = text.find('\n', begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin).find(word) !=
           std::string::npos;
}

// Carries one file's values into the Settings that Load owns, which must outlive the Reader. Apply
// is called for the top-level keys, then Finish once. An error may leave earlier keys already
// written; Load then returns the error instead of the object.
class Reader {
public:
    Reader(const std::string& path, Settings* settings, Settings::CaFileCheck check_ca_file)
        : path_(path), s_(settings), check_ca_file_(check_ca_file)
    {
    }

    // Applies one top-level key; returns an error text or "".
    std::string Apply(const toml::key& key, const toml::node& node)
    {
        const std::string k(key.str());
        if (k == "maildir")
            return Path(key, node, &s_->maildir, false);
        if (k == "outbox")
            return Path(key, node, &s_->outbox, false);
        if (k == "sent")
            return Path(key, node, &s_->sent, false);
        if (k == "state_dir")
            return Path(key, node, &s_->state_dir, false);
        if (k == "ca_file")
            return CaFile(key, node);
        if (k == "smtp")
            return Smtp(key, node);
        if (k == "keep_on_server")
            return Bool(key, node, &s_->keep_on_server);
        if (k == "allow_plaintext")
            return Bool(key, node, &s_->allow_plaintext);
        if (k == "connect_ahead") {
            // Retired (connecting ahead did not make the poll cycle faster,
            // docs/bench.md); a file that still sets it loads as before.
            s_->notices.push_back(Where(key, node) + "has no effect any more (the service no longer connects " +
                                  "ahead of a check); remove the line");
            return "";
        }
        if (k == "connect_timeout")
            return Timeout(key, node, &s_->connect_timeout_s);
        if (k == "io_timeout")
            return Timeout(key, node, &s_->io_timeout_s);
        if (k == "min_rate")
            return Whole(key, node, 0, kMaxRate, "bytes a second", &s_->min_rate);
        if (k == "check_timeout")
            return Whole(key, node, 0, kMaxTimeout, "seconds", &s_->check_timeout_s);
        if (k == "max_message_size")
            return Size(key, node, &s_->max_message_size);
        if (k == "smtp_login")
            return Login(key, node);
        if (k == "smtp_user")
            return String(key, node, &s_->smtp_user);
        if (k == "smtp_password")
            return SecretText(key, node, &s_->smtp_password);
        if (k == "account")
            return AccountSettings::Parse(path_, node, &s_->accounts);
        // A misspelt key is an error rather than ignored, so a typo cannot silently leave a
        // default in force.
        return Where(key, node) + "unknown key";
    }

    std::string Where(const toml::key& key, const toml::node& node) const
    {
        auto line = key.source().begin.line;
        if (line == 0)
            line = node.source().begin.line;
        return path_ + ":" + std::to_string(line) + ": key '" + std::string(key.str()) + "': ";
    }

private:
    std::string String(const toml::key& key, const toml::node& node, std::string* out)
    {
        const auto* value = node.as_string();
        if (value == nullptr)
            return Where(key, node) + "must be a string";
        *out = value->get();
        return "";
    }

    // The table's own copy of the secret is wiped once the file is read.
    std::string SecretText(const toml::key& key, const toml::node& node, SecretString* out)
    {
        const auto* value = node.as_string();
        if (value == nullptr)
            return Where(key, node) + "must be a string";
        out->CopyFrom(value->get());
        return "";
    }

    // Only ca_file passes may_be_empty as true, and an empty text is then stored as it is. For the
    // other keys an empty text fails the test for a leading slash.
    std::string Path(const toml::key& key, const toml::node& node, std::string* out, bool may_be_empty)
    {
        std::string text;
        if (std::string e = String(key, node, &text); !e.empty())
            return e;
        if (text.empty() && may_be_empty) {
            out->clear();
            return "";
        }
        // "~/Mail" becomes "/home/alice/Mail" when HOME is /home/alice, while "~bob/Mail" is left
        // alone by ExpandHome and refused here, as is "Mail".
        text = Settings::ExpandHome(text);
        if (text.empty() || text[0] != '/')
            return Where(key, node) + "must be an absolute path or start with ~/";
        *out = text;
        return "";
    }

    std::string Smtp(const toml::key& key, const toml::node& node)
    {
        std::string text;
        if (std::string e = String(key, node, &text); !e.empty())
            return e;
        if (!text.empty()) { // empty: no server
            // The parsed URL serves only as a test; the setting keeps the text as the user wrote
            // it.
            if (Result<SmtpUrl> url = SmtpUrl::Parse(text); !url.ok())
                return Where(key, node) + "must be smtps://host[:port] or smtp://host[:port]: " + url.message();
        }
        s_->smtp = text;
        return "";
    }

    // The file must be there and load now, not at the first connection.
    std::string CaFile(const toml::key& key, const toml::node& node)
    {
        // Path has already expanded and stored the name, so the check below runs on the absolute
        // path. A null check_ca_file_ skips that check.
        if (std::string e = Path(key, node, &s_->ca_file, true); !e.empty())
            return e;
        if (s_->ca_file.empty() || check_ca_file_ == nullptr)
            return "";
        if (Result<void> usable = check_ca_file_(s_->ca_file); !usable.ok())
            return Where(key, node) + "cannot load " + s_->ca_file + ": " + usable.message();
        return "";
    }

    std::string Bool(const toml::key& key, const toml::node& node, bool* out)
    {
        const auto* value = node.as_boolean();
        if (value == nullptr)
            return Where(key, node) + "must be true or false";
        *out = value->get();
        return "";
    }

    std::string Timeout(const toml::key& key, const toml::node& node, int* out)
    {
        const auto* value = node.as_integer();
        if (value == nullptr)
            return Where(key, node) + "must be a whole number of seconds";
        // The range is tested on the 64-bit value, before the cast: 4294967297 would otherwise
        // become 1 in a 32-bit int. 0 is refused here, unlike in Whole.
        int64_t seconds = value->get();
        if (seconds <= 0 || seconds > kMaxTimeout)
            return Where(key, node) + "must be between 1 and 86400 seconds";
        *out = static_cast<int>(seconds);
        return "";
    }

    // A whole number from `low` to `high` (0 allowed where it means "none").
    std::string Whole(const toml::key& key, const toml::node& node, int64_t low, int64_t high, const char* unit,
                      int* out)
    {
        const auto* value = node.as_integer();
        if (value == nullptr)
            return Where(key, node) + "must be a whole number of " + unit;
        // low and high must both fit an int, since the cast relies on this test. The callers pass
        // 0 as low, which the message explains as none.
        int64_t v = value->get();
        if (v < low || v > high)
            return Where(key, node) + "must be between " + std::to_string(low) + " and " + std::to_string(high) + " " +
                   unit + " (0: none)";
        *out = static_cast<int>(v);
        return "";
    }

    std::string Size(const toml::key& key, const toml::node& node, uint64_t* out)
    {
        // The null test below comes first because the second half dereferences value. A negative
        // number has to be refused before the cast, which would make -1 the largest uint64_t.
        const auto* value = node.as_integer();
        if (value == nullptr || value->get() < 0)
            return Where(key, node) + "must be a whole number of bytes, 0 or more (0: no limit)";
        *out = static_cast<uint64_t>(value->get());
        return "";
    }

    std::string Login(const toml::key& key, const toml::node& node)
    {
        std::string text;
        if (std::string e = String(key, node, &text); !e.empty())
            return e;
        if (text == "account")
            s_->smtp_login = SmtpLogin::kAccount;
        else if (text == "none")
            s_->smtp_login = SmtpLogin::kNone;
        else if (text == "settings")
            s_->smtp_login = SmtpLogin::kSettings;
        else
            return Where(key, node) + "must be \"account\", \"none\" or \"settings\"";
        // Kept for Finish, which reports an error on this line after the loop over the keys has
        // ended.
        login_key_ = key;
        return "";
    }

public:
    // Checks that need several keys; returns an error text or "".
    std::string Finish(const toml::table& table) const
    {
        // toml++ iterates a table in key order, so smtp_login is applied before smtp_user is
        // known; the pair can be judged only after the loop.
        if (s_->smtp_login == SmtpLogin::kSettings && s_->smtp_user.empty()) {
            const toml::node* node = table.get("smtp_login");
            return Where(login_key_, *node) + "\"settings\" needs smtp_user";
        }
        return "";
    }

private:
    std::string path_;
    Settings* s_;
    Settings::CaFileCheck check_ca_file_;
    toml::key login_key_;
};

} // namespace

std::string Settings::HomeDirectory()
{
    // The order is HOME if it is absolute, then the password database entry of the effective user,
    // then "/".
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return "/";
}

std::string Settings::ExpandHome(const std::string& path)
{
    if (path == "~")
        return HomeDirectory();
    // substr(1) keeps the slash: "~/x" gives the home directory followed by "/x". Another user's
    // home ("~bob/x") is returned unchanged.
    if (path.rfind("~/", 0) == 0)
        return HomeDirectory() + path.substr(1);
    return path;
}

Settings Settings::Defaults()
{
    // The environment is read at each call. Load starts from these values, so a key missing from
    // the file keeps what is set here.
    Settings s;
    const std::string data = XdgDir("XDG_DATA_HOME", ".local/share");
    s.maildir = HomeDirectory() + "/Maildir";
    s.outbox = data + "/vexamund/outbox";
    s.sent = data + "/vexamund/sent";
    s.state_dir = XdgDir("XDG_STATE_HOME", ".local/state") + "/vexamund";
    return s;
}

std::string Settings::DefaultPath()
{
    return XdgDir("XDG_CONFIG_HOME", ".config") + "/vexamund/maild.toml";
}

Result<Settings> Settings::Load(const std::string& path, bool must_exist, CaFileCheck check_ca_file)
{
    std::string content;
    mode_t mode = 0;
    const char* kind = nullptr;
    if (int e = ReadFile(path, &content, &mode, &kind); e != 0) {
        // Only a missing file gives defaults; one that exists but cannot be read (EACCES, EFBIG)
        // is an error even when must_exist is false.
        if (e == ENOENT && !must_exist) {
            Settings defaults = Defaults();
            defaults.path = path;
            return Result<Settings>::Ok(std::move(defaults));
        }
        // kind is set only when ReadFile refused the file's type; the system's text for EINVAL
        // would not tell the user what is wrong.
        if (kind != nullptr)
            return Result<Settings>::Fail(e, path + ": cannot read settings: it is " + std::string(kind) +
                                                 ", not a regular file");
        return Result<Settings>::Fail(e, path + ": cannot read settings: " + std::strerror(e));
    }

    Settings settings = Defaults();
    settings.path = path;
    // Never 0, which stands for a missing file.
    settings.content_hash = std::hash<std::string_view>()(content) | 1;
    std::string error;
    bool has_secret = false;
    if (const size_t bad = Utf8::FirstInvalid(content); bad != std::string_view::npos) {
        error = NotUtf8(path, content, bad);
        // This path returns before the wipe near the end of the function, so it needs its own.
        WipeBytes(content.data(), content.size());
        return Result<Settings>::Fail(EINVAL, error);
    }
    try {
        toml::table table = toml::parse(content, path);
        Reader reader(path, &settings, check_ca_file);
        for (auto&& [key, node] : table) {
            if (key.str() == "smtp_password")
                has_secret = true;
            // Stops at the first error in key order, which need not be the first in the file.
            error = reader.Apply(key, node);
            if (!error.empty())
                break;
        }
        if (error.empty())
            error = reader.Finish(table);
        // Reached after an error from Apply as well, since the loop breaks instead of returning. A
        // key that is absent or not a string gives null and is skipped.
        if (auto* secret = table["smtp_password"].as_string())
            WipeSecret(secret->get());
        if (auto* entries = table["account"].as_array())
            for (toml::node& entry : *entries)
                if (auto* secret = entry.at_path("oauth2.client_secret").as_string()) {
                    has_secret = true;
                    WipeSecret(secret->get());
                }
    } catch (const toml::parse_error& e) {
        // The parser's text may quote a character of the line; keep it out
        // when that line holds the password.
        const auto line = e.source().begin.line;
        std::string description(e.description());
        // LineMentions needs content, so this has to run before the wipe below.
        if (LineMentions(content, line, "smtp_password") || LineMentions(content, line, "client_secret"))
            description = "syntax error";
        error = path + ":" + std::to_string(line) + ": " + description;
    }
    WipeBytes(content.data(), content.size());

    // Mode 0640 has S_IRGRP set and is refused when the file holds one of these keys; 0600 passes.
    // Without such a key the mode is not looked at.
    if (error.empty() && has_secret && (mode & (S_IRGRP | S_IROTH)) != 0) {
        error = path +
                " holds smtp_password or client_secret but is readable by group or others; "
                "fix it with: chmod 600 " +
                path;
    }
    if (!error.empty()) {
        settings.smtp_password.Clear();
        return Result<Settings>::Fail(EINVAL, error);
    }
    return Result<Settings>::Ok(std::move(settings));
}
