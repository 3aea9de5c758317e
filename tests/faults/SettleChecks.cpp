/*
 * Arms a proxy for one broken check, then repeats plain checks until `settled` accepts one. Each
 * turn logs its result and calls `after_check` before anything is judged, so that runs even when
 * the turn ends in a restart. A restart costs one of `attempts`.
 */
#include <tests/faults/SettleChecks.h>

#include <kit/mail/MailKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

int32_t FaultedCheck(FaultProxy& proxy, const FaultProxy::Fault& fault, const std::function<void()>& call)
{
    proxy.Arm(fault, call);
    int32_t count = 0;
    return check_for_mail(&count);
}

std::function<bool()> SettleChecks::StartAgain(FaultMaild& maild, std::function<void()> install)
{
    return [&maild, install = std::move(install)] {
        if (!maild.Start())
            return false;
        install();
        // `install` returns nothing, so gtest's fatal failure flag tells whether it worked.
        return !::testing::Test::HasFatalFailure();
    };
}

bool SettleChecks::Run(std::string* statuses) const
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int32_t count = 0;
        const int32_t status = check_for_mail(&count);
        statuses->append(" ").append(std::to_string(status)).append("/").append(std::to_string(count));
        if (after_check)
            after_check();
        if (status == B_MAIL_NO_DAEMON && restart) {
            if (!restart())
                return false;
            continue;
        }
        if (settled(status, count))
            return true;
        // Waits grow: 100 ms, 200 ms, 300 ms.
        if (back_off && status != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
    }
    return false;
}
