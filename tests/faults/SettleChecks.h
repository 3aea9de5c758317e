// SettleChecks: what every fault run does after its broken check: checks
// without faults, one after another, until one settles (brings nothing new
// and leaves the server as it should be), within a bound of checks.
#pragma once

#include <tests/faults/FaultMaild.h>
#include <tests/support/FaultProxy.h>

#include <cstdint>
#include <functional>
#include <string>

// The broken check of a fault run: arms `proxy` with `fault` (and `call`,
// for FaultProxy::Arm) and runs one check through it; its status.
int32_t FaultedCheck(FaultProxy& proxy, const FaultProxy::Fault& fault, const std::function<void()>& call);

struct SettleChecks {
    int attempts = 8; // checks at the most
    // True when a check that returned `status` and `count` settles.
    std::function<bool(int32_t status, int32_t count)> settled;
    // Run after each check (the delivered mail taken out of the Maildir);
    // may be empty.
    std::function<void()> after_check;
    // Run when a check finds no service (B_MAIL_NO_DAEMON, a killed one):
    // starts it again and installs the account, false when that fails (the
    // checks give up). Empty: such a check is one that did not settle.
    std::function<bool()> restart;
    // After a failed check (status not 0), wait 100 ms times the checks so
    // far before the next (a lock a broken session still holds).
    bool back_off = false;

    // For `restart`: starts `maild` again, then `install` puts the account
    // in place again, as the next poll cycle does (a crash can come before
    // the service has saved it). False when the start fails or `install`
    // fails the test. `maild` must outlive the checks.
    static std::function<bool()> StartAgain(FaultMaild& maild, std::function<void()> install);

    // Runs the checks; appends " status/count" of each to *statuses. True
    // when one settled.
    bool Run(std::string* statuses) const;
};
