#pragma once

#include <chrono>
#include <functional>

namespace parlix::testing {

// Runs `prepare` and then `call` in a forked child and expects `call` still to be blocked
// `wait` after it began; the child is then killed. For calls that are meant to hang for good
// (fault injection), where a thread could never be stopped.
void expect_call_hangs(const std::function<void()>& prepare, const std::function<void()>& call,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

}  // namespace parlix::testing
