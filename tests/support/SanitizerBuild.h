// SanitizerBuild: whether this test binary is a sanitizer build
// (-DVEXAMUND_SANITIZE=..., scripts/test-sanitizers), for the few checks
// whose measure means nothing there: a peak resident size counts the
// sanitizer's shadow memory and freed memory held in quarantine, and code
// runs several times slower, so a check that relies on timing no longer
// tests what it says. Everything else runs unchanged in those builds.
#pragma once

#include <gtest/gtest.h>

#if defined(VX_SANITIZER_BUILD) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// Skips the current test in a sanitizer build; `why` says what the build
// would falsify. Use it first in the test body.
#define VX_SKIP_IN_SANITIZER_BUILD(why)                                                                                \
    do {                                                                                                               \
        if (kSanitizerBuild)                                                                                           \
            GTEST_SKIP() << "skipped in a sanitizer build: " << (why);                                                 \
    } while (0)
