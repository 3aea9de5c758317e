/*
 * Reads the [[account]] tables of the settings file into entries and finds the entry for a given
 * user and host. Parse() gives each table to an EntryReader, which checks one key at a time, and
 * then applies the rules that span several keys. Errors travel as texts that start with file and
 * line; an empty text means success. Find() serves both lookups and the duplicate check in
 * Parse(), so what counts as the same account is decided in one place. Unmatched() explains a
 * failed lookup by listing near misses.
 */
#include <mailservice/settings/AccountSettings.h>

#include <mailservice/common/Pop3Host.h>
#include <mailservice/settings/Settings.h>

#include <algorithm>
#include <cctype>

namespace {

// A host that does not parse counts as not IMAP. Parse() asks only after Apply() has accepted the
// host.
bool IsImapHost(const std::string& host)
{
    Result<Pop3Host> parsed = Pop3Host::Parse(host);
    return parsed.ok() && parsed.value().protocol == Pop3Host::Protocol::kImap;
}

// Equal but for letter case. The sizes are compared first because std::equal reads as many
// characters of b as a has; the casts are there because tolower is undefined for negative char
// values.
bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether two host fields name the same server the same way: protocol,
// security, name and port as Pop3Host reads them (defaults filled in). A field that
// does not parse is the same as none.
bool SameHost(const std::string& a, const std::string& b)
{
    Result<Pop3Host> x = Pop3Host::Parse(a);
    Result<Pop3Host> y = Pop3Host::Parse(b);
    // Two fields that do not parse never match, even when their texts are identical.
    return x.ok() && y.ok() && x.value().protocol == y.value().protocol && x.value().security == y.value().security &&
           x.value().port == y.value().port && x.value().name == y.value().name;
}

// Fills one entry, key by key. The entry belongs to the caller and must outlive the reader; after
// an error it may be partly filled, and Parse() then drops it.
class EntryReader {
public:
    EntryReader(const std::string& path, AccountSettings* entry) : path_(path), e_(entry) { }

    std::string Where(const toml::key& key, const toml::node& node) const
    {
        auto line = key.source().begin.line;
        if (line == 0)
            line = node.source().begin.line;
        return path_ + ":" + std::to_string(line) + ": key 'account." + std::string(key.str()) + "': ";
    }

    // Returns an empty text when the key was taken, else the error. An unknown key is an error
    // too, so a misspelt name is reported rather than ignored.
    std::string Apply(const toml::key& key, const toml::node& node)
    {
        const std::string k(key.str());
        if (k == "user")
            return NonEmpty(key, node, &e_->user);
        if (k == "host") {
            if (std::string error = NonEmpty(key, node, &e_->host); !error.empty())
                return error;
            // Parsed here only to report a bad host at its own line. The entry keeps the text as
            // written, and SameHost() and Meaning() parse it again.
            if (Result<Pop3Host> parsed = Pop3Host::Parse(e_->host); !parsed.ok())
                return Where(key, node) + parsed.message();
            return "";
        }
        if (k == "password_command")
            return Command(key, node);
        if (k == "password_timeout")
            return Timeout(key, node);
        if (k == "keyring") {
            const auto* value = node.as_boolean();
            if (value == nullptr)
                return Where(key, node) + "must be true or false";
            e_->keyring = value->get();
            return "";
        }
        if (k == "maildir") {
            const auto* value = node.as_string();
            // A value that is not a text becomes an empty one and gets the same refusal as a
            // relative path. The home directory is filled in before the test for a leading slash.
            std::string text = value ? Settings::ExpandHome(value->get()) : std::string();
            if (text.empty() || text[0] != '/')
                return Where(key, node) + "must be an absolute path or start with ~/";
            e_->maildir = text;
            return "";
        }
        if (k == "keep_on_server") {
            const auto* value = node.as_boolean();
            if (value == nullptr)
                return Where(key, node) + "must be true or false";
            e_->keep_on_server = value->get();
            return "";
        }
        if (k == "folder") {
            const auto* value = node.as_string();
            std::string text = value ? value->get() : std::string();
            // The length counts bytes, not characters: an accented letter in UTF-8 takes two.
            if (text.empty() || text.size() > AccountSettings::kMaxFolder)
                return Where(key, node) + "must be a mailbox name of 1 to 1000 bytes";
            for (char c : text) {
                // Where char is signed, the UTF-8 byte 0xC3 would be -61 and pass for a control
                // character; as unsigned it is 195 and is accepted.
                unsigned char u = static_cast<unsigned char>(c);
                if (u < 0x20 || u == 0x7f)
                    return Where(key, node) + "must not hold a control character";
            }
            e_->folder = text;
            return "";
        }
        if (k == "auth") {
            const auto* value = node.as_string();
            std::string text = value ? value->get() : std::string();
            // "PLAIN" is accepted and stored as "plain". Parse() compares the stored name with
            // lower-case literals and relies on this.
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const auto& known = AccountSettings::Mechanisms();
            if (std::find(known.begin(), known.end(), text) == known.end()) {
                std::string list;
                for (const std::string& m : known)
                    list += (list.empty() ? "\"" : ", \"") + m + "\"";
                return Where(key, node) + "must be one of " + list;
            }
            e_->auth = text;
            return "";
        }
        if (k == "oauth2") {
            OAuth2Settings oauth2;
            // The error already comes complete from OAuth2Settings, so no position is added.
            // Parsing into a local leaves the entry without an oauth2 part on failure.
            if (std::string error = OAuth2Settings::Parse(path_, node, &oauth2); !error.empty())
                return error;
            e_->oauth2 = std::move(oauth2);
            return "";
        }
        return Where(key, node) + "unknown key";
    }

private:
    // A wrong type and an empty text get the same message, and *out is left untouched. Parse() can
    // therefore take an empty user or host to mean a missing key.
    std::string NonEmpty(const toml::key& key, const toml::node& node, std::string* out)
    {
        const auto* value = node.as_string();
        if (value == nullptr || value->get().empty())
            return Where(key, node) + "must be a text that is not empty";
        *out = value->get();
        return "";
    }

