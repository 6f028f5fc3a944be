/*
 * Implements the microphone claim and the capture-start flag of the application state, along with
 * the text of its lock errors. Both work through labelled slots, so a poisoned slot is reported
 * before its value is touched. Waiting pairs the flag with a notifier: the setter stores first and
 * wakes afterwards, and the waiter reads the flag again after a wake-up.
 */
#include "app_state.hpp"

#include <fmt/format.h>

namespace parlix::app_state {

std::string_view debug_name(AudioCaptureOwner owner) {
  switch (owner) {
    case AudioCaptureOwner::Voice:
      return "Voice";
    case AudioCaptureOwner::MicCheck:
      return "MicCheck";
  }
  return "Unknown";
}

AppError state_lock_error(std::string_view label) {
  return AppError::StateLock(fmt::format("недоступно {}", label));
}

error::Result<std::optional<AudioCaptureOwner>> AppState::claim_audio_capture(
    AudioCaptureOwner owner) {
  auto slot = audio_capture_owner.lock();
  if (!slot) return std::unexpected(slot.error());
  // Claims are not counted: a repeated claim by the holder succeeds, and a single release then
  // frees the microphone.
  if (**slot && **slot != owner) return **slot;
  **slot = owner;
  return std::nullopt;
}

error::Result<void> AppState::release_audio_capture(AudioCaptureOwner owner) {
  auto slot = audio_capture_owner.lock();
  if (!slot) return std::unexpected(slot.error());
  if (**slot == owner) slot->operator*().reset();
  return {};
}

error::Result<void> AppState::set_capture_starting(bool starting) {
  {
    auto slot = capture_starting.lock();
    if (!slot) return std::unexpected(slot.error());
    **slot = starting;
  }
  // Runs after the inner block has unlocked the slot, so a woken waiter can lock it at once.
  if (!starting) capture_start_notify.notify_waiters();
  return {};
}

error::Result<bool> AppState::wait_capture_start_finished(
    std::stop_token stop, std::optional<std::chrono::milliseconds> timeout) {
  // Fixed once, so repeated wake-ups do not extend the timeout.
  const auto deadline =
      timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  for (;;) {
    // Registered before the flag is read, so a start that ends in between still wakes us.
    auto ticket = capture_start_notify.prepare();
    {
      auto slot = capture_starting.lock();
      if (!slot) return std::unexpected(slot.error());
      if (!**slot) return true;
    }
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return false;
      // Rounded up: with 0.4 ms left, truncation would give a wait of 0 ms and the loop would spin
      // until the deadline.
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    }
    capture_start_notify.wait(std::move(ticket), stop, left);
    if (stop.stop_requested()) return false;
  }
}

}  // namespace parlix::app_state
