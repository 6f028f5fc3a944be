#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace parlix::runtime {

// Linux keeps at most 15 bytes of a thread name (16 with the terminating NUL).
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// `name` cut to at most 15 bytes, never in the middle of a UTF-8 sequence, and never past an
// embedded NUL (the kernel would stop there anyway).
std::string cut_thread_name(std::string_view name);

// Names the calling thread with the cut name; a failure leaves the old name (a name is only a
// debugging aid).
void set_current_thread_name(std::string_view name);

// A std::jthread that names itself before it runs `f`. Like std::jthread, `f` receives the
// thread's stop token first when it takes one. As with any std::thread, an exception escaping
// `f` ends the process: loops run this way catch their own.
template <class F>
std::jthread spawn_thread(std::string name, F&& f) {
  return std::jthread(
      [name = std::move(name), f = std::forward<F>(f)](std::stop_token stop) mutable {
        set_current_thread_name(name);
        if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
          std::invoke(f, std::move(stop));
        } else {
          std::invoke(f);
        }
      });
}

}  // namespace parlix::runtime
