/*
 * Keeps the process-wide typing state: the installed provider, under a mutex, and one flag per key
 * code. Sources set and clear flags through the detail functions; is_typing_keycode reads them
 * without that mutex.
 */
#include "platform/keyboard/typing_keys.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/keyboard/x11_typing.hpp"

namespace parlix::platform::keyboard {
namespace {

std::mutex& keys_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<TypingKeys>& installed_typing_keys() {
  static auto* keys = new std::shared_ptr<TypingKeys>();
  return *keys;
}

// Read by the input watch for every event, so lock-free.
std::array<std::atomic<bool>, 256>& held_codes() {
  static auto* codes = new std::array<std::atomic<bool>, 256>();
  return *codes;
}

}  // namespace

std::uint32_t keysym_for_character(char32_t character) {
  const auto code = static_cast<std::uint32_t>(character);
  if ((code >= 0x20 && code <= 0x7e) || (code >= 0xa0 && code <= 0xff)) {
    return code;
  }
  // U+0413 gives 0x01000413; control characters, outside both ranges above, also end here.
  return 0x01000000u + code;
}

std::shared_ptr<TypingKeys> typing_keys() {
  std::lock_guard lock(keys_mutex());
  auto& current = installed_typing_keys();
  if (!current) {
    current = make_x11_typing_keys();
  }
  return current;
}

void install_typing_keys(std::shared_ptr<TypingKeys> replacement) {
  std::lock_guard lock(keys_mutex());
  // The old object may be destroyed here with the lock held, so its destructor must not call
  // typing_keys().
  installed_typing_keys() = std::move(replacement);
}

bool is_typing_keycode(std::uint32_t x_keycode) {
  return x_keycode < 256 && held_codes()[x_keycode].load();
}

namespace detail {

bool claim_typing_keycode(std::uint32_t x_keycode) {
  if (x_keycode >= 256) return false;
  bool expected = false;
  // Test and set are one atomic step, so of two threads claiming a free code only one gets true.
  return held_codes()[x_keycode].compare_exchange_strong(expected, true);
}

void release_typing_keycode(std::uint32_t x_keycode) {
  if (x_keycode < 256) held_codes()[x_keycode].store(false);
}

}  // namespace detail

}  // namespace parlix::platform::keyboard
