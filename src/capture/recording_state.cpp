/*
 * Implements the changes of a recording state at start, failed start and stop; none of them locks,
 * so the caller must hold the slot.
 */
#include "capture/recording_state.hpp"

#include <utility>

#include "app_state.hpp"

namespace parlix::capture {

void RecordingState::begin_capture() {
  samples.clear();
  spectrum_window.clear();
  last_frame = audio::MicDiagnosticFrame{};
  spectrum = audio::silent_spectrum();
  sample_rate = 16000;
  level = 0.0F;
  active = true;
}

void RecordingState::abandon_capture() {
  active = false;
  samples.clear();
}

std::vector<float> RecordingState::end_capture() {
  active = false;
  // Hands the buffer over without copying; level and spectrum keep their last values.
  return std::exchange(samples, {});
}

SharedRecordingState make_shared_recording_state(std::string_view label) {
  return std::make_shared<app_state::Slot<RecordingState>>(label);
}

}  // namespace parlix::capture
