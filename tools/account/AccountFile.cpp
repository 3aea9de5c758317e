/*
 * Keeps an account in the extended attributes of a file, one per field, with the file type marking
 * it as an account. Create builds the account under a temporary name, links it into place and sets
 * the type last. The other methods go by the path anew on each call and keep nothing, so a change
 * made by another program is seen the next time.
 */
#include <tools/account/AccountFile.h>

#include <kit/storage/BFile.h>
#include <kit/storage/BNode.h>
#include <kit/storage/BNodeInfo.h>
#include <kit/support/Secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string AttributeError(const std::string& path, status_t status)
{
    std::string text = "cannot store the account's attributes on " + path + ": " + strerror(status);
    if (status == B_NOT_SUPPORTED)
        text += " (the file system has no user extended attributes)";
    return text;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

std::string AccountFile::Create(const std::string& path, const std::map<std::string, std::string>& values,
                                const char* password, size_t passwordLength)
{
    struct stat st;
    // lstat() does not follow links, so a link that points nowhere also counts as a taken name.
    if (lstat(path.c_str(), &st) == 0)
        return "an account file " + path + " already exists";

    // Lies in the same directory as path because link() cannot cross file systems.
    std::string temp = DirectoryOf(path) + "/.vexamund-account.XXXXXX";
    // mkostemp() writes the chosen name into temp itself. The descriptor serves only to create the
    // file, since BFile opens it again by name.
    int fd = mkostemp(temp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        return "cannot create a file in " + DirectoryOf(path) + ": " + strerror(errno);
    close(fd);

    std::string error;
    {
        BFile file(temp.c_str(), B_READ_WRITE);
        if (file.InitCheck() != B_OK)
            error = "cannot open " + temp + ": " + strerror(file.InitCheck());
        for (const AccountField& field : AccountField::All()) {
            if (!error.empty())
                break;
            // The password is used where it lies; a std::string copy would have to be wiped.
            const char* data = password;
            size_t length = passwordLength;
            std::string value;
            if (!field.secret) {
                auto found = values.find(field.key);
                value = found != values.end() ? found->second : std::string();
                data = value.data();
                length = value.size();
            }
            ssize_t written = file.WriteAttr(field.attribute, 'CSTR', 0, data, length);
            // A negative result carries the status with its sign turned, so it is turned back for
            // the message.
            if (written < 0)
                error = AttributeError(path, static_cast<status_t>(-written));
        }
        if (error.empty()) {
            // Synced before link(), so the account's name does not appear ahead of its attributes.
            if (status_t status = file.Sync(); status != B_OK)
                error = "cannot write " + temp + ": " + strerror(status);
        }
    }
    // link() never replaces an existing name, so a file made meanwhile by
    // someone else survives.
    if (error.empty() && link(temp.c_str(), path.c_str()) != 0)
        error = errno == EEXIST ? "an account file " + path + " already exists"
                                : "cannot create " + path + ": " + strerror(errno);
    bool linked = error.empty();
    // The temporary name goes in either case; after a successful link() the file lives on under
    // path.
    unlink(temp.c_str());
    if (!linked)
        return error;

    // Typed last: until then the utility passes the file by.
    BNode node(path.c_str());
    BNodeInfo info(&node);
    status_t status = info.InitCheck() == B_OK ? info.SetType(kAccountType) : info.InitCheck();
    if (status != B_OK) {
        // path is now the file's last name, so this removes the file itself and a failed Create
        // leaves no half-made account.
        unlink(path.c_str());
        return AttributeError(path, status);
    }
    return std::string();
}

std::string AccountFile::CheckIsAccount() const
{
    BNode node(fPath.c_str());
    if (node.InitCheck() == ENOENT)
        return "no account file " + fPath;
    if (node.InitCheck() != B_OK)
        return "cannot open " + fPath + ": " + strerror(node.InitCheck());
    BNodeInfo info(&node);
    char type[B_MIME_TYPE_LENGTH];
    status_t status = info.GetType(type);
    if (status == B_OK && strcmp(type, kAccountType) == 0)
        return std::string();
    // A missing or malformed type simply means some other kind of file; any other status means the
    // type could not be read, which says nothing about the file.
    if (status == B_OK || status == B_ENTRY_NOT_FOUND || status == B_BAD_DATA)
        return fPath + " is not an account file (its file type is not " + kAccountType + ")";
    return "cannot read the file type of " + fPath + ": " + strerror(status);
}

std::string AccountFile::Read(const AccountField& field) const
{
    BNode node(fPath.c_str());
    char buffer[256] = {};
    ssize_t got = field.secret ? node.ReadSecretAttr(field.attribute, 'CSTR', 0, buffer, 255)
                               : node.ReadAttr(field.attribute, 'CSTR', 0, buffer, 255);
    // strnlen() stops at the first NUL, so a value stored with a trailing NUL reads the same as
    // one without. A failed read gives an empty string, just as an empty value does.
    std::string value = got > 0 ? std::string(buffer, strnlen(buffer, static_cast<size_t>(got))) : std::string();
    if (field.secret)
        WipeBytes(buffer, sizeof buffer);
    return value;
}

// Gives the same value as Read, but in a SecretString, and the stack buffer is wiped once the
// value has been taken out of it.
SecretString AccountFile::ReadSecret(const AccountField& field) const
{
    BNode node(fPath.c_str());
    char buffer[256] = {};
    ssize_t got = node.ReadSecretAttr(field.attribute, 'CSTR', 0, buffer, 255);
    SecretString value(got > 0 ? std::string_view(buffer, strnlen(buffer, static_cast<size_t>(got)))
                               : std::string_view());
    WipeBytes(buffer, sizeof buffer);
    return value;
}

bool AccountFile::HasPassword() const
{
    BNode node(fPath.c_str());
    char buffer[256] = {};
    ssize_t got = node.ReadSecretAttr(AccountField::Password().attribute, 'CSTR', 0, buffer, 255);
    // A value that begins with NUL counts as empty, which agrees with what Read would return for
    // it.
    bool set = got > 0 && buffer[0] != '\0';
    WipeBytes(buffer, sizeof buffer);
    return set;
}

// Length 0 empties the attribute. Width and characters are not looked at here, so callers check
// the value first.
std::string AccountFile::Write(const AccountField& field, const char* value, size_t length) const
{
    BNode node(fPath.c_str());
    if (node.InitCheck() != B_OK)
        return "cannot open " + fPath + ": " + strerror(node.InitCheck());
    ssize_t written = node.WriteAttr(field.attribute, 'CSTR', 0, value, length);
    if (written < 0)
        return AttributeError(fPath, static_cast<status_t>(-written));
    return std::string();
}

int AccountFile::Mode() const
{
    struct stat st;
    if (stat(fPath.c_str(), &st) != 0)
        return -1;
    // Keeps the permission, set-ID and sticky bits and drops the file type, so the result is never
    // negative and -1 stays free for failure.
    return static_cast<int>(st.st_mode & 07777);
}