    std::string Command(const toml::key& key, const toml::node& node)
    {
        const auto* array = node.as_array();
        if (array == nullptr || array->empty())
            return Where(key, node) + "must be a list of texts, the program first (no shell)";
        std::vector<std::string> argv;
        for (const toml::node& item : *array) {
            const auto* value = item.as_string();
            // A program's arguments end at their first zero byte, so a text holding one could not
            // be passed on whole.
            if (value == nullptr || value->get().find('\0') != std::string::npos)
                return Where(key, node) + "must be a list of texts, the program first (no shell)";
            argv.push_back(value->get());
        }
        // Only the program's name must be non-empty; later arguments may be empty texts. argv[0]
        // exists because an empty list was refused above.
        if (argv[0].empty())
            return Where(key, node) + "the program must not be empty";
        e_->password_command = std::move(argv);
        return "";
    }

    std::string Timeout(const toml::key& key, const toml::node& node)
    {
        const auto* value = node.as_integer();
        // The range is checked on the 64-bit value, before the cast to int could cut it. A decimal
        // or a quoted number is not an integer node and is refused.
        if (value == nullptr || value->get() < 1 || value->get() > AccountSettings::kMaxPasswordTimeout)
            return Where(key, node) + "must be between 1 and 600 seconds";
        e_->password_timeout_s = static_cast<int>(value->get());
        return "";
    }

    std::string path_;
    AccountSettings* e_;
};

} // namespace

// The names must stay in lower case, as Apply() lowers the setting before it looks here. Their
// order is also the order in which the error message lists them.
const std::vector<std::string>& AccountSettings::Mechanisms()
{
    static const std::vector<std::string> known = {"scram-sha-256", "scram-sha-1", "plain",  "apop",
                                                   "user",          "oauthbearer", "xoauth2"};
    return known;
}

