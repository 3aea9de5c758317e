#include <app/Account.h>

#include <kit/app/BLooper.h>
#include <kit/app/BMessage.h>
#include <kit/mailwire/AccountRecord.h>
#include <kit/storage/BNode.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

const char* const kAccountFileType = "application/x-vnd.qel.vexamund.account";

BLocker Account::Pollock("Mail Poll Lock");
BLooper* PollMessages = nullptr;
std::atomic<bool> MailError {false};

namespace {

// Copies at most `keep` characters of text into a field of `width` bytes,
// always terminated.
template<size_t width> void CopyField(char (&field)[width], const char* text, size_t keep = width - 1)
{
    if (keep > width - 1)
        keep = width - 1;
    size_t length = text ? strnlen(text, keep) : 0;
    memcpy(field, text ? text : "", length);
    memset(field + length, 0, width - length);
}

// Reads a string attribute (untrusted) into a field: the text up to its
// first NUL, cut to `keep` characters, always terminated; a missing or
// unreadable attribute gives an empty field. Read straight into the field:
// no string or buffer here keeps a copy of the password attribute, and a
// `secret` one is read through BNode's wiping path.
template<size_t width>
void ReadField(const BNode& node, const char* name, char (&field)[width], size_t keep = width - 1, bool secret = false)
{
    if (keep > width - 1)
        keep = width - 1;
    ssize_t length = secret ? node.ReadSecretAttr(name, B_STRING_TYPE, 0, field, keep)
                            : node.ReadAttr(name, B_STRING_TYPE, 0, field, keep);
    size_t used = length > 0 ? strnlen(field, static_cast<size_t>(length)) : 0;
    memset(field + used, 0, width - used);
}

void SetSettings(mail_pop_account* account)
{
    account->days = 0;
    account->interval = 900;
    account->port = 0;
    account->auth_method = 0;
}

// A text shown as is through a printf-style format.
std::string Literal(const char* text)
{
    std::string out;
    for (const char* c = text; *c != '\0'; c++) {
        out += *c;
        if (*c == '%')
            out += '%';
    }
    return out;
}

} // namespace

Account::Account()
{
    SetPlaceholder();
}

Account::Account(entry_ref* ref)
{
    BNode node(ref);
    ReadField(node, "username", pop_name);
    ReadField(node, "host", pop_host);
    ReadField(node, "password", pop_password, sizeof pop_password - 1, true);
    ReadField(node, "real_name", real_name, 64);
    ReadField(node, "reply_to", reply_to, 64);
    SetSettings(this);
}

Account::Account(long index)
{
    SetPlaceholder();
    if (index >= 0 && index < count_pop_accounts())
        get_pop_account(this, static_cast<int32>(index));
    // The service's record is outside input: keep every text terminated.
    pop_name[sizeof(pop_name) - 1] = '\0';
    pop_password[sizeof(pop_password) - 1] = '\0';
    pop_host[sizeof(pop_host) - 1] = '\0';
    real_name[sizeof(real_name) - 1] = '\0';
    reply_to[sizeof(reply_to) - 1] = '\0';
}

Account::Account(const char* user, const char* password, const char* host, const char* realName, const char* replyTo)
{
    CopyField(pop_name, user);
    CopyField(pop_password, password);
    CopyField(pop_host, host);
    CopyField(real_name, realName);
    CopyField(reply_to, replyTo);
    SetSettings(this);
}

Account::~Account()
{
    AccountRecord::Wipe(*this);
}

void Account::SetPlaceholder()
{
    CopyField(pop_name, "[username]");
    CopyField(pop_password, "[password]");
    CopyField(pop_host, "[host]");
    CopyField(real_name, "[real name]");
    CopyField(reply_to, "[reply-to address]");
    SetSettings(this);
}

status_t Account::Set(long index)
{
    Pollock.Lock();
    status_t status = set_pop_account(this, static_cast<int32>(index), true);
    Pollock.Unlock();
    if (status != B_OK)
        Error(status);
    return status;
}

status_t Account::Poll()
{
    Pollock.Lock();
    status_t status = Set(0);
    if (status == B_OK) {
        Message("Polling %s@%s...", kInfoMessage);
        int32 count = 0;
        status = check_for_mail(&count);
        if (status != B_OK)
            Error(status);
    }
    Pollock.Unlock();
    return status;
}

void Account::Message(const char* format, unsigned long what)
{
    // The formats are the utility's own; the user name and host are only
    // ever arguments.
    int length = snprintf(nullptr, 0, format, pop_name, pop_host);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        snprintf(buffer.data(), buffer.size(), format, pop_name, pop_host);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }

    printf("%s.\n", text.c_str());
    fflush(stdout);

    if (PollMessages != nullptr) {
        BMessage report(static_cast<uint32>(what));
        report.AddString("message", text.c_str());
        PollMessages->PostMessage(&report);
    }
}

void Account::Error(long status)
{
    switch (static_cast<int32>(status)) {
    case 0: Message("All OK with %s@%s.", kInfoMessage); break;
    case B_MAIL_NO_DAEMON:
        Message("Mail Deamon apparently not running.", kErrorMessage);
        MailError = true;
        break;
    case B_MAIL_UNKNOWN_USER: Message("Unknown user '%s' on host '%s'", kWarningMessage); break;
    case B_MAIL_WRONG_PASSWORD: Message("Wrong password for %s@%s", kWarningMessage); break;
    case B_MAIL_UNKNOWN_HOST: Message("Host not found for %s@%s", kWarningMessage); break;
    case B_MAIL_ACCESS_ERROR: Message("General Error for %s@%s", kWarningMessage); break;
    default: Message(Literal(strerror(static_cast<int>(status))).c_str(), kInfoMessage); break;
    }
}
