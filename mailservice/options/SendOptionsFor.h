// SendOptionsFor: the send options the settings stand for, what every send
// of the outbox starts from (MailSessions adds the account's one login
// mechanism). The smtp_password of the settings is copied into the options'
// own SecretString, which wipes it.
#pragma once

#include <mailservice/settings/Settings.h>
#include <mailservice/smtp/OutboxSender.h>

SendOptions SendOptionsFor(const Settings& settings);
