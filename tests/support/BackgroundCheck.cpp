/*
 * Starts a mail check whose future, if destroyed early, blocks until the check returns.
 */
#include <tests/support/BackgroundCheck.h>

#include <kit/mail/MailKit.h>

std::future<int32_t> CheckInBackground()
{
    return std::async(std::launch::async, [] {
        int32_t count = -1;
        return check_for_mail(&count);
    });
}
