// SettleChecks: what every fault run does after its broken check: checks
// without faults, one after another, until one settles (brings nothing new
// and leaves the server as it should be), within a bound of checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

    // Runs the checks; appends " status/count" of each to *statuses. True
    // when one settled.
    bool Run(std::string* statuses) const;
};
