// WaitUntil: polls a condition until it holds or a time limit passes, for
// tests that wait on a flag another thread sets or on a state another
// process reaches. The limit is a guard against a hang, never a
// measurement: pick it generously.
#pragma once

#include <chrono>
#include <thread>

// True once predicate() returned true; false when `limit` passed first.
// `every`: the pause between two looks (longer for a costly predicate, one
// that starts a program or reads a screen).
template<typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds every = std::chrono::milliseconds(1))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(every);
    }
    return true;
}
