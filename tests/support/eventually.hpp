#pragma once

#include <chrono>
#include <thread>

namespace parlix::testing {

// Polls until `done()` holds; false when `limit` passed first. The limit is generous: a test
// proves that something happens, never how fast.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace parlix::testing
