// SecretSource: where an installed account's secret comes from.
//
// With a settings entry that names password_command or keyring, the secret
// comes from there and the record's password is not used (it may be
// empty); otherwise it is a copy of the record's password. The secret goes
// to the POP3 or SMTP login and nowhere else; it wipes itself when it goes.
// An entry with an oauth2 table is refused: its token comes from
// AccessTokens, and the record's password must not stand in for it.
#pragma once

#include <mailservice/common/Result.h>
#include <mailservice/common/StopSignal.h>
#include <mailservice/settings/AccountSettings.h>

#include <kit/support/Secret.h>

#include <string>
#include <string_view>

class SecretSource {
public:
    // entry may be null. Failures carry B_MAIL_ACCESS_ERROR and a text for
    // the log that says what failed (never the secret). `stop` (not owned,
    // may be null) ends a running command or keyring lookup at once; the
    // failure then ends with StopSignal::kStopped.
    static Result<SecretString> For(const AccountSettings* entry, const std::string& user, const std::string& host,
                                    std::string_view record_password, const StopSignal* stop = nullptr);
};
