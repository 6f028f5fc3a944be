#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/frames.hpp"

namespace parlix::app_state {
template <class T>
class Slot;
}  // namespace parlix::app_state

namespace parlix::capture {

// The names under which the capture code locks a recording state.
inline constexpr std::string_view kStartLock = "инициализация записи";
inline constexpr std::string_view kStopLock = "остановка записи";
inline constexpr std::string_view kDeliveryLock = "capture pipeline";
inline constexpr std::string_view kSpectrumLock = "спектр";

// The live state of one capture: its 16 kHz mono samples, level and spectrum. Always touched
// under its slot's mutex; written by the capture start and stop and by the pipeline thread,
// read by the level loop, the microphone-check monitor and the recording session.
struct RecordingState {
  std::vector<float> samples;
  // Samples collected toward the next 1024-sample spectrum.
  std::vector<float> spectrum_window;
  audio::MicDiagnosticFrame last_frame;
  audio::Spectrum spectrum = audio::silent_spectrum();
  std::uint32_t sample_rate = 16000;
  // Linear RMS of the last delivered block, at most 1.
  float level = 0.0F;
  // Deliveries are ignored while false.
  bool active = false;

  // The reset of a capture start: no samples, an empty spectrum window, every level at its
  // floor, rate 16000, active.
  void begin_capture();
  // A start that failed: inactive, no samples.
  void abandon_capture();
  // The stop: inactive; the samples are moved out and an empty list stays behind.
  std::vector<float> end_capture();

  audio::AudioLevelFrame level_frame() const { return {level, spectrum}; }
};

// A recording state shared between the application state, the capture session and the
// pipeline thread. The slot's label names it in lock errors ("recording state").
using SharedRecordingState = std::shared_ptr<app_state::Slot<RecordingState>>;

// A fresh, inactive state in a slot labelled `label` (a literal: the slot keeps the view).
SharedRecordingState make_shared_recording_state(std::string_view label);

}  // namespace parlix::capture
