// MissingTool: what a test does when a tool or a server program it needs is
// not on this machine.
//
// On a developer's machine the test is skipped and says what is missing.
// Under CI=true (.ci/run sets it, as most CI services do) the test fails
// instead, naming what is missing: scripts/install-deps installs everything
// the tests use, so a missing piece there is a broken set-up, and a skip
// would let it pass as green (CTest counts a skipped gtest case as passed).
//
// Only for what is missing. A test that needs root, or a file system with
// user xattrs, skips under CI too (DEVELOPERS.md, "Skipped tests").
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// True when the environment says this is a CI run: CI=true.
inline bool InContinuousIntegration()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Unless `present`, skips the current test (fails it under CI=true) with
// `what` (something streamable) naming what is missing. Leaves the function
// it is in, like GTEST_SKIP(): use it in SetUp() or the test body.
#define VX_REQUIRE_INSTALLED(present, what)                                                                            \
    switch (0)                                                                                                         \
    case 0:                                                                                                            \
    default:                                                                                                           \
        if (present) {                                                                                                 \
        } else if (InContinuousIntegration())                                                                          \
            GTEST_FAIL() << "missing under CI=true: " << what << " (scripts/install-deps installs it)";                \
        else                                                                                                           \
            GTEST_SKIP() << "skipped: " << what << " is missing (scripts/install-deps installs it)"
