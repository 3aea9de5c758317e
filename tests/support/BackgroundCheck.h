// CheckInBackground: one check_for_mail on a thread of its own, for a test
// that watches the service while the check runs (a stop request, a frozen
// or killed service, a stalled peer). get() gives the check's status.
//
// The call has no deadline of its own: a test bounds its waits on the
// future (wait_for) and ends the check (stops or kills the service)
// before it gives up on it.
#pragma once

#include <cstdint>
#include <future>

std::future<int32_t> CheckInBackground();
