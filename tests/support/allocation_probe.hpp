#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

// The largest single heap allocation a call makes, through the address sanitizer's allocator
// hooks: how a test shows that a reader given a length or count its input cannot back does
// not allocate it. Without the sanitizer there is nothing to ask and the probe says so.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace parlix::testing {

namespace allocation_probe_detail {
inline std::atomic<bool> recording = false;
inline std::atomic<std::size_t> largest = 0;

inline void on_malloc(const volatile void*, std::size_t size) {
  if (!recording.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}
inline void on_free(const volatile void*) {}
}  // namespace allocation_probe_detail

// Every thread's allocations count while `fn` runs. None without the address sanitizer.
inline std::optional<std::size_t> largest_allocation(const std::function<void()>& fn) {
#if defined(__SANITIZE_ADDRESS__)
  namespace d = allocation_probe_detail;
  [[maybe_unused]] static const int installed =
      __sanitizer_install_malloc_and_free_hooks(d::on_malloc, d::on_free);
  d::largest = 0;
  d::recording = true;
  fn();
  d::recording = false;
  return d::largest.load();
#else
  fn();
  return std::nullopt;
#endif
}

}  // namespace parlix::testing
