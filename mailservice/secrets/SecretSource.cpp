/*
 * Picks one source for the secret by fixed precedence: an oauth2 entry is refused first, then
 * password_command wins over keyring, and the record's password is left for an entry with none of
 * these, or no entry.
 */
#include <mailservice/secrets/SecretSource.h>

#include <mailservice/secrets/Keyring.h>
#include <mailservice/secrets/PasswordCommand.h>

#include <kit/mailwire/MailDefs.h>

Result<SecretString> SecretSource::For(const AccountSettings* entry, const std::string& user, const std::string& host,
                                       std::string_view record_password, const StopSignal* stop)
{
    if (entry != nullptr && entry->oauth2)
        return Result<SecretString>::Fail(B_MAIL_ACCESS_ERROR, "the account's access token comes from its oauth2 "
                                                               "table (AccessTokens), not from here");
    // Its failure is returned as it is: neither the keyring nor the record's password is tried
    // after it.
    if (entry != nullptr && !entry->password_command.empty())
        return PasswordCommand::Run(entry->password_command, entry->password_timeout_s, stop);
    if (entry != nullptr && entry->keyring)
        return Keyring::Lookup(user, host, entry->password_timeout_s, "", stop);
    return Result<SecretString>::Ok(SecretString(record_password));
}
