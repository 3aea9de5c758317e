#include "SecretSource.h"

#include "Keyring.h"
#include "PasswordCommand.h"

Result<SecretString> SecretSource::For(const AccountSettings* entry, const std::string& user, const std::string& host,
                                       std::string_view record_password)
{
    if (entry != nullptr && !entry->password_command.empty())
        return PasswordCommand::Run(entry->password_command, entry->password_timeout_s);
    if (entry != nullptr && entry->keyring)
        return Keyring::Lookup(user, host, entry->password_timeout_s);
    return Result<SecretString>::Ok(SecretString(record_password));
}
