#pragma once

#include <chrono>
#include <thread>

// A bounded poll: true as soon as the predicate holds, false once the time-out has passed.
template <typename Predicate>
bool PollUntil(std::chrono::milliseconds timeout, Predicate predicate)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
