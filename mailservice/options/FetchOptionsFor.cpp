/*
 * Copies the settings that fetches share, field by field, into a new FetchOptions. A field not
 * named here keeps that type's default, so a new setting needs its own line to get through.
 */
#include <mailservice/options/FetchOptionsFor.h>

FetchOptions FetchOptionsFor(const Settings& settings)
{
    FetchOptions options;
    options.maildir = settings.maildir;
    options.ca_file = settings.ca_file;
    options.state_dir = settings.state_dir;
    options.keep_on_server = settings.keep_on_server;
    options.allow_plaintext = settings.allow_plaintext;
    options.connect_timeout_s = settings.connect_timeout_s;
    options.io_timeout_s = settings.io_timeout_s;
    options.min_rate = settings.min_rate;
    options.check_timeout_s = settings.check_timeout_s;
    options.max_message_size = settings.max_message_size;
    return options;
}
