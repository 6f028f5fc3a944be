#pragma once

#include <atomic>
#include <concepts>
#include <limits>
#include <type_traits>

namespace parlix::runtime {

// Counters such as session ids, generations and claim ids stop at the maximum instead of
// wrapping to zero, where they would compare equal to old values again.
template <class T>
concept SaturatingCounter = std::unsigned_integral<T> && !std::same_as<T, bool>;

template <SaturatingCounter T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
  constexpr T max = std::numeric_limits<T>::max();
  return b > max - a ? max : static_cast<T>(a + b);
}

// Returns the new value.
template <SaturatingCounter T>
constexpr T saturating_increment(T& value) noexcept {
  value = saturating_add(value, T{1});
  return value;
}

// Returns the new value (unlike fetch_add, which returns the old one), so that concurrent
// callers each get a distinct value until the maximum is reached.
template <SaturatingCounter T>
T fetch_saturating_increment(std::atomic<T>& counter) noexcept {
  T current = counter.load(std::memory_order_acquire);
  while (current != std::numeric_limits<T>::max()) {
    const T next = static_cast<T>(current + 1);
    if (counter.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return next;
    }
  }
  return current;
}

}  // namespace parlix::runtime
