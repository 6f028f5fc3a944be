/*
 * Exercises the microphone claim, the capture-start wait and the poisoning of slots on real
 * AppState objects. The wait tests use threads and short sleeps, while the poisoning tests let an
 * exception escape past a live guard and then check what later locks report. Each test has its own
 * state, because poison stays for the lifetime of a slot.
 */
#include "app_state.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace parlix::app_state {
namespace app_state_test {

using namespace std::chrono_literals;

TEST(AudioCaptureOwner, SecondFeatureIsRefusedAndSlotUnchanged) {
  AppState state;
  EXPECT_EQ(state.claim_audio_capture(AudioCaptureOwner::MicCheck).value(), std::nullopt);
  EXPECT_EQ(state.claim_audio_capture(AudioCaptureOwner::Voice).value(),
            AudioCaptureOwner::MicCheck);
  // The guard is a temporary that unlocks at the end of the statement. Kept in a variable, it
  // would still hold the mutex when the next call locks the slot on this same thread.
  EXPECT_EQ(**state.audio_capture_owner.lock(), AudioCaptureOwner::MicCheck);

  // Releasing for the feature that does not hold it changes nothing.
  ASSERT_TRUE(state.release_audio_capture(AudioCaptureOwner::Voice).has_value());
  EXPECT_EQ(**state.audio_capture_owner.lock(), AudioCaptureOwner::MicCheck);

  ASSERT_TRUE(state.release_audio_capture(AudioCaptureOwner::MicCheck).has_value());
  EXPECT_EQ(**state.audio_capture_owner.lock(), std::nullopt);
}

TEST(AudioCaptureOwner, SameFeatureMayClaimAgain) {
  AppState state;
  EXPECT_EQ(state.claim_audio_capture(AudioCaptureOwner::Voice).value(), std::nullopt);
  EXPECT_EQ(state.claim_audio_capture(AudioCaptureOwner::Voice).value(), std::nullopt);
  EXPECT_EQ(debug_name(AudioCaptureOwner::Voice), "Voice");
  EXPECT_EQ(debug_name(AudioCaptureOwner::MicCheck), "MicCheck");
}

TEST(CaptureStarting, ClearingWakesEveryWaiterAndSettingWakesNone) {
  AppState state;
  ASSERT_TRUE(state.set_capture_starting(true).has_value());
  std::atomic<int> finished{0};
  // Declared after the state and the counter, so the threads are joined before the objects they
  // use are destroyed.
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // A default stop token never fires and no timeout is given, so true here can only mean that
      // the flag was cleared.
      if (state.wait_capture_start_finished({}).value()) ++finished;
    });
  }
  // Gives the threads time to start waiting. A slower thread does not break the test: it reads the
  // flag later and still finishes only once it is cleared.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(state.set_capture_starting(true).has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished.load(), 0);
  ASSERT_TRUE(state.set_capture_starting(false).has_value());
  waiters.clear();  // joins; hangs (and times out the test) if a waiter was not woken
  EXPECT_EQ(finished.load(), 3);
}

TEST(CaptureStarting, WaitEndsWhenStoppedOrTimedOut) {
  AppState state;
  ASSERT_TRUE(state.set_capture_starting(true).has_value());
  EXPECT_FALSE(state.wait_capture_start_finished({}, 10ms).value());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(state.wait_capture_start_finished(stop.get_token()).value());
  ASSERT_TRUE(state.set_capture_starting(false).has_value());
  // Even a zero timeout yields true, since the flag is read before the deadline is checked.
  EXPECT_TRUE(state.wait_capture_start_finished({}, 0ms).value());
}

TEST(StateSlot, AHolderThatFailedPoisonsTheSlotForGood) {
  AppState state;
  std::thread failing([&] {
    try {
      // Taking the value moves the guard out of the temporary result; the emptied guard has a null
      // slot and unlocks nothing. The throw below destroys the real guard during unwinding, when
      // the count of uncaught exceptions has risen from 0 to 1, and that marks the slot.
      auto guard = state.capture_owner.lock().value();
      **&guard = 7;
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  // The second attempt shows that reporting the poison does not clear it, and that a refused lock
  // releases the mutex; otherwise this call would block.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto locked = state.capture_owner.lock();
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().display(), "State lock failed: недоступно capture owner");
  }
  // The caller's label replaces the slot's own in the message.
  const auto labelled = lock_state(state.capture_owner, "инициализация записи");
  ASSERT_FALSE(labelled.has_value());
  EXPECT_EQ(labelled.error().display(), "State lock failed: недоступно инициализация записи");
  // Other slots are unaffected.
  EXPECT_TRUE(state.capture_starting.lock().has_value());
}

TEST(StateSlot, OperationsOnAPoisonedSlotReportTheLockError) {
  AppState state;
  try {
    auto guard = state.audio_capture_owner.lock().value();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The failure arrives as an error, distinct from a successful result that names another owner.
  const auto claimed = state.claim_audio_capture(AudioCaptureOwner::Voice);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().display(), "State lock failed: недоступно audio capture owner");
  EXPECT_FALSE(state.release_audio_capture(AudioCaptureOwner::Voice).has_value());
}

}  // namespace app_state_test
}  // namespace parlix::app_state
