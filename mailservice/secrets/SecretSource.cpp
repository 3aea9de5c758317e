#include "SecretSource.h"

#include "Keyring.h"
#include "PasswordCommand.h"

Result<std::string> SecretSource::For(const AccountSettings* entry, const std::string& user, const std::string& host,
                                      const std::string& record_password)
{
    if (entry != nullptr && !entry->password_command.empty())
        return PasswordCommand::Run(entry->password_command, entry->password_timeout_s);
    if (entry != nullptr && entry->keyring)
        return Keyring::Lookup(user, host, entry->password_timeout_s);
    return Result<std::string>::Ok(record_password);
}
