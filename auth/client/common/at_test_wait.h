// Waiting in tests for a condition another thread or process brings about, on every platform
// the tests run on.
#ifndef AT_TEST_WAIT_H
#define AT_TEST_WAIT_H

#include <chrono>
#include <thread>

namespace at_test {

// Polls cond until it holds or limit has passed; whether it held. The limit is wall time, far
// beyond what the awaited step takes even on a loaded machine: it only keeps a fault from
// hanging the test.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace at_test

#endif  // AT_TEST_WAIT_H
