/*
 * Points a session at the test's own server and directories; fields not set here keep the defaults
 * of FetchOptions.
 */
#include <tests/support/DovecotFetchOptions.h>

FetchOptions DovecotFetchOptions(const DovecotServer& server, const TempDir& local, const std::string& maildir)
{
    FetchOptions options;
    options.maildir = local.File(maildir);
    options.state_dir = local.File("state");
    options.ca_file = server.ca_file();
    options.connect_timeout_s = 10;
    options.io_timeout_s = 30;
    return options;
}
