// PopAccount: the account record a test hands the service (set_pop_account)
// or the account store: the login name, the password and the server, every
// other field zero; a test that needs a setting (interval, reply_to, ...)
// sets it on the record it gets. A text longer than its field is cut to the
// field's width less one, so every text keeps its NUL.
//
// The record holds the password as given: test passwords only.
#pragma once

#include <kit/mailwire/MailDefs.h>

#include <string>

mail_pop_account PopAccount(const std::string& user, const std::string& password, const std::string& host);
