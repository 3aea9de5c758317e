// SanitizerBuild: the sanitizer this build runs under, as VEXAMUND_SANITIZE
// names it ("address", "undefined", "thread", "address,undefined"), or ""
// for a plain build. The daemon and the tools a test starts are of the same
// build. For the few tests whose measure, such as a peak resident size,
// says nothing under a sanitizer (shadow memory, freed memory held in
// quarantine, a larger runtime). Everything else runs unchanged there.
#pragma once

#include <gtest/gtest.h>

#ifndef VX_SANITIZER_BUILD
#error "VX_SANITIZER_BUILD must name the build's sanitizer (empty for none)"
#endif

constexpr const char* kSanitizerBuild = VX_SANITIZER_BUILD;

// True in a sanitizer build.
constexpr bool InSanitizerBuild()
{
    return *kSanitizerBuild != '\0';
}

// Skips the current test in a sanitizer build; `why` says what the build
// would falsify. Use it first in the test body.
#define VX_SKIP_IN_SANITIZER_BUILD(why)                                                                                \
    do {                                                                                                               \
        if (InSanitizerBuild())                                                                                        \
            GTEST_SKIP() << "skipped under the " << kSanitizerBuild << " sanitizer: " << (why);                        \
    } while (0)