std::string AccountSettings::Parse(const std::string& path, const toml::node& node,
                                   std::vector<AccountSettings>* entries)
{
    auto where = [&](const toml::node& at) {
        return path + ":" + std::to_string(at.source().begin.line) + ": key 'account': ";
    };
    const auto* array = node.as_array();
    // This check is what makes the unchecked as_table() in the loop valid: every item is known to
    // be a table.
    if (array == nullptr || !array->is_array_of_tables())
        return where(node) + "must be [[account]] tables";
    // Checked before the loop because each entry is compared with those before it: 4096 entries
    // already mean up to 4096 * 4095 / 2 = 8,386,560 comparisons.
    if (array->size() > kMaxEntries)
        return where(node) + "more than 4096 entries";
    // Collected aside, so that an error in a late table leaves the caller's list as it was.
    std::vector<AccountSettings> result;
    for (const toml::node& item : *array) {
        const toml::table& table = *item.as_table();
        AccountSettings entry;
        // Kept so that Unmatched() can point to the entry's line in the file.
        entry.line = static_cast<int>(item.source().begin.line);
        EntryReader reader(path, &entry);
        for (auto&& [key, value] : table)
            if (std::string error = reader.Apply(key, value); !error.empty())
                return error;
        // These rules wait until the whole table is read, since a key may come before the one it
        // depends on.
        if (entry.user.empty() || entry.host.empty())
            return where(item) + "each [[account]] needs user and host";
        if (entry.keyring && !entry.password_command.empty())
            return where(item) + "password_command and keyring = true exclude each other";
        // Reflects auth as written in the file. When oauth2 fills in the default below, this stays
        // false, which does no harm because its last use also requires that oauth2 is absent.
        const bool token = entry.auth == "oauthbearer" || entry.auth == "xoauth2";
        if (entry.oauth2 && (entry.keyring || !entry.password_command.empty()))
            return where(item) + "oauth2 excludes password_command and keyring (the service gets the token itself)";
        if (entry.oauth2 && entry.auth.empty())
            entry.auth = "xoauth2";
        else if (entry.oauth2 && !token)
            return where(item) + "oauth2 needs auth = \"xoauth2\" or \"oauthbearer\", not \"" + entry.auth + "\"";
        // keyring = true does not satisfy this rule: without an oauth2 table, only a
        // password_command can supply the token.
        if (token && !entry.oauth2 && entry.password_command.empty())
            return where(item) + "auth = \"" + entry.auth +
                   "\" needs an oauth2 table, or password_command (it gives the token)";
        if (entry.folder && !IsImapHost(entry.host))
            return where(item) + "folder is for IMAP accounts (an imap:// or imaps:// host)";
        // Hosts are compared by meaning, so two spellings of one server for the same user count as
        // a duplicate. Find() returns the first match, so a second entry would never be used.
        if (Find(result, entry.user, entry.host) != nullptr)
            return where(item) + "a second entry for " + entry.user + " at " + entry.host;
        result.push_back(std::move(entry));
    }
    *entries = std::move(result);
    return "";
}

// The user must match exactly, the host only in meaning. The result is null when nothing matches,
// and otherwise points into `entries`, so it is valid only while that list is unchanged.
const AccountSettings* AccountSettings::Find(const std::vector<AccountSettings>& entries, const std::string& user,
                                             const std::string& host)
{
    for (const AccountSettings& entry : entries)
        if (entry.user == user && SameHost(entry.host, host))
            return &entry;
    return nullptr;
}

// Spells out how a host field was understood, for log lines. Two fields that look alike can differ
// in port or security, and this makes the difference visible.
std::string AccountSettings::Meaning(const std::string& host)
{
    Result<Pop3Host> result = Pop3Host::Parse(host);
    if (!result.ok())
        return "not a host form the service understands";
    const Pop3Host& parsed = result.value();
    if (parsed.protocol == Pop3Host::Protocol::kImap)
        return parsed.Canonical() + (parsed.security == Pop3Host::Security::kStartTls ? ", IMAP: plain, then STARTTLS"
                                                                                      : ", IMAP: TLS from the start");
    return parsed.Canonical() +
           (parsed.security == Pop3Host::Security::kStartTls ? ", plain POP3 then STLS" : ", TLS from the start");
}

// Meant for when Find() has returned null: an entry that matched fully would be listed here as
// merely close.
std::string AccountSettings::Unmatched(const std::vector<AccountSettings>& entries, const std::string& path,
                                       const std::string& user, const std::string& host)
{
    std::string text = "the account has no password and no [[account]] entry in " + path + " is for user \"" + user +
                       "\" at host \"" + host + "\" (" + Meaning(host) + ")";
    std::string close;
    size_t named = 0;
    for (const AccountSettings& entry : entries) {
        const bool same_user = entry.user == user;
        // Close means the same user at whatever host, or a user that differs only in letter case
        // at the same host. For "Ann", an entry "ann" counts at the same server but not at another
        // one.
        if (!same_user && !(SameText(entry.user, user) && SameHost(entry.host, host)))
            continue;
        // Counting goes on after the fifth entry while the descriptions stop. With 8 close entries
        // the text describes five and ends in "and 3 more".
        if (++named > 5)
            continue;
        close += std::string(close.empty() ? "" : "; ") + "line " + std::to_string(entry.line) + ": ";
        if (same_user)
            close += "host \"" + entry.host + "\" (" + Meaning(entry.host) + ")";
        else
            close += "user \"" + entry.user + "\" (user names match exactly)";
    }
    if (named == 0)
        return text + "; no entry names this user";
    if (named > 5)
        close += "; and " + std::to_string(named - 5) + " more";
    return text + "; entries that came close: " + close;
}
