// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace velkaro {

// Runs steps that need no order between them each on its own thread (the first on the caller's),
// so that the disk syncs they wait for are waited for together rather than one after the other.
// Returns once every step is over; the first failure, in the order given, is then thrown.
inline void at_once(std::initializer_list<std::function<void()>> steps) {
    std::vector<std::exception_ptr> failures(steps.size());
    std::vector<std::thread> others;
    size_t i = 0;
    for (const auto& step : steps) {
        if (i > 0)
            others.emplace_back([&step, &failure = failures[i]] {
                try {
                    step();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        ++i;
    }
    try {
        (*steps.begin())();
    } catch (...) {
        failures[0] = std::current_exception();
    }
    for (std::thread& t : others) t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace velkaro
