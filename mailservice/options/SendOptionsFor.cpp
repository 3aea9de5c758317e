/*
 * Copies the settings that sends share, field by field, into a new SendOptions; a field not named
 * here keeps that type's default.
 */
#include <mailservice/options/SendOptionsFor.h>

SendOptions SendOptionsFor(const Settings& settings)
{
    SendOptions options;
    options.outbox = settings.outbox;
    options.sent = settings.sent;
    options.state_dir = settings.state_dir;
    options.smtp = settings.smtp;
    options.ca_file = settings.ca_file;
    options.login = settings.smtp_login;
    options.smtp_user = settings.smtp_user;
    // Copied through a view, since settings is const and keeps its own password.
    options.smtp_password.CopyFrom(settings.smtp_password.View());
    options.allow_plaintext = settings.allow_plaintext;
    options.connect_timeout_s = settings.connect_timeout_s;
    options.io_timeout_s = settings.io_timeout_s;
    return options;
}
