/*
 * Checks the transitions of RecordingState on a plain value, then the locking of the two slots
 * that hold one in AppState. The value tests begin with `used_state`, whose samples, level,
 * spectrum and rate differ from the start values, so a forgotten reset shows. The slot test throws
 * while a lock is held and reads the error text of later locks.
 */
#include "capture/recording_state.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_state.hpp"

namespace parlix::capture {
namespace recording_state_test {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `active` stays false here; tests that need a running capture set it themselves.
RecordingState used_state() {
  RecordingState s;
  s.samples = {0.1F, 0.2F};
  s.spectrum_window = {0.3F};
  s.last_frame.rms_dbfs = -20.0F;
  s.last_frame.captured_ms = 1500;
  s.last_frame.sample_rate = 16000;
  s.last_frame.stalled = true;
  s.spectrum.fill(-30.0F);
  s.sample_rate = 44100;
  s.level = 0.4F;
  return s;
}

TEST(RecordingState, ACaptureStartClearsEverythingToItsFloorAndActivates) {
  RecordingState s = used_state();
  s.begin_capture();
  EXPECT_THAT(s.samples, IsEmpty());
  EXPECT_THAT(s.spectrum_window, IsEmpty());
  EXPECT_EQ(s.last_frame, audio::MicDiagnosticFrame{});
  EXPECT_THAT(s.last_frame.spectrum, Each(-120.0F));
  // A cleared diagnostic frame has rate 0, unlike the state's own rate, which returns to 16000.
  EXPECT_EQ(s.last_frame.sample_rate, 0U);
  EXPECT_THAT(s.spectrum, Each(-120.0F));
  EXPECT_EQ(s.sample_rate, 16000U);
  EXPECT_EQ(s.level, 0.0F);
  EXPECT_TRUE(s.active);
}

TEST(RecordingState, AFailedStartLeavesItInactiveWithoutSamples) {
  RecordingState s = used_state();
  s.active = true;
  s.abandon_capture();
  EXPECT_FALSE(s.active);
  EXPECT_THAT(s.samples, IsEmpty());
}

TEST(RecordingState, TheStopHandsOverTheSamplesAndLeavesAnEmptyList) {
  RecordingState s = used_state();
  s.active = true;
  EXPECT_THAT(s.end_capture(), ElementsAre(0.1F, 0.2F));
  EXPECT_FALSE(s.active);
  EXPECT_THAT(s.samples, IsEmpty());
  // The stop leaves level and spectrum alone; the next begin_capture resets them.
  EXPECT_EQ(s.level_frame().level, 0.4F);
  EXPECT_THAT(s.level_frame().spectrum, Each(-30.0F));
}

TEST(RecordingStateSlot, ABrokenHolderMakesEveryLaterLockFailWithTheSlotsLabel) {
  AppState state;
  for (const auto& [shared, label] : {std::pair{state.recording_state, "recording state"},
                                      std::pair{state.mic_monitor_state, "mic monitor state"}}) {
    // This temporary guard is released at the end of the statement, so the lock in the try block
    // can be taken.
    EXPECT_FALSE((*shared->lock())->active);
    try {
      auto guard = shared->lock();
      // Unwinding destroys the guard while an exception is in flight, and from then on the slot
      // refuses to lock.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    const auto locked = shared->lock();
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().display(), std::string("State lock failed: недоступно ") + label);
    // The capture names its purpose instead.
    EXPECT_EQ(app_state::lock_state(*shared, kDeliveryLock).error().display(),
              "State lock failed: недоступно capture pipeline");
  }
  // Compares pointers: the slots are separate, which is also why the second round could still take
  // its first lock.
  EXPECT_NE(state.recording_state, state.mic_monitor_state);
}

}  // namespace recording_state_test
}  // namespace parlix::capture
